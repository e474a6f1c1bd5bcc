/*
 * Turns connection text of the form name=value;name=value into property calls and builds such text
 * back from the current property values. Each registered row ties a name, its synonyms and a type
 * to a property code, and the get and set callbacks do the actual reading and writing. Reading
 * splits the text into pairs, lets the builder's own rows take theirs by priority, hands the rest
 * to the optional extension builder and raises an error for a name that nobody accepts. Writing
 * goes through the same rows in the same priority order and leaves out values that match their
 * default, so reading the text back has to start by restoring the defaults.
 */
#include "dataaccess/access/CRConnectionString.h"

#include <algorithm>
#include <cctype>

#include "base/Assert.h"

namespace halvik {

namespace {

// Counts the space and every control character below it, such as tab, CR and LF, as blank. Without
// the cast, bytes from 0x80 up would be negative where char is signed and would be trimmed too.
bool IsTrimmed(char ch) { return static_cast<unsigned char>(ch) <= ' '; }

std::string_view Trim(std::string_view text) {
    while (!text.empty() && IsTrimmed(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && IsTrimmed(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

bool SameAscii(std::string_view a, std::string_view b) {
    // The size test must come first, because std::equal reads as many characters from b as a has.
    // The casts are needed because toupper is undefined for negative values other than EOF.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::toupper(static_cast<unsigned char>(x)) == std::toupper(static_cast<unsigned char>(y));
           });
}

// Replaces every doubled closing character by one.
std::string Undouble(std::string_view text, char closing) {
    std::string result;
    result.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        // Pairs are consumed from the left: the first closer is kept and the second skipped, so
        // three closers in a row give two and four also give two.
        result += text[i];
        if (text[i] == closing && i + 1 < text.size() && text[i + 1] == closing) {
            ++i;
        }
    }
    return result;
}

}  // namespace

// --- Parameter rows ---------------------------------------------------------------------

bool TConnectionStringParam::Matches(std::string_view name) const {
    if (SameAscii(Name, name)) {
        return true;
    }
    return std::any_of(Synonyms.begin(), Synonyms.end(), [&](const std::string& s) { return SameAscii(s, name); });
}

// Converts a property value to its plain text, without quoting or encryption. Empty and Null have
// no text form and raise, so callers test for Null first.
std::string TConnectionStringParam::ValueToStr(const TVariant& value) const {
    if (value.IsEmpty()) {
        throw Exception("Value can't be Empty");
    }
    if (value.IsNull()) {
        throw Exception("Value can't be Null");
    }
    // Text passes through whatever the row's DataType is, so a property that already answers with
    // text is not checked against the type or the enumeration names.
    if (value.IsText()) {
        return value.AsString();
    }
    const TVarType kind = value.VarType();
    const bool ordinal = kind == TVarType::varSmallint || kind == TVarType::varInteger ||
                         kind == TVarType::varShortInt || kind == TVarType::varByte || kind == TVarType::varWord ||
                         kind == TVarType::varLongWord || kind == TVarType::varInt64 ||
                         kind == TVarType::varUInt64 || kind == TVarType::varBoolean;
    switch (DataType) {
        case cstInteger:
            if (!ordinal) {
                throw Exception("Could not convert into ordinal value");
            }
            return std::to_string(static_cast<int32_t>(value.AsInt64()));
        case cstBoolean:
            if (kind != TVarType::varBoolean) {
                throw Exception("Could not convert into boolean value");
            }
            return value.AsBoolean() ? "True" : "False";
        case cstString:
            return value.AsString();
        case cstEnum: {
            if (!ordinal) {
                throw Exception("Could not convert into enumeration");
            }
            // The value is an index into EnumNames; with three names, 0 to 2 are accepted and 3 or
            // -1 raises.
            const int64_t index = value.AsInt64();
            if (index < 0 || index >= static_cast<int64_t>(EnumNames.size())) {
                throw Exception("Could not convert into enumeration");
            }
            std::string_view name = EnumNames[static_cast<size_t>(index)];
            // The prefix is cut off for output, so with prefix "cs" the name "csRed" is written as
            // "Red". StrToValue accepts both forms, which keeps the round trip intact.
            if (!EnumPrefix.empty() && name.substr(0, EnumPrefix.size()) == EnumPrefix) {
                name.remove_prefix(EnumPrefix.size());
            }
            return std::string(name);
        }
        default:
            throw Exception("Unknown parameter type");
    }
}

// The reverse of ValueToStr. Integers and booleans are trimmed before conversion, while strings
// and enumeration names are taken exactly as given, so blanks that were inside quotes survive in a
// string.
TVariant TConnectionStringParam::StrToValue(std::string_view text) const {
    switch (DataType) {
        case cstInteger: {
            const auto number = TryStrToInt64(Trim(text));
            // The number is parsed as 64 bits and then checked against the 32-bit range, so
            // 2147483648 raises an error instead of wrapping to a negative value in the cast
            // below.
            if (!number || *number < INT32_MIN || *number > INT32_MAX) {
                throw EConvertError("'" + std::string(text) + "' is not a valid integer value");
            }
            return TVariant(static_cast<int32_t>(*number));
        }
        case cstBoolean: {
            const std::string_view trimmed = Trim(text);
            if (SameAscii(trimmed, "True")) {
                return TVariant(true);
            }
            if (SameAscii(trimmed, "False")) {
                return TVariant(false);
            }
            // Numbers work as booleans as well: 0 is false and any other integer, such as 1 or -1,
            // is true.
            if (const auto number = TryStrToInt64(trimmed)) {
                return TVariant(*number != 0);
            }
            throw EConvertError("'" + std::string(text) + "' is not a valid boolean value");
        }
        case cstString:
            return TVariant(std::string(text));
        case cstEnum:
            for (size_t i = 0; i < EnumNames.size(); ++i) {
                // Tries the name with and without the prefix, ignoring case. The result is the
                // position in EnumNames, so the order of that list defines the values and must
                // match the property's own numbering.
                if (SameAscii(EnumNames[i], text) || SameAscii(EnumNames[i], EnumPrefix + std::string(text))) {
                    return TVariant(static_cast<int32_t>(i));
                }
            }
            throw Exception("Unknown value '" + std::string(text) + "'");
        default:
            throw Exception("Unknown parameter type");
    }
}

// --- Builder ----------------------------------------------------------------------------

TConnectionStringBuilder::TConnectionStringBuilder(TGetProp getProp, TSetProp setProp, TCheckDefValue checkDefValue)
    : FGetProp(std::move(getProp)), FSetProp(std::move(setProp)), FCheckDefValue(std::move(checkDefValue)) {
    // The third callback may be left empty; GetParamDefValue tests for it before calling.
    HALVIK_ASSERT(FGetProp && FSetProp, "TConnectionStringBuilder: get and set methods are required");
}

TConnectionStringBuilder::~TConnectionStringBuilder() = default;

// Registers a row, or replaces the one with the same code, so a derived set of parameters can
// redefine an inherited one. The replacement keeps the old position, which decides the output
// order within a priority. Replacing frees the old row, and pointers to it from FindParamByCode
// become invalid.
void TConnectionStringBuilder::AddParam(TConnectionStringParamPriority priority, std::string name,
                                        std::vector<std::string> synonyms, int32_t code, uint16_t dataType,
                                        TVariant defaultValue, std::vector<std::string> enumNames,
                                        std::string enumPrefix) {
    auto row = std::make_unique<TConnectionStringParam>();
    row->Priority = priority;
    row->Name = std::move(name);
    row->Synonyms = std::move(synonyms);
    row->Code = code;
    row->DataType = dataType;
    row->DefaultValue = std::move(defaultValue);
    row->EnumNames = std::move(enumNames);
    row->EnumPrefix = std::move(enumPrefix);
    for (auto it = FParams.rbegin(); it != FParams.rend(); ++it) {
        if ((*it)->Code == code) {
            *it = std::move(row);
            return;
        }
    }
    FParams.push_back(std::move(row));
}

// The builder's own rows hide rows of the extension builder that have the same code. The pointer
// stays owned by the builder that holds the row.
const TConnectionStringParam* TConnectionStringBuilder::FindParamByCode(int32_t code) const {
    for (auto it = FParams.rbegin(); it != FParams.rend(); ++it) {
        if ((*it)->Code == code) {
            return it->get();
        }
    }
    return FExtBuilder != nullptr ? FExtBuilder->FindParamByCode(code) : nullptr;
}

// Takes ownership and frees any earlier extension builder. The default check and both crypt
// methods are copied over whatever the new one had, so both builders treat values alike; its get
// and set callbacks remain its own.
void TConnectionStringBuilder::SetExtBuilder(std::unique_ptr<TConnectionStringBuilder> builder) {
    FExtBuilder = std::move(builder);
    if (FExtBuilder != nullptr) {
        FExtBuilder->FCheckDefValue = FCheckDefValue;
        FExtBuilder->FDecrypt = FDecrypt;
        FExtBuilder->FEncrypt = FEncrypt;
    }
}

void TConnectionStringBuilder::SetDecryptMethod(TCryptMethod method) {
    // Copied here and moved only afterwards, since this builder needs the method too. Passing it
    // on makes the result the same whether the method is set before or after the extension builder
    // is attached.
    FDecrypt = method;
    if (FExtBuilder != nullptr) {
        FExtBuilder->SetDecryptMethod(std::move(method));
    }
}

void TConnectionStringBuilder::SetEncryptMethod(TCryptMethod method) {
    FEncrypt = method;
    if (FExtBuilder != nullptr) {
        FExtBuilder->SetEncryptMethod(std::move(method));
    }
}

bool TConnectionStringBuilder::IsQuoted(std::string_view value) const {
    // A lone quote is both first and last character, so without this test it would count as a
    // quoted value and the length minus 2 in UnquoteValue would wrap around.
    if (value.size() < 2) {
        return false;
    }
    return (value.front() == '"' && value.back() == '"') ||
           (AcceptsBraces() && value.front() == '{' && value.back() == '}');
}

std::string TConnectionStringBuilder::UnquoteValue(std::string_view value, bool& wasQuoted) const {
    wasQuoted = IsQuoted(value);
    if (!wasQuoted) {
        return std::string(value);
    }
    const char closing = value.back();
    // A quoted value is taken verbatim: blanks inside the quotes belong to it.
    return Undouble(value.substr(1, value.size() - 2), closing);
}

std::string TConnectionStringBuilder::QuoteValue(std::string_view value) const {
    // The value as stored is never taken for an already quoted one: a password may itself
    // begin and end with a quote. Quoting is needed wherever splitting would change the text.
    bool special = !value.empty() && (IsTrimmed(value.front()) || IsTrimmed(value.back()));
    for (char ch : value) {
        special = special || ch == '"' || ch == ';' || ch == '=' || (AcceptsBraces() && (ch == '{' || ch == '}'));
    }
    if (!special) {
        return std::string(value);
    }
    std::string result = "\"";
    for (char ch : value) {
        result += ch;
        // Only the double quote needs doubling, because the result is always wrapped in double
        // quotes and braces inside them are plain text. For example, a;b"c becomes "a;b""c".
        if (ch == '"') {
            result += '"';
        }
    }
    result += '"';
    return result;
}

TConnectionStringPairs TConnectionStringBuilder::SplitConnectionString(std::string_view text,
                                                                       bool allowDuplicates) const {
    // The fields read below are views into the caller's text, while pos is shared by all calls of
    // readField and carries the progress from name to value to the next name. The returned pairs
    // hold copies and do not depend on the text.
    const std::string_view source = Trim(text);
    const size_t length = source.size();
    size_t pos = 0;
    // Reads up to ';' (and '=' for a name) outside quoted runs; answers the text and the
    // character that ended it (0 at the end).
    auto readField = [&](bool isName, std::string_view name) -> std::pair<std::string_view, char> {
        const size_t start = pos;
        while (pos < length) {
            const char ch = source[pos];
            // A brace opens a quoted run only as the first non-blank character of a value. In
            // x={a;b} the semicolon is protected, while in x=a{b;c=1 the brace is ordinary text
            // and the value ends at the semicolon.
            const bool braced = ch == '{' && !isName && AcceptsBraces() && Trim(source.substr(start, pos - start)).empty();
            if (ch == '"' || braced) {
                const char closing = ch == '"' ? '"' : '}';
                size_t scan = pos + 1;
                for (;;) {
                    const size_t found = source.find(closing, scan);
                    if (found == std::string_view::npos) {
                        throw EConnectionStringError("Connection parameter value has an unmatched " +
                                                     std::string(closing == '"' ? "double quote" : "brace") + ": " +
                                                     std::string(isName ? source.substr(start, length - start) : name));
                    }
                    // Two closers in a row stand for one literal closer, so the search goes on
                    // behind both; a single one ends the run.
                    if (found + 1 < length && source[found + 1] == closing) {
                        scan = found + 2;
                        continue;
                    }
                    pos = found + 1;
                    break;
                }
                continue;
            }
            if (ch == ';' || (isName && ch == '=')) {
                ++pos;
                // The separator has been consumed but is not part of the field, hence pos - 1.
                return {source.substr(start, pos - 1 - start), ch};
            }
            ++pos;
        }
        return {source.substr(start), '\0'};
    };

    TConnectionStringPairs pairs;
    while (pos < length) {
        const auto [nameText, ended] = readField(true, {});
        const std::string name(Trim(nameText));
        if (ended == '=' && name.empty()) {
            throw EConnectionStringError("Connection parameter name missing");
        }
        // Stray separators, as in a=1;;b=2, give an empty name and are skipped; only an empty name
        // followed by '=' is an error.
        if (name.empty()) {
            continue;
        }
        std::string_view valueText;
        // When the text ends right after "name=", there is nothing left to read and the value is
        // empty.
        if (pos < length) {
            valueText = readField(false, name).first;
        }
        bool wasQuoted = false;
        std::string value = UnquoteValue(Trim(valueText), wasQuoted);
        if (!allowDuplicates) {
            for (const auto& pair : pairs) {
                // Compares the names as written, ignoring case; a parameter given once by name and
                // once by synonym is not seen as a duplicate here.
                if (SameAscii(pair.first, name)) {
                    throw EConnectionStringError("Connection parameter can't be added twice: " + name);
                }
            }
        }
        pairs.emplace_back(name, std::move(value));
    }
    return pairs;
}

TVariant TConnectionStringBuilder::GetParamDefValue(const TConnectionStringParam& row) const {
    TVariant value = row.DefaultValue;
    // The hook works on a copy, so the row keeps its registered default and the hook is asked
    // again each time a default is needed.
    if (FCheckDefValue) {
        FCheckDefValue(row.Code, value);
    }
    return value;
}

void TConnectionStringBuilder::SetParamStrValue(const TConnectionStringParam& row, std::string_view name,
                                                std::string_view text) {
    // Decryption comes before conversion, because StrToValue needs the plain text. Errors from the
    // conversion or the setter are wrapped to name the parameter, while an EConnectionStringError
    // passes unchanged so that it is not wrapped twice.
    try {
        const std::string plain = FDecrypt ? FDecrypt(row.Code, std::string(text)) : std::string(text);
        FSetProp(row.Code, row.StrToValue(plain));
    } catch (const EConnectionStringError&) {
        throw;
    } catch (const std::exception& e) {
        throw EConnectionStringError("Invalid connection parameter or value:\r\n  " + std::string(name) + "=" +
                                     std::string(text) + "\r\n" + e.what());
    }
}

// Sets the properties in priority order, 4 down to 0, and not in the order of the text: in B=2;A=1
// with A at priority 4 and B at 0, A is set first. Among pairs for the same row the text order
// holds, so the last one wins. Handled pairs are erased, and what remains is for the caller to
// deal with.
void TConnectionStringBuilder::ApplyPairs(TConnectionStringPairs& pairs) {
    for (int priority = 4; priority >= 0; --priority) {
        for (auto it = pairs.begin(); it != pairs.end();) {
            const TConnectionStringParam* match = nullptr;
            for (const auto& row : FParams) {
                if (static_cast<int>(row->Priority) == priority && row->Matches(it->first)) {
                    match = row.get();
                    break;
                }
            }
            if (match == nullptr) {
                ++it;
                continue;
            }
            // An ignored parameter is not set, but its pair is still erased below, so its name
            // does not count as unknown.
            if (!IgnoreParam(match->Code)) {
                SetParamStrValue(*match, it->first, it->second);
            }
            it = pairs.erase(it);
        }
    }
}

void TConnectionStringBuilder::RemoveIgnoredPairs(TConnectionStringPairs& pairs) const {
    std::erase_if(pairs, [this](const auto& pair) { return IgnorePair(pair.first, pair.second); });
}

// Adds to the current property values without resetting them first. Unknown names are reported
// only after the known ones have been set, so a failed call can leave some properties changed;
// SetConnectionString undoes that by applying the previous text.
void TConnectionStringBuilder::ApplyConnectionString(std::string_view text) {
    TConnectionStringPairs pairs = SplitConnectionString(text, true);
    ApplyPairs(pairs);
    if (FExtBuilder != nullptr) {
        FExtBuilder->ApplyPairs(pairs);
    }
    // Both builders get their say on the leftovers before the check, so a pair is an error only if
    // neither recognises nor ignores it.
    RemoveIgnoredPairs(pairs);
    if (FExtBuilder != nullptr) {
        FExtBuilder->RemoveIgnoredPairs(pairs);
    }
    if (!pairs.empty()) {
        throw EConnectionStringError("Connection parameter name is unknown: " + pairs.front().first);
    }
}

void TConnectionStringBuilder::SetDefaultValues() {
    for (const auto& row : FParams) {
        if (IgnoreParam(row->Code)) {
            continue;
        }
        const TVariant value = GetParamDefValue(*row);
        // A Null default means there is nothing to set, and the property keeps its current value.
        if (!value.IsNull()) {
            FSetProp(row->Code, value);
        }
    }
}

void TConnectionStringBuilder::SetConnectionString(std::string_view text) {
    // Read before anything is changed, as it serves both the shortcut for identical text and the
    // way back after a failure. If reading it raises, no property has been touched.
    const std::string previous = GetConnectionString();
    if (text == previous) {
        return;
    }
    auto apply = [this](std::string_view value) {
        // Defaults come first because the text does not mention parameters that have them;
        // otherwise a parameter missing from the new text would keep its old value. This builder's
        // defaults follow the extension's and win where both set the same property.
        if (FExtBuilder != nullptr) {
            FExtBuilder->SetDefaultValues();
        }
        SetDefaultValues();
        ApplyConnectionString(value);
    };
    try {
        apply(text);
    } catch (...) {
        try {
            apply(previous);
        } catch (...) {
            // The previous text was produced by this builder; its own error cannot be better
            // than the one the caller is about to receive.
        }
        // Rethrows the error from applying the new text; an error from the restore has already
        // ended in the inner handler.
        throw;
    }
}

// Appends to what is already in the text and puts a separator only before a further entry, so the
// extension builder can continue the same string.
void TConnectionStringBuilder::AppendParams(std::string& text) {
    for (int priority = 4; priority >= 0; --priority) {
        for (const auto& row : FParams) {
            if (static_cast<int>(row->Priority) != priority || IgnoreParam(row->Code)) {
                continue;
            }
            try {
                const TVariant value = FGetProp(row->Code);
                // Empty text for a parameter that is not a string counts as not set; for a string
                // parameter it is a real value and is written when it differs from the default.
                if (value.IsNull() || (row->DataType != cstString && value.IsText() && value.AsString().empty())) {
                    continue;
                }
                std::string valueText = row->ValueToStr(value);
                if (FEncrypt) {
                    valueText = FEncrypt(row->Code, valueText);
                }
                const TVariant defValue = GetParamDefValue(*row);
                // A parameter with a Null default has nothing to compare with and is written
                // whenever it has a value.
                if (!defValue.IsNull() && row->ValueToStr(defValue) == valueText) {
                    continue;
                }
                if (!text.empty()) {
                    text += ';';
                }
                text += row->Name;
                text += '=';
                text += QuoteValue(valueText);
            } catch (const EConnectionStringError&) {
                throw;
            } catch (const std::exception& e) {
                throw EConnectionStringError("Internal error\r\nConnection parameter: " + row->Name + "\r\n" +
                                             e.what());
            }
        }
    }
}

std::string TConnectionStringBuilder::GetConnectionString() {
    std::string text;
    AppendParams(text);
    if (FExtBuilder != nullptr) {
        FExtBuilder->AppendParams(text);
    }
    return text;
}

}  // namespace halvik
