/*
 * Turns decoded ASN.1 nodes into X.500 names and X.509 general names, and compares, searches,
 * edits and prints them. A distinguished name holds relative names in order, and each of those
 * holds attributes kept as type OID, value octets and ASN.1 type, from which Encode builds DER
 * again. A general name stores its kind, a display text and, depending on the kind, raw octets or
 * a nested distinguished name. Decoding runs from the outer list inwards, each level passing its
 * child nodes down, while the text and comparison methods delegate along the same path.
 */
#include "security/x509/ScDistinguishedName.h"

#include "base/CRFunctions.h"
#include "base/CRLists.h"
#include "base/Exceptions.h"
#include "crypto/ScError.h"
#include "security/asn1/ScASN1Compiler.h"

namespace halvik {

namespace {

// Being noreturn, this lets GetValue end on a call to it without a return statement. The key that
// was searched for goes into the message.
[[noreturn]] void NotFound(std::string_view key) {
    throw EScError::CreateFmt(ErrorMessage(seDistinguishedNameNotFound), {std::string(key)},
                              seDistinguishedNameNotFound);
}

// Serves both as the choice names Decode matches against node names and as display text. The
// position is cast to and from TScGeneralNameKind, so the order must stay that of the enum.
constexpr std::string_view KindNames[] = {"OtherName",   "Rfc822Name",    "DNSName",
                                          "X400Address", "DirectoryName", "EdiPartyName",
                                          "URL",         "IPAddress",     "RegisteredID"};

// Octets 16, 0, 0, 1 come out as "10 00 00 01".
std::string HexWithBlanks(std::span<const uint8_t> octets) {
    return BytesToHex(octets, " ");
}

// A null node gives empty text, so an absent field can be printed without a check at the call.
std::string NodeText(TScLexemInfo& node) {
    if (node.IsNull()) {
        return {};
    }
    return node.AsString();
}

// The items' ToString texts joined by "; ".
template <class T>
std::string JoinTexts(const std::vector<T>& items) {
    std::string text;
    for (size_t i = 0; i < items.size(); ++i) {
        if (i > 0) {
            text += "; ";
        }
        text += items[i].ToString();
    }
    return text;
}

}  // namespace

// --- relative distinguished names -----------------------------------------------------------

void TScRelativeDistinguishedName::Decode(TScLexemInfo* node) {
    FAttributes.clear();
    if (node == nullptr || node->IsNull()) {
        return;
    }
    for (size_t i = 0; i < node->GetItemCount(); ++i) {
        TScLexemInfo& item = node->GetItem(i);
        TScLexemInfo& value = item.Lexems("AttrValue");
        // The value is kept as content octets together with its ASN.1 type, not as converted text,
        // so Encode can write it back under the same type.
        const auto content = value.ContentRef();
        FAttributes.emplace_back(item.Lexems("AttrType").AsOID(),
                                 std::vector<uint8_t>(content.begin(), content.end()), value.DataType());
    }
}

std::vector<uint8_t> TScRelativeDistinguishedName::Encode() const {
    TScASN1Compiler compiler;
    compiler.Parse(asn1_RDN_FORMAT);
    TScLexemInfo* set = compiler.GetRoot();
    if (set == nullptr) {
        throw EScError(seWrongDataFormat);
    }
    // The item count has to be set first, since the loop below fills the items by index.
    set->SetItemCount(static_cast<int>(FAttributes.size()));
    for (size_t i = 0; i < FAttributes.size(); ++i) {
        const TScASN1Attribute& attribute = FAttributes[i];
        TScLexemInfo& item = set->GetItem(i);
        item.Lexems("AttrType").SetAsOID(attribute.Type().Value());
        TScLexemInfo& value = item.Lexems("AttrValue");
        // The stored type is set on each value because attributes of one set can differ in string
        // type.
        value.SetDataType(attribute.DataType());
        value.SetAsBytes(attribute.Value());
    }
    const TSecureBytes der = compiler.Build();
    return std::vector<uint8_t>(der.begin(), der.end());
}

void TScRelativeDistinguishedName::Add(std::string_view oid, std::string_view text, TScASN1DataType type) {
    FAttributes.emplace_back(oid, text, type);
}

void TScRelativeDistinguishedName::Delete(size_t index) {
    if (index >= FAttributes.size()) {
        throw EArgumentOutOfRangeException("List index out of bounds (" + std::to_string(index) + ")");
    }
    FAttributes.erase(FAttributes.begin() + static_cast<std::ptrdiff_t>(index));
}

// The key may be a dotted OID or a friendly name, compared without regard to case. The first match
// wins, and -1 means there is none.
int TScRelativeDistinguishedName::IndexOf(std::string_view key) const {
    for (size_t i = 0; i < FAttributes.size(); ++i) {
        const TScOId& type = FAttributes[i].Type();
        if (SameText(type.Value(), key) || SameText(type.GetFriendlyName(), key)) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

// Removes only the first attribute that matches; a missing key is ignored, whereas GetValue raises
// an error for it.
void TScRelativeDistinguishedName::Remove(std::string_view key) {
    const int index = IndexOf(key);
    if (index >= 0) {
        Delete(static_cast<size_t>(index));
    }
}

std::string TScRelativeDistinguishedName::GetName(size_t index) const {
    return GetAttribute(index).Type().GetFriendlyName();
}

std::string TScRelativeDistinguishedName::GetValueByIndex(size_t index) const {
    return GetAttribute(index).GetValueText();
}

std::string TScRelativeDistinguishedName::GetValue(std::string_view key) const {
    const int index = IndexOf(key);
    if (index < 0) {
        NotFound(key);
    }
    return GetValueByIndex(static_cast<size_t>(index));
}

// Compares as multisets, so the order of the attributes does not matter, in keeping with the SET
// this type encodes to.
bool TScRelativeDistinguishedName::Equals(const TScRelativeDistinguishedName& other) const {
    const size_t count = FAttributes.size();
    if (other.FAttributes.size() != count) {
        return false;
    }
    // Attribute equality (OID, type, octets) is an equivalence, so taking the first unused
    // equal attribute never blocks a later match: a one-to-one matching exists iff this finds it.
    std::vector<bool> used(count, false);
    for (const TScASN1Attribute& attribute : FAttributes) {
        bool matched = false;
        for (size_t j = 0; j < count; ++j) {
            const TScASN1Attribute& candidate = other.FAttributes[j];
            // The used flag stops one attribute from matching twice. For {A, A, B} against {A, B,
            // B} the first A takes position 0, the second A finds no free partner, and the result
            // is false although the sizes agree.
            if (!used[j] && candidate.Type().Value() == attribute.Type().Value() &&
                candidate.ValueEquals(attribute)) {
                used[j] = true;
                matched = true;
                break;
            }
        }
        if (!matched) {
            return false;
        }
    }
    return true;
}

std::string TScRelativeDistinguishedName::ToString() const {
    std::string text;
    for (size_t i = 0; i < FAttributes.size(); ++i) {
        if (i > 0) {
            text += ", ";
        }
        text += GetName(i);
        text += '=';
        text += GetValueByIndex(i);
    }
    return text;
}

// --- distinguished names --------------------------------------------------------------------

void TScDistinguishedName::DecodeNode(TScLexemInfo* node) {
    FRDNs.clear();
    if (node == nullptr || node->IsNull()) {
        return;
    }
    FRDNs.resize(node->GetItemCount());
    for (size_t i = 0; i < FRDNs.size(); ++i) {
        FRDNs[i].Decode(&node->GetItem(i));
    }
}

void TScDistinguishedName::Decode(std::span<const uint8_t> der) {
    TScASN1Compiler compiler;
    bool decoded = false;
    try {
        // DER mode is strict about the encoding. A false result and an EScError from the parser
        // both end in the single seWrongDataFormat below, so callers have one code to handle.
        decoded = compiler.Parse(asn1_DISTINGUISHED_NAMES, der, TScASN1Mode::amDER);
    } catch (const EScError&) {
        decoded = false;
    }
    if (!decoded) {
        throw EScError(seWrongDataFormat);
    }
    // DecodeNode clears its target before it reads, so the work is done on a local name and moved
    // over at the end. If anything throws, this object keeps its former value.
    TScDistinguishedName decodedName;
    decodedName.DecodeNode(&compiler.GetLexem("Names"));
    FRDNs = std::move(decodedName.FRDNs);
}

std::vector<uint8_t> TScDistinguishedName::Encode() const {
    TScASN1Compiler compiler;
    compiler.Parse(asn1_DISTINGUISHED_NAME_FORMAT);
    TScLexemInfo* sequence = compiler.GetRoot();
    if (sequence == nullptr) {
        throw EScError(seWrongDataFormat);
    }
    sequence->SetItemCount(static_cast<int>(FRDNs.size()));
    for (size_t i = 0; i < FRDNs.size(); ++i) {
        // Each relative name is encoded by its own Encode and inserted as finished DER, so the
        // sequence template needs no knowledge of the attributes.
        sequence->GetItem(i).SetEncodedData(FRDNs[i].Encode());
    }
    if (FRDNs.empty()) {
        // An empty SEQUENCE OF still has its header.
        return {0x30, 0x00};
    }
    const TSecureBytes der = compiler.Build();
    return std::vector<uint8_t>(der.begin(), der.end());
}

// Each call appends a new relative name with a single attribute; it never adds to an existing one.
void TScDistinguishedName::AddRDN(std::string_view oid, std::string_view text, TScASN1DataType type) {
    TScRelativeDistinguishedName rdn;
    rdn.Add(oid, text, type);
    FRDNs.push_back(std::move(rdn));
}

// The index counts relative names, not attributes, so a result of IndexOf is not a valid argument
// once some relative name holds more than one attribute.
void TScDistinguishedName::Delete(size_t index) {
    if (index >= FRDNs.size()) {
        throw EArgumentOutOfRangeException("List index out of bounds (" + std::to_string(index) + ")");
    }
    FRDNs.erase(FRDNs.begin() + static_cast<std::ptrdiff_t>(index));
}

size_t TScDistinguishedName::GetAttributeCount() const {
    size_t count = 0;
    for (const auto& rdn : FRDNs) {
        count += rdn.GetCount();
    }
    return count;
}

// Returns a flat index that counts attributes across all relative names. With 1, 2 and 1
// attributes, a match on the second attribute of the second relative name gives 1 + 1 = 2.
int TScDistinguishedName::IndexOf(std::string_view key) const {
    int base = 0;
    for (const auto& rdn : FRDNs) {
        const int index = rdn.IndexOf(key);
        if (index >= 0) {
            return base + index;
        }
        base += static_cast<int>(rdn.GetCount());
    }
    return -1;
}

// Reverses the numbering of IndexOf. With counts 1, 2 and 1, index 2 becomes 1 after the first
// relative name and selects the second attribute of the next. An index at or past
// GetAttributeCount raises an error.
const TScASN1Attribute& TScDistinguishedName::FlatAttribute(size_t index) const {
    size_t rest = index;
    for (const auto& rdn : FRDNs) {
        if (rest < rdn.GetCount()) {
            return rdn.GetAttribute(rest);
        }
        rest -= rdn.GetCount();
    }
    throw EArgumentOutOfRangeException("List index out of bounds (" + std::to_string(index) + ")");
}

std::string TScDistinguishedName::GetName(size_t index) const {
    return FlatAttribute(index).Type().GetFriendlyName();
}

std::string TScDistinguishedName::GetValueByIndex(size_t index) const {
    return FlatAttribute(index).GetValueText();
}

std::string TScDistinguishedName::GetValue(std::string_view key) const {
    for (const auto& rdn : FRDNs) {
        const int index = rdn.IndexOf(key);
        if (index >= 0) {
            return rdn.GetValueByIndex(static_cast<size_t>(index));
        }
    }
    NotFound(key);
}

// With equal lengths, a prefix match covers the whole name. The order of relative names counts,
// unlike the order of attributes inside one.
bool TScDistinguishedName::Equals(const TScDistinguishedName& other) const {
    return FRDNs.size() == other.FRDNs.size() && StartsWith(other);
}

// True when other matches the leading relative names of this one; an empty other is therefore a
// prefix of every name.
bool TScDistinguishedName::StartsWith(const TScDistinguishedName& other) const {
    if (other.FRDNs.size() > FRDNs.size()) {
        return false;
    }
    for (size_t i = 0; i < other.FRDNs.size(); ++i) {
        if (!FRDNs[i].Equals(other.FRDNs[i])) {
            return false;
        }
    }
    return true;
}

std::string TScDistinguishedName::ToString() const {
    return JoinTexts(FRDNs);
}

// --- general names --------------------------------------------------------------------------

std::string_view TScGeneralName::KindName() const {
    return KindNames[static_cast<size_t>(FKind)];
}

// The kind comes from the name of the chosen node, not from its tag, so the template must name its
// alternatives as KindNames does. An unknown name raises an error before any member is changed.
void TScGeneralName::Decode(TScLexemInfo& node) {
    int kind = -1;
    for (size_t i = 0; i < std::size(KindNames); ++i) {
        if (SameText(node.Name(), KindNames[i])) {
            kind = static_cast<int>(i);
        }
    }
    if (kind < 0) {
        throw EScError(seWrongDataFormat);
    }
    FKind = static_cast<TScGeneralNameKind>(kind);
    // The object may be decoded again, and not every kind fills all three members, so values of
    // the former kind must be cleared first.
    FValue.clear();
    FOctets.clear();
    FDirectoryName.Clear();
    switch (FKind) {
        case TScGeneralNameKind::gnOtherName:
            FValue = node.Lexems("TypeId").AsOID() + "=" + BytesToHex(node.Lexems("Value").ContentRef());
            // The octets keep the whole encoding here, while the text holds only the type OID and
            // the hexadecimal value.
            FOctets = node.EncodedData();
            break;
        case TScGeneralNameKind::gnDirectoryName:
            FDirectoryName.DecodeNode(&node);
            FValue = FDirectoryName.ToString();
            break;
        case TScGeneralNameKind::gnEdiPartyName:
            // A null assigner leaves nothing before the equals sign, so the text starts with "=".
            FValue = NodeText(node.Lexems("NameAssigner")) + "=" + NodeText(node.Lexems("PartyName"));
            FOctets = node.EncodedData();
            break;
        case TScGeneralNameKind::gnRegisteredID:
            FValue = node.AsOID();
            break;
        case TScGeneralNameKind::gnIPAddress:
        case TScGeneralNameKind::gnX400Address: {
            const auto content = node.ContentRef();
            FOctets.assign(content.begin(), content.end());
            FValue = HexWithBlanks(FOctets);
            break;
        }
        case TScGeneralNameKind::gnRfc822Name:
        case TScGeneralNameKind::gnDNSName:
        case TScGeneralNameKind::gnURL: {
            // Every octet, NULs included: the name must never match the text before a NUL.
            const auto content = node.ContentRef();
            FOctets.assign(content.begin(), content.end());
            FValue.assign(content.begin(), content.end());
            break;
        }
    }
}

bool TScGeneralName::Equals(const TScGeneralName& other) const {
    if (FKind == TScGeneralNameKind::gnDirectoryName && other.FKind == TScGeneralNameKind::gnDirectoryName) {
        return FDirectoryName.Equals(other.FDirectoryName);
    }
    return SameText(FValue, other.FValue);
}

// Directory, other and EDI party names print with a colon, the remaining kinds with an equals
// sign, as in "DNSName=host".
std::string TScGeneralName::ToString() const {
    switch (FKind) {
        case TScGeneralNameKind::gnDirectoryName:
            return "Directory Address: " + FValue;
        case TScGeneralNameKind::gnOtherName:
        case TScGeneralNameKind::gnEdiPartyName:
            return std::string(KindName()) + ": " + FValue;
        default:
            return std::string(KindName()) + "=" + FValue;
    }
}

void TScGeneralNames::Decode(TScLexemInfo& node) {
    if (node.IsNull()) {
        return;
    }
    for (size_t i = 0; i < node.GetItemCount(); ++i) {
        TScLexemInfo& item = node.GetItem(i);
        // A list item is either the choice itself or a structure with the choice in its "Name"
        // field; both shapes are accepted.
        TScLexemInfo& choice = item.DataType() == dtChoice ? item : item.Lexems("Name");
        TScGeneralName name;
        name.Decode(choice.GetChoiceLexem());
        FNames.push_back(std::move(name));
    }
}

// The pointer refers to an element of this list, so it must not be used after the list is changed
// or destroyed. Null means no name of that kind.
const TScGeneralName* TScGeneralNames::FindByKind(TScGeneralNameKind kind) const {
    for (const auto& name : FNames) {
        if (name.Kind() == kind) {
            return &name;
        }
    }
    return nullptr;
}

// Names are compared position by position, so the same names in another order are not equal.
bool TScGeneralNames::Equals(const TScGeneralNames& other) const {
    if (FNames.size() != other.FNames.size()) {
        return false;
    }
    for (size_t i = 0; i < FNames.size(); ++i) {
        if (!FNames[i].Equals(other.FNames[i])) {
            return false;
        }
    }
    return true;
}

bool TScGeneralNames::ContainsDirectoryName(const TScDistinguishedName& name) const {
    for (const auto& entry : FNames) {
        if (entry.DirectoryName().Equals(name)) {
            return true;
        }
    }
    return false;
}

std::string TScGeneralNames::ToString() const {
    return JoinTexts(FNames);
}

}  // namespace halvik
