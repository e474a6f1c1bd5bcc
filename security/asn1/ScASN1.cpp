/*
 * Reads and writes ASN.1 data through a tree of template nodes: decoding fills the tree from a
 * byte buffer or a seekable stream, encoding turns the tree back into octets. A decoded node keeps
 * offsets and sizes, not a copy of its content; the buffer or stream hangs on the root, and a read
 * walks up to it, so both must stay as they were while values are read. A value set by the program
 * takes precedence over the decoded range and clears the null flags up to the root, because the
 * encoder leaves out null nodes. The decoder returns false when well-formed data does not fit the
 * template and throws when the octets are malformed. The encoder works out sizes first, since each
 * length goes out ahead of its content.
 */
#include "security/asn1/ScASN1.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>

#include "base/CRFunctions.h"
#include "base/CRLists.h"
#include "base/Encoding.h"
#include "crypto/ScError.h"

namespace halvik {

// Rows stand in the order of TScASN1DataType, which is used as the index everywhere, so a new type
// needs its row at the same place. The tag 0x3F of the first four rows matches no element read,
// because ReadHeader refuses tags whose low five bits are all set.
const TScASN1TypeRow ASN1TypeTable[26] = {
    {0x3F, "ANY"},          {0x3F, "ARRAY"},        {0x3F, "CHOICE"},      {0x3F, ""},
    {0x01, "BOOL"},         {0x02, "INT"},          {0x03, "BIT"},         {0x04, "OCTSTR"},
    {0x05, "NULL"},         {0x06, "OID"},          {0x0A, "ENUM"},        {0x0C, "UTF8STR"},
    {0x12, "NUMERICSTR"},   {0x13, "PRINTABLESTR"}, {0x14, "TELETEXSTR"},  {0x15, "VIDEOTEXSTR"},
    {0x16, "IA5STR"},       {0x19, "GRAPHICSTR"},   {0x1A, "VISIBLESTR"},  {0x1B, "GENERALSTR"},
    {0x1C, "UNIVERSALSTR"}, {0x1E, "BMPSTR"},       {0x17, "UTCTIME"},     {0x18, "GENTIME"},
    {0x30, "SEQ"},          {0x31, "SET"},
};

namespace {

// Marks a node that takes an element of whatever tag. It has the class bits set too, so
// IsContextTagged has to exclude it by name.
constexpr uint8_t AnyTag = 0xFF;
// Nesting of indefinite-length elements we follow; deeper BER is refused rather than
// walked, so a crafted file cannot exhaust the stack or spin.
constexpr int MaxIndefiniteDepth = 64;

[[noreturn]] void Raise(TScErrorCode code) { throw EScError(code); }

// Scans the universal types in table order. An unknown tag falls back to dtPrintableString, so a
// caller that needs a real match must compare the row's tag with the tag again, as Matches and
// DecodeElement do for simple choices.
TScASN1DataType TypeByTag(uint8_t tag) {
    for (int t = dtBoolean; t <= dtSet; ++t) {
        if (ASN1TypeTable[t].Tag == tag) {
            return static_cast<TScASN1DataType>(t);
        }
    }
    return dtPrintableString;
}

// Tests the two class bits, so application and private tags count here as well as context-specific
// ones.
bool IsContextTagged(const TScLexemInfo& node) {
    return node.Tag() != AnyTag && (node.Tag() & 0xC0) != 0;
}

// An explicit tag wraps the whole value element in a second header; an implicit one replaces the
// value's own tag. The decoder and the encoder both branch on this.
bool IsExplicit(const TScLexemInfo& node) { return IsContextTagged(node) && !node.IsImplicit(); }

// Counts the octets WriteLength will produce; the two must agree or the enclosing lengths come out
// wrong. 127 takes 1 octet, 128 takes 2 (81 80) and 256 takes 3 (82 01 00).
size_t LengthSize(size_t length) {
    size_t n = 1;
    if (length >= 0x80) {
        for (size_t l = length; l != 0; l >>= 8) {
            ++n;
        }
    }
    return n;
}

void WriteLength(std::vector<uint8_t, TSecureAllocator<uint8_t>>& out, size_t length) {
    if (length < 0x80) {
        out.push_back(static_cast<uint8_t>(length));
        return;
    }
    // LengthSize includes the leading count octet, hence the minus one. For 300 (0x012C) there are
    // two length octets, and 82 01 2C is written.
    const size_t octets = LengthSize(length) - 1;
    out.push_back(static_cast<uint8_t>(0x80 | octets));
    // Tests before it decrements, so i runs from octets - 1 down to 0 without the unsigned counter
    // wrapping; the high octet goes first.
    for (size_t i = octets; i-- > 0;) {
        out.push_back(static_cast<uint8_t>(length >> (8 * i)));
    }
}

std::string HexUpper(std::span<const uint8_t> bytes) {
    static constexpr char Digits[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(bytes.size() * 2);
    for (uint8_t b : bytes) {
        text.push_back(Digits[b >> 4]);
        text.push_back(Digits[b & 15]);
    }
    return text;
}

std::string HexSpaced(std::span<const uint8_t> bytes) {
    static constexpr char Digits[] = "0123456789abcdef";
    std::string text;
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (i != 0) {
            text.push_back(' ');
        }
        text.push_back(Digits[bytes[i] >> 4]);
        text.push_back(Digits[bytes[i] & 15]);
    }
    return text;
}

// A digit's value; 0 for a character that is none.
int HexValue(char c) {
    return std::max(HexDigitValue(c), 0);
}

// Pairs of hexadecimal digits, each optionally followed by one blank or colon.
std::vector<uint8_t> HexPairs(std::string_view text) {
    std::vector<uint8_t> bytes;
    size_t i = 0;
    // Needs two characters for each octet, so a single digit left at the end is not read:
    // "0A:1B:2" gives 0A 1B.
    while (i + 1 < text.size()) {
        bytes.push_back(static_cast<uint8_t>(HexValue(text[i]) * 16 + HexValue(text[i + 1])));
        i += 2;
        if (i < text.size() && (text[i] == ' ' || text[i] == ':')) {
            ++i;
        }
    }
    return bytes;
}

std::string Utf16ToText(std::span<const uint8_t> bytes, bool bigEndian) {
    std::u16string wide;
    // Works in whole 16-bit units and passes over an odd last octet. Surrogates are collected as
    // separate units and left to UTF8Encode.
    for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
        const uint16_t unit = bigEndian ? static_cast<uint16_t>(bytes[i] << 8 | bytes[i + 1])
                                        : static_cast<uint16_t>(bytes[i + 1] << 8 | bytes[i]);
        wide.push_back(static_cast<char16_t>(unit));
    }
    return UTF8Encode(wide);
}

std::vector<uint8_t> TextToUtf16(std::string_view text, bool bigEndian) {
    const std::u16string wide = UTF8Decode(text);
    std::vector<uint8_t> bytes;
    for (char16_t c : wide) {
        const uint8_t hi = static_cast<uint8_t>(c >> 8);
        const uint8_t lo = static_cast<uint8_t>(c);
        bytes.push_back(bigEndian ? hi : lo);
        bytes.push_back(bigEndian ? lo : hi);
    }
    return bytes;
}

std::span<const uint8_t> AsSpan(std::string_view text) {
    return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// The number of nodes one clone of this template creates, itself included. DecodeItems charges it
// to the node budget for each array item.
size_t CountNodes(const TScLexemInfo& node) {
    size_t count = 1;
    for (const auto& child : node.Children()) {
        count += CountNodes(*child);
    }
    return count;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Value codecs

std::string TScASN1Reader::GetOID(std::span<const uint8_t> content) {
    // Empty content gives an empty text instead of an error, the counterpart of SetOID, which
    // turns an empty text into empty content.
    if (content.empty()) {
        return {};
    }
    // The inner loop below reads on without a bounds check until it meets an octet with the high
    // bit clear. This test guarantees that the last octet is such a one.
    if ((content.back() & 0x80) != 0) {
        Raise(seWrongDataFormat);  // ends inside an arc
    }
    std::string text;
    size_t i = 0;
    bool first = true;
    while (i < content.size()) {
        // X.690 8.19.2: each subidentifier is as few octets as possible, so a leading 0x80
        // is refused (it would make two encodings of one OID).
        if (content[i] == 0x80) {
            Raise(seWrongDataFormat);
        }
        uint64_t value = 0;
        for (;;) {
            const uint8_t b = content[i++];
            // Checked before the shift: once value has any of its top seven bits set, moving it
            // left by seven would lose them.
            if (value > (std::numeric_limits<uint64_t>::max() >> 7)) {
                Raise(seWrongDataFormat);  // an arc beyond 64 bits: refused, never wrapped
            }
            value = (value << 7) | (b & 0x7F);
            if ((b & 0x80) == 0) {
                break;
            }
        }
        // The first subidentifier packs two arcs as 40 * first + second. Only first arc 2 may have
        // a second arc of 40 or more, so everything from 80 up belongs to it: 88 37 is 1079 and
        // reads as 2.999.
        if (first) {
            first = false;
            if (value < 40) {
                text = "0." + std::to_string(value);
            } else if (value < 80) {
                text = "1." + std::to_string(value - 40);
            } else {
                text = "2." + std::to_string(value - 80);
            }
        } else {
            text += '.';
            text += std::to_string(value);
        }
    }
    return text;
}

std::vector<uint8_t> TScASN1Writer::SetOID(std::string_view dotted) {
    if (dotted.empty()) {
        return {};
    }
    std::vector<uint64_t> arcs;
    uint64_t value = 0;
    // Runs one step past the end so that the end of the text closes the last arc just as a dot
    // does.
    for (size_t i = 0; i <= dotted.size(); ++i) {
        if (i == dotted.size() || dotted[i] == '.') {
            arcs.push_back(value);
            value = 0;
            continue;
        }
        const char c = dotted[i];
        if (c < '0' || c > '9') {
            Raise(seCannotConvert);
        }
        const uint64_t digit = static_cast<uint64_t>(c - '0');
        // Rearranged from value * 10 + digit > max, which would itself overflow before it could be
        // compared.
        if (value > (std::numeric_limits<uint64_t>::max() - digit) / 10) {
            Raise(seCannotConvert);
        }
        value = value * 10 + digit;
    }
    // At least two arcs are needed because the first two share one subidentifier. A second arc of
    // 40 or more under 0 or 1 would read back as another OID, and the last test keeps arcs[0] * 40
    // + arcs[1], at most 80 more than arcs[1], within 64 bits.
    if (arcs.size() < 2 || arcs[0] > 2 || (arcs[0] < 2 && arcs[1] >= 40) ||
        arcs[1] > std::numeric_limits<uint64_t>::max() - 80) {
        Raise(seCannotConvert);
    }
    std::vector<uint8_t> content;
    // Splits an arc into groups of seven bits, low group first, then writes them in reverse with
    // the high bit on all but the last. 840 gives the groups 48 and 06 and is written as 86 48.
    // Ten groups are enough for 64 bits.
    auto put = [&](uint64_t arc) {
        uint8_t groups[10];
        size_t n = 0;
        do {
            groups[n++] = static_cast<uint8_t>(arc & 0x7F);
            arc >>= 7;
        } while (arc != 0);
        while (n-- > 0) {
            content.push_back(static_cast<uint8_t>(groups[n] | (n != 0 ? 0x80 : 0)));
        }
    };
    put(arcs[0] * 40 + arcs[1]);
    for (size_t i = 2; i < arcs.size(); ++i) {
        put(arcs[i]);
    }
    // The limit is on the encoded octets, not on the number of arcs or the length of the text.
    if (content.size() > MaxOIDContent) {
        Raise(seCannotConvert);
    }
    return content;
}

TDateTime TScASN1Reader::GetDateTime(TScASN1DataType type, std::span<const uint8_t> content) {
    // A node without content reads as date value 0, not as an error, so a caller that must tell
    // the two apart has to check for presence itself.
    if (content.empty()) {
        return 0;
    }
    // Only the full forms with seconds and a closing Z are taken: YYMMDDHHMMSSZ has 13 octets and
    // YYYYMMDDHHMMSSZ has 15. Fractions, offsets and forms without seconds fail on the length or
    // on the Z.
    const size_t expected = type == dtUTCTime ? 13 : type == dtGeneralizedTime ? 15 : 0;
    if (expected == 0 || content.size() != expected) {
        Raise(seCannotConvert);
    }
    if (content.back() != 'Z') {
        Raise(seWrongDataFormat);
    }
    int digits[14] = {};
    for (size_t i = 0; i + 1 < content.size(); ++i) {
        if (content[i] < '0' || content[i] > '9') {
            Raise(seWrongDataFormat);
        }
        digits[i] = content[i] - '0';
    }
    auto two = [&](size_t at) { return digits[at] * 10 + digits[at + 1]; };
    int year;
    size_t at;
    if (type == dtUTCTime) {
        year = two(0);
        // Two-digit years turn at 50: 49 becomes 2049 and 50 becomes 1950.
        year += year > 49 ? 1900 : 2000;
        at = 2;
    } else {
        year = two(0) * 100 + two(2);
        at = 4;
    }
    // The fields are known to be digits but not to be in range. Month 13 or hour 24 has to be
    // caught here, before the combined encoding below.
    const auto date = TryEncodeDate(year, two(at), two(at + 2));
    const auto time = TryEncodeTime(two(at + 4), two(at + 6), two(at + 8), 0);
    if (!date || !time) {
        Raise(seWrongDataFormat);
    }
    return EncodeDateTime(year, two(at), two(at + 2), two(at + 4), two(at + 6), two(at + 8), 0);
}

std::vector<uint8_t> TScASN1Writer::SetDateTime(TScASN1DataType type, TDateTime value) {
    if (type != dtUTCTime && type != dtGeneralizedTime) {
        Raise(seCannotConvert);
    }
    const TDateParts d = DecodeDate(value);
    const TTimeParts t = DecodeTime(value);
    char text[32];
    // UTCTime keeps only the last two digits of the year, so GetDateTime gives back the same year
    // only from 1950 to 2049. Both forms drop fractions of a second.
    if (type == dtUTCTime) {
        std::snprintf(text, sizeof text, "%02d%02d%02d%02d%02d%02dZ", d.Year % 100, d.Month, d.Day,
                      t.Hour, t.Minute, t.Second);
    } else {
        std::snprintf(text, sizeof text, "%04d%02d%02d%02d%02d%02dZ", d.Year, d.Month, d.Day,
                      t.Hour, t.Minute, t.Second);
    }
    const std::string_view s(text);
    return {s.begin(), s.end()};
}

// ---------------------------------------------------------------------------------------------
// Nodes

TScLexemInfo::TScLexemInfo(TScLexemKind kind, TScASN1DataType type) : FKind(kind), FDataType(type) {}

TScLexemInfo::~TScLexemInfo() = default;

// Only the root carries the data or the stream, so each read of a decoded value starts with this
// walk. A node whose FParent is not set cannot reach its data.
const TScLexemInfo* TScLexemInfo::Root() const {
    const TScLexemInfo* node = this;
    while (node->FParent != nullptr) {
        node = node->FParent;
    }
    return node;
}

// Copies the node and its template children, with their flags and decoded offsets. FArrayItems and
// the stream caches are not copied, so the clone of an array starts without items.
std::unique_ptr<TScLexemInfo> TScLexemInfo::Clone() const {
    auto copy = std::make_unique<TScLexemInfo>(FKind, FDataType);
    copy->FStatus = FStatus;
    copy->FTag = FTag;
    copy->FIndefinite = FIndefinite;
    copy->FDecoded = FDecoded;
    copy->FHasValue = FHasValue;
    copy->FIsAny = FIsAny;
    copy->FOuterHeaderSize = FOuterHeaderSize;
    copy->FHeaderSize = FHeaderSize;
    copy->FOffset = FOffset;
    copy->FSize = FSize;
    copy->FChoiceTypes = FChoiceTypes;
    copy->FChoiceIndex = FChoiceIndex;
    copy->FName = FName;
    copy->FFixedOID = FFixedOID;
    copy->FValue = FValue;
    copy->FData = FData;
    copy->FStream = FStream;
    copy->FStreamBase = FStreamBase;
    copy->FItems.reserve(FItems.size());
    for (const auto& child : FItems) {
        auto childCopy = child->Clone();
        // The copy's own FParent is left to the caller; DecodeItems and SetItemCount set it right
        // after cloning.
        childCopy->FParent = copy.get();
        copy->FItems.push_back(std::move(childCopy));
    }
    return copy;
}

// Starts at the node itself and goes up to the root. The encoder skips a null node with everything
// below it, so a value set under an absent optional parent would not be written without this.
void TScLexemInfo::ClearParentsNull() {
    for (TScLexemInfo* node = this; node != nullptr; node = node->FParent) {
        node->FStatus = static_cast<uint8_t>(node->FStatus & ~lsIsNull);
    }
}

TScLexemInfo* TScLexemInfo::Search(std::string_view name) {
    std::vector<TScLexemInfo*> scope;
    // An array is searched in its actual items, not in the template they are cloned from, so an
    // array without items finds nothing.
    if (FKind == TScLexemKind::lkArray) {
        for (auto& item : FArrayItems) {
            scope.push_back(item.get());
        }
    } else if (FDataType == dtChoice && FKind != TScLexemKind::lkRoot) {
        if (FChoiceIndex >= 0 && static_cast<size_t>(FChoiceIndex) < FItems.size()) {
            scope.push_back(FItems[static_cast<size_t>(FChoiceIndex)].get());
        }
    } else {
        for (auto& child : FItems) {
            scope.push_back(child.get());
        }
    }
    // All names of this level are compared before any child is entered, so a name here wins over
    // the same name deeper in an earlier sibling.
    for (TScLexemInfo* node : scope) {
        if (SameText(node->FName, name)) {
            return node;
        }
    }
    for (TScLexemInfo* node : scope) {
        if (TScLexemInfo* found = node->Search(name)) {
            return found;
        }
    }
    return nullptr;
}

TScLexemInfo* TScLexemInfo::FindLexem(std::string_view name) {
    TScLexemInfo* found = Search(name);
    // A choice with a selection is replaced by its chosen alternative, so callers get the node
    // that holds the value. Without a selection they get the choice node itself.
    if (found != nullptr && found->FDataType == dtChoice && found->FChoiceIndex >= 0) {
        return &found->GetChoiceLexem();
    }
    return found;
}

// The throwing form of FindLexem: a missing name raises seLexemNotFound with the name in the
// message.
TScLexemInfo& TScLexemInfo::Lexems(std::string_view name) {
    TScLexemInfo* found = FindLexem(name);
    if (found == nullptr) {
        throw EScError::CreateFmt(ErrorMessage(seLexemNotFound), {name}, seLexemNotFound);
    }
    return *found;
}

size_t TScLexemInfo::GetItemCount() const {
    return FKind == TScLexemKind::lkArray ? FArrayItems.size() : 0;
}

TScLexemInfo& TScLexemInfo::GetItem(size_t index) {
    if (FKind != TScLexemKind::lkArray || index >= FArrayItems.size()) {
        Raise(seInvalidInputArgs);
    }
    return *FArrayItems[index];
}

void TScLexemInfo::SetItemCount(int count) {
    // The single child is the template that new items are cloned from, so an array with no child
    // or with several cannot be resized.
    if (FKind != TScLexemKind::lkArray || FItems.size() != 1 ||
        (FDataType != dtImplicitArray && FDataType != dtSequence && FDataType != dtSet)) {
        Raise(seCannotConvert);
    }
    if (count <= 0) {
        FArrayItems.clear();
        return;
    }
    // Shrinking removes items from the end. Items that stay keep their values and their addresses,
    // since the list holds pointers.
    while (FArrayItems.size() > static_cast<size_t>(count)) {
        FArrayItems.pop_back();
    }
    while (FArrayItems.size() < static_cast<size_t>(count)) {
        auto item = FItems[0]->Clone();
        item->FParent = this;
        FArrayItems.push_back(std::move(item));
    }
    ClearParentsNull();
}

// Returns the node itself when it is no choice or nothing has been chosen, so the result is a
// valid node either way.
TScLexemInfo& TScLexemInfo::GetChoiceLexem() {
    if (FDataType == dtChoice && FChoiceIndex >= 0 &&
        static_cast<size_t>(FChoiceIndex) < FItems.size()) {
        return *FItems[static_cast<size_t>(FChoiceIndex)];
    }
    return *this;
}

void TScLexemInfo::SetChoiceLexem(std::string_view name) {
    if (FDataType != dtChoice) {
        Raise(seInvalidInputArgs);
    }
    for (size_t i = 0; i < FItems.size(); ++i) {
        if (SameText(FItems[i]->FName, name)) {
            FChoiceIndex = static_cast<int>(i);
            return;
        }
    }
    Raise(seInvalidInputArgs);
}

void TScLexemInfo::SetDataType(TScASN1DataType type) {
    // An open type can be settled once. After that FDataType is no longer dtAny, and another call
    // must pass the choice test below or raise.
    if (FDataType == dtAny) {
        FDataType = type;
        return;
    }
    // The second condition lets a simple choice that already has a concrete type move to another
    // of its allowed types.
    if (FDataType == dtSimpleChoice || (FChoiceTypes & ASN1TypeBit(FDataType)) != 0) {
        if ((FChoiceTypes & ASN1TypeBit(type)) != 0) {
            FDataType = type;
            return;
        }
    }
    Raise(seDataTypeIsSet);
}

std::span<const uint8_t> TScLexemInfo::DecodedRange(size_t start, size_t length, TSecureBytes& cache) const {
    const TScLexemInfo* root = Root();
    // Data in memory is returned in place without a copy; the span is good for as long as the root
    // holds that buffer.
    if (root->FData) {
        return std::span<const uint8_t>(*root->FData).subspan(start, length);
    }
    if (root->FStream == nullptr || length == 0) {
        return {};
    }
    // Offsets and sizes were checked against the stream's size while decoding.
    SecureWipe(std::span<uint8_t>(cache));
    // For a stream the span points into the node's cache, and the next read into the same cache
    // overwrites it. DecodedElement and ContentRef use separate caches, so a result of each can be
    // held at the same time.
    cache.assign(length, 0);
    std::istream& stream = *root->FStream;
    // A failure bit left by an earlier read would keep seekg from moving the stream.
    stream.clear();
    stream.seekg(static_cast<std::streamoff>(root->FStreamBase + static_cast<int64_t>(start)));
    stream.read(reinterpret_cast<char*>(cache.data()), static_cast<std::streamsize>(length));
    if (!stream || static_cast<size_t>(stream.gcount()) != length) {
        Raise(seWrongDataFormat);  // the stream changed or failed after decoding
    }
    return cache;
}

std::span<const uint8_t> TScLexemInfo::DecodedElement() const {
    if (!FDecoded) {
        return {};
    }
    // The element starts after an explicit outer header. For A0 03 02 01 05 at offset 10 the outer
    // header is 2, both headers together 4 and the size 1, so the range starts at 12 and is 3
    // octets long: 02 01 05.
    const size_t start = static_cast<size_t>(FOffset) + static_cast<size_t>(FOuterHeaderSize);
    const size_t length = static_cast<size_t>(FHeaderSize - FOuterHeaderSize) + static_cast<size_t>(FSize);
    return DecodedRange(start, length, FStreamElement);
}

std::span<const uint8_t> TScLexemInfo::ContentRef() const {
    // The set value is looked at first because SetValue leaves FDecoded and the old offsets as
    // they were.
    if (FHasValue) {
        return FValue;
    }
    if (IsNull() || !FDecoded) {
        return {};
    }
    size_t length = static_cast<size_t>(FSize);
    // For the indefinite form DecodeElement counts the two closing zero octets in FSize, so they
    // are taken off here and in GetValueRef.
    if (FIndefinite && length >= 2) {
        length -= 2;  // the end-of-contents pair
    }
    return DecodedRange(static_cast<size_t>(FOffset) + static_cast<size_t>(FHeaderSize), length,
                        FStreamContent);
}

// Tells where a decoded value lies so that large content can be read without a copy. An absent
// node gives an empty reference; a value the program has set raises.
TScASN1ValueRef TScLexemInfo::GetValueRef() const {
    TScASN1ValueRef ref;
    if (IsNull() && !FHasValue) {
        return ref;
    }
    const TScLexemInfo* root = Root();
    if (FHasValue || !FDecoded || (!root->FData && root->FStream == nullptr)) {
        Raise(seInternalError);  // a value set by the program lies in no decoded data
    }
    const int64_t position = FOffset + FHeaderSize;
    ref.Length = FSize;
    if (FIndefinite && ref.Length >= 2) {
        ref.Length -= 2;
    }
    // Position means different things: for a stream it is the absolute stream position, with the
    // base added, and for memory it is an index into the root's buffer, with Bytes already set.
    if (root->FStream != nullptr) {
        ref.Stream = root->FStream;
        ref.Position = root->FStreamBase + position;
    } else {
        ref.Position = position;
        ref.Bytes = std::span<const uint8_t>(*root->FData)
                        .subspan(static_cast<size_t>(position), static_cast<size_t>(ref.Length));
    }
    return ref;
}

// Announces content of this many octets that the caller will write itself. The encoder then counts
// the size in all enclosing lengths but puts out only the header.
void TScLexemInfo::SetValueSize(int64_t size) {
    if (size < 0) {
        Raise(seInvalidInputArgs);
    }
    SecureWipe(std::span<uint8_t>(FValue));
    FValue.clear();
    FHasValue = false;
    // Drops the link to earlier decoded data: FSize now holds the announced size and no longer
    // fits the old offset.
    FDecoded = false;
    FIndefinite = false;
    FSize = size;
    FStatus = static_cast<uint8_t>(FStatus & ~(lsIsEncodedData | lsIsPreDefined));
    // Size 0 announces nothing; the node is then encoded with the default content of its type.
    if (size >= 1) {
        FStatus |= lsIsPreDefined;
    }
    ClearParentsNull();
}

// Takes a bit set of types, so one call can allow several, such as integer and enumerated.
void TScLexemInfo::CheckType(TScASN1DataTypes allowed) const {
    if ((allowed & ASN1TypeBit(FDataType)) == 0) {
        Raise(seCannotConvert);
    }
}

void TScLexemInfo::SetValue(std::span<const uint8_t> content) {
    // The old value is wiped before the new one is copied in, so content must not be a span into
    // this node's own FValue.
    SecureWipe(std::span<uint8_t>(FValue));
    FValue.assign(content.begin(), content.end());
    FHasValue = true;
    // Clears the marks of an encoded element and of an announced size; either one would make the
    // encoder treat the plain content wrongly.
    FStatus = static_cast<uint8_t>(FStatus & ~(lsIsEncodedData | lsIsPreDefined));
    ClearParentsNull();
}

std::vector<uint8_t> TScLexemInfo::AsBytes() const {
    const auto content = ContentRef();
    if (FDataType == dtBit) {
        if (content.empty()) {
            return {};
        }
        // The first content octet of a bit string counts the unused bits. It is dropped here and
        // not applied, so the last octet comes back with its padding bits.
        return {content.begin() + 1, content.end()};
    }
    return {content.begin(), content.end()};
}

void TScLexemInfo::SetAsBytes(std::span<const uint8_t> bytes) {
    // A bit string gets a leading 0, no unused bits, which makes this the counterpart of AsBytes.
    // For other types the bytes are the content as they stand.
    if (FDataType == dtBit) {
        TSecureBytes content;
        content.reserve(bytes.size() + 1);
        content.push_back(0);
        content.insert(content.end(), bytes.begin(), bytes.end());
        SetValue(content);
        return;
    }
    SetValue(bytes);
}

bool TScLexemInfo::AsBoolean() const {
    CheckType(ASN1TypeBit(dtBoolean));
    const auto content = ContentRef();
    // Empty content reads as false, and any nonzero first octet as true.
    return !content.empty() && content[0] != 0;
}

void TScLexemInfo::SetAsBoolean(bool value) {
    CheckType(ASN1TypeBit(dtBoolean));
    const uint8_t octet = value ? 1 : 0;
    SetValue(std::span<const uint8_t>(&octet, 1));
}

uint64_t TScLexemInfo::AsInteger() const {
    CheckType(ASN1TypeBit(dtInteger) | ASN1TypeBit(dtEnumerated));
    auto content = ContentRef();
    // Leading zero octets are dropped before the size test, so a value with a sign octet and eight
    // more still fits. 00 80 reads as 128.
    while (content.size() > 1 && content[0] == 0) {
        content = content.subspan(1);
    }
    if (content.size() > 8) {
        Raise(seCannotConvert);
    }
    uint64_t value = 0;
    for (uint8_t b : content) {
        value = (value << 8) | b;
    }
    return value;
}

void TScLexemInfo::SetAsInteger(int64_t value) {
    CheckType(ASN1TypeBit(dtInteger) | ASN1TypeBit(dtEnumerated));
    std::vector<uint8_t> content;
    if (value <= 0) {
        content.push_back(0);
    } else {
        uint64_t v = static_cast<uint64_t>(value);
        while (v != 0) {
            content.insert(content.begin(), static_cast<uint8_t>(v));
            v >>= 8;
        }
        // A set top bit would mark the number as negative, so a zero goes in front: 128 becomes 00
        // 80, while 127 stays 7F.
        if ((content[0] & 0x80) != 0) {
            content.insert(content.begin(), 0);
        }
    }
    SetValue(content);
}

TSecureBytes TScLexemInfo::AsBigIntegerBytes() const {
    CheckType(ASN1TypeBit(dtInteger));
    auto content = ContentRef();
    // Removes sign padding but leaves at least one octet, so zero comes back as a single 00 and
    // not as empty.
    while (content.size() > 1 && content[0] == 0) {
        content = content.subspan(1);
    }
    return TSecureBytes(content.begin(), content.end());
}

TBigInteger TScLexemInfo::AsBigInteger() const {
    const TSecureBytes bytes = AsBigIntegerBytes();
    return TBigInteger::CreateFromBytes(bytes);
}

void TScLexemInfo::SetAsBigIntegerBytes(std::span<const uint8_t> magnitude) {
    CheckType(ASN1TypeBit(dtInteger));
    // Leading zeros are removed first so that the sign octet is decided on the real top octet: 00
    // 00 7F becomes 7F, and FF becomes 00 FF.
    while (magnitude.size() > 1 && magnitude[0] == 0) {
        magnitude = magnitude.subspan(1);
    }
    TSecureBytes content;
    content.reserve(magnitude.size() + 1);
    // An empty magnitude becomes a single 00, because an integer must have at least one content
    // octet; CheckPrimitive refuses one without.
    if (magnitude.empty() || (magnitude[0] & 0x80) != 0) {
        content.push_back(0);
    }
    content.insert(content.end(), magnitude.begin(), magnitude.end());
    SetValue(content);
}

void TScLexemInfo::SetAsBigInteger(const TBigInteger& value) {
    // Only the magnitude is stored, so a negative number would lose its sign.
    if (value.IsNegative()) {
        Raise(seCannotConvert);
    }
    std::vector<uint8_t> bytes = value.GetBytes();
    SetAsBigIntegerBytes(bytes);
    // GetBytes returned a plain copy of the number; it is wiped as soon as the node holds its own.
    SecureWipe(std::span<uint8_t>(bytes));
}

std::string TScLexemInfo::AsOID() const {
    CheckType(ASN1TypeBit(dtObjectIdentifier));
    // The template's fixed OID answers only for a node neither set nor decoded. A decoded one
    // reads its own content, which CheckPrimitive has already compared with the fixed OID.
    if (!FHasValue && !FDecoded && !FFixedOID.empty()) {
        return FFixedOID;
    }
    return TScASN1Reader::GetOID(ContentRef());
}

void TScLexemInfo::SetAsOID(std::string_view dotted) {
    CheckType(ASN1TypeBit(dtObjectIdentifier));
    SetValue(TScASN1Writer::SetOID(dotted));
}

TDateTime TScLexemInfo::AsDateTime() const {
    // The node's type picks the format. Content under a type other than the two time types raises
    // in GetDateTime.
    return TScASN1Reader::GetDateTime(FDataType, ContentRef());
}

void TScLexemInfo::SetAsDateTime(TDateTime value) {
    SetValue(TScASN1Writer::SetDateTime(FDataType, value));
}

std::string TScLexemInfo::AsString() const {
    const auto content = ContentRef();
    switch (FDataType) {
        case dtBoolean:
            return AsBoolean() ? "True" : "False";
        case dtInteger:
        case dtEnumerated:
            // Gives the content octets as they are, sign octet included, so 128 shows as "0080"
            // and not as a decimal number.
            return HexUpper(content);
        case dtBit:
            // Leaves out the unused-bits octet; content of that octet alone is an empty bit
            // string.
            return content.size() <= 1 ? std::string() : HexUpper(content.subspan(1));
        case dtNull:
            return {};
        case dtObjectIdentifier:
            return AsOID();
        case dtUTF8String:
        case dtNumericString:
        case dtPrintableString:
        case dtTeletexString:
        case dtVideotexString:
        case dtIA5String:
        case dtGraphicString:
        case dtVisibleString:
        case dtGeneralString:
            return {content.begin(), content.end()};
        case dtUniversalString:
            return Utf16ToText(content, false);
        case dtBMPString:
            return Utf16ToText(content, true);
        case dtUTCTime:
        case dtGeneralizedTime: {
            const TDateTime value = AsDateTime();
            const TDateParts d = DecodeDate(value);
            const TTimeParts t = DecodeTime(value);
            char text[40];
            // A text for display, day before month. SetAsString does not read it back; times are
            // set through SetAsDateTime.
            std::snprintf(text, sizeof text, "%d/%d/%04d %02d:%02d:%02d", d.Day, d.Month, d.Year,
                          t.Hour, t.Minute, t.Second);
            return text;
        }
        default:
            // Octet strings, structures and the remaining types show as hexadecimal pairs parted
            // by blanks, the form that HexPairs reads in SetAsString.
            return HexSpaced(content);
    }
}

void TScLexemInfo::SetAsString(std::string_view text) {
    switch (FDataType) {
        case dtBoolean:
            // Only these three texts mean true; any other text, an empty one included, stores
            // false.
            SetAsBoolean(SameText(text, "True") || text == "1" || SameText(text, "-1"));
            return;
        case dtInteger:
        case dtEnumerated:
            // The digits are taken as the content octets themselves. No sign octet is added, so
            // 128 has to be given as "0080".
            SetValue(HexToBytes(text));
            return;
        case dtBit: {
            std::vector<uint8_t> bytes = HexToBytes(text);
            // Goes through SetAsBytes, which puts back the unused-bits octet that AsString leaves
            // out.
            SetAsBytes(bytes);
            return;
        }
        case dtNull:
            SetValue({});
            return;
        case dtObjectIdentifier:
            SetAsOID(text);
            return;
        case dtUTF8String:
        case dtNumericString:
        case dtPrintableString:
        case dtTeletexString:
        case dtVideotexString:
        case dtIA5String:
        case dtGraphicString:
        case dtVisibleString:
        case dtGeneralString:
            SetValue(AsSpan(text));
            return;
        case dtUniversalString:
            SetValue(TextToUtf16(text, false));
            return;
        case dtBMPString:
            SetValue(TextToUtf16(text, true));
            return;
        case dtUTCTime:
        case dtGeneralizedTime:
            Raise(seCannotConvert);
        default:
            SetValue(HexPairs(text));
            return;
    }
}

std::vector<uint8_t> TScLexemInfo::EncodedData() const {
    const auto element = EncodedDataRef();
    return {element.begin(), element.end()};
}

// Returns the whole element with its header but without an explicit outer tag. The span points
// into the node or the root's data, so it ends with the next change; EncodedData gives a copy that
// lasts.
std::span<const uint8_t> TScLexemInfo::EncodedDataRef() const {
    if (FHasValue && (FStatus & lsIsEncodedData) != 0) {
        return FValue;
    }
    return DecodedElement();
}

void TScLexemInfo::SetEncodedData(std::span<const uint8_t> element) {
    SetValue(element);
    // Must follow SetValue, which clears this flag. With it set the encoder copies the element out
    // as it is and adds no tag or length of its own type.
    FStatus |= lsIsEncodedData;
}

// ---------------------------------------------------------------------------------------------
// Decoding

class TScASN1Decoder {
public:
    // Over bytes in memory: the window is all of them.
    TScASN1Decoder(std::span<const uint8_t> data, TScASN1Mode mode, size_t nodeBudget = 0)
        : FWindow(data),
          FSize(data.size()),
          FStrict(mode == TScASN1Mode::amDER),
          FNodeBudget(nodeBudget != 0 ? nodeBudget : DefaultASN1NodeBudget(data.size())) {}
    // Over size octets of a stream from base: the window moves over the headers read.
    TScASN1Decoder(std::istream& stream, int64_t base, size_t size, TScASN1Mode mode)
        : FStream(&stream),
          FBase(base),
          FSize(size),
          FStrict(mode == TScASN1Mode::amDER),
          FNodeBudget(DefaultASN1NodeBudget(size)) {}
    ~TScASN1Decoder() { SecureWipe(std::span<uint8_t>(FBuffer)); }
    // Not copyable: over a stream FWindow points into the object's own FBuffer, and a copy would
    // still look into the first one.
    TScASN1Decoder(const TScASN1Decoder&) = delete;
    TScASN1Decoder& operator=(const TScASN1Decoder&) = delete;

    // Matches a run of elements against the children in order. Returns false when they do not fit;
    // malformed octets raise. On success pos stands after the last element taken or, for an
    // indefinite parent, on its end-of-contents pair.
    bool DecodeList(std::vector<std::unique_ptr<TScLexemInfo>>& children, size_t& pos, size_t end,
                    bool indefinite);
    // The elements inside the constructed element at the start of the data, each whole.
    void WalkItems(const std::function<void(std::span<const uint8_t>)>& onItem);

private:
    // For the indefinite form ContentLength stays 0 and means nothing; the end has to be found by
    // walking the content.
    struct THeader {
        uint8_t Tag = 0;
        size_t HeaderLength = 0;
        size_t ContentLength = 0;
        bool Indefinite = false;
    };

    THeader ReadHeader(size_t pos, size_t end);
    // Expects pos <= end, since the difference is unsigned. Looks only and moves nothing; the
    // caller steps over the two octets.
    bool IsEndOfContents(size_t pos, size_t end) {
        return end - pos >= 2 && At(pos) == 0 && At(pos + 1) == 0;
    }
    bool Matches(const TScLexemInfo& node, uint8_t tag) const;
    TScLexemInfo* SelectChoice(TScLexemInfo& node, uint8_t tag) const;
    bool DecodeElement(TScLexemInfo& node, size_t start, const THeader& header, size_t limit,
                       size_t& next);
    bool DecodeItems(TScLexemInfo& node, size_t& pos, size_t end, bool indefinite);
    size_t SkipIndefinite(size_t pos, size_t limit);
    bool CheckPrimitive(const TScLexemInfo& node, size_t pos, size_t length);
    void Spend(size_t nodes) {
        // Compared before subtracting because the budget is unsigned and would wrap to a huge
        // allowance.
        if (nodes > FNodeBudget) {
            // Far more array items than the caller allows: stopped before the tree grows.
            throw EScASN1BudgetExceeded();
        }
        FNodeBudget -= nodes;
    }

    // The octet at pos (< FSize, checked by the callers' bounds).
    uint8_t At(size_t pos) {
        if (pos < FWindowStart || pos - FWindowStart >= FWindow.size()) {
            Fill(pos, 1);
        }
        return FWindow[pos - FWindowStart];
    }
    // Octets [pos, pos + length) (within FSize).
    std::span<const uint8_t> Bytes(size_t pos, size_t length) {
        // The start is compared first, so the subtractions that follow cannot go below zero.
        if (pos < FWindowStart || pos - FWindowStart > FWindow.size() ||
            FWindow.size() - (pos - FWindowStart) < length) {
            Fill(pos, length);
        }
        // Over a stream this span lies in FBuffer and is lost with the next Fill, so it has to be
        // used before another header or octet is read.
        return FWindow.subspan(pos - FWindowStart, length);
    }
    void Fill(size_t pos, size_t length);

    // The least a Fill asks for, so that neighbouring headers come out of one read instead of one
    // read each.
    static constexpr size_t StreamWindow = 4096;

    std::span<const uint8_t> FWindow;  // octets [FWindowStart, FWindowStart + size) of the data
    // Stays 0 for data in memory, where the window is the whole input and window indexes equal
    // data positions.
    size_t FWindowStart = 0;
    std::istream* FStream = nullptr;
    int64_t FBase = 0;
    TSecureBytes FBuffer;  // the window's octets when reading a stream
    size_t FSize;          // octets of data
    bool FStrict;
    // Open elements, counted by DecodeElement and around calls of SkipIndefinite, so that both
    // draw on the same nesting limit.
    int FDepth = 0;
    // Nodes that array items may still add to the tree. The template's own nodes are not charged,
    // as they exist before decoding.
    size_t FNodeBudget;
};

void TScASN1Decoder::Fill(size_t pos, size_t length) {
    // With data in memory the window already covers everything, so getting here at all means a
    // position outside it.
    if (FStream == nullptr || pos > FSize || FSize - pos < length) {
        Raise(seInternalError);  // every caller stays inside the data
    }
    // Reads a full window when the data allows, more when more is asked for, and less near the
    // end: with 10000 octets of data, position 9000 and length 1, count is 1000.
    const size_t count = std::min(FSize - pos, std::max(length, StreamWindow));
    SecureWipe(std::span<uint8_t>(FBuffer));
    FBuffer.assign(count, 0);
    FStream->clear();
    FStream->seekg(static_cast<std::streamoff>(FBase + static_cast<int64_t>(pos)));
    FStream->read(reinterpret_cast<char*>(FBuffer.data()), static_cast<std::streamsize>(count));
    if (!*FStream || static_cast<size_t>(FStream->gcount()) != count) {
        Raise(seWrongDataFormat);
    }
    // Set again after each fill, because assign may have moved the buffer's memory.
    FWindow = FBuffer;
    FWindowStart = pos;
}

TScASN1Decoder::THeader TScASN1Decoder::ReadHeader(size_t pos, size_t end) {
    // The shortest header is one tag octet and one length octet. The first test keeps the unsigned
    // difference from wrapping.
    if (end < pos || end - pos < 2) {
        Raise(seWrongDataFormat);
    }
    THeader h;
    h.Tag = At(pos);
    if ((h.Tag & 0x1F) == 0x1F) {
        Raise(seWrongDataFormat);  // tag numbers above 30 are not used by any structure here
    }
    const uint8_t first = At(pos + 1);
    if (first < 0x80) {
        h.ContentLength = first;
        h.HeaderLength = 2;
    } else if (first == 0x80) {
        // Indefinite form: only for constructed elements, and never in DER.
        if (FStrict || (h.Tag & 0x20) == 0) {
            Raise(seWrongDataFormat);
        }
        h.Indefinite = true;
        // Returns before the length checks: there is no length to check, and the content is
        // bounded by the caller's limit.
        h.HeaderLength = 2;
        return h;
    } else {
        const size_t octets = first & 0x7F;
        // More than eight octets would not fit the 64-bit length. The second test makes sure they
        // all lie before end, which the subtraction further down also relies on.
        if (octets > 8 || end - pos - 2 < octets) {
            Raise(seWrongDataFormat);
        }
        uint64_t length = 0;
        for (size_t i = 0; i < octets; ++i) {
            length = (length << 8) | At(pos + 2 + i);
        }
        // DER (X.690 10.1): the fewest length octets, the short form below 128.
        if (FStrict && (At(pos + 2) == 0 || length < 0x80)) {
            Raise(seWrongDataFormat);
        }
        h.HeaderLength = 2 + octets;
        // The remaining room is subtracted on the right side instead of adding to length, which
        // could wrap for a huge claimed value.
        if (length > end - pos - h.HeaderLength) {
            Raise(seWrongDataFormat);
        }
        h.ContentLength = static_cast<size_t>(length);
        return h;
    }
    if (h.ContentLength > end - pos - h.HeaderLength) {
        Raise(seWrongDataFormat);  // claims more than its enclosing element holds
    }
    return h;
}

bool TScASN1Decoder::Matches(const TScLexemInfo& node, uint8_t tag) const {
    if (node.Tag() == AnyTag) {
        return true;
    }
    // A tagged node is decided by its tag octet alone, constructed bit included, so A0 does not
    // match a node tagged 80. For an explicit tag the type inside is checked later, in
    // DecodeElement.
    if (IsContextTagged(node)) {
        return node.Tag() == tag;
    }
    if (node.DataType() == dtChoice) {
        // Asks each alternative in turn, so nested choices are followed to any depth.
        for (const auto& alternative : node.Children()) {
            if (Matches(*alternative, tag)) {
                return true;
            }
        }
        return false;
    }
    if (node.DataType() == dtSimpleChoice) {
        // The second test is needed because TypeByTag answers dtPrintableString for an unknown
        // tag, which would otherwise pass wherever that type is allowed.
        return (node.ChoiceTypes() & ASN1TypeBit(TypeByTag(tag))) != 0 &&
               ASN1TypeTable[TypeByTag(tag)].Tag == tag;
    }
    return node.Tag() == tag;
}

// The first alternative in template order that matches wins. Its index is stored in the node,
// where GetChoiceLexem, Search and the encoder look for it.
TScLexemInfo* TScASN1Decoder::SelectChoice(TScLexemInfo& node, uint8_t tag) const {
    for (size_t i = 0; i < node.FItems.size(); ++i) {
        if (Matches(*node.FItems[i], tag)) {
            node.FChoiceIndex = static_cast<int>(i);
            return node.FItems[i].get();
        }
    }
    return nullptr;
}

// Starts just after the header of an indefinite element and returns the position after its closing
// pair. With 02 01 05 30 80 00 00 00 00 it passes 3 octets, opens a second level, closes both and
// returns 9 octets further on.
size_t TScASN1Decoder::SkipIndefinite(size_t pos, size_t limit) {
    int depth = 1;
    while (depth > 0) {
        const THeader h = ReadHeader(pos, limit);
        if (h.Tag == 0 && !h.Indefinite && h.ContentLength == 0) {
            pos += 2;
            --depth;
        } else if (h.Indefinite) {
            // Adds the levels already open in FDepth, so nesting split between decoding and
            // skipping is still held to one limit.
            if (++depth + FDepth > MaxIndefiniteDepth) {
                Raise(seWrongDataFormat);
            }
            pos += h.HeaderLength;
        } else {
            // A definite element is stepped over as a whole, so its inside is not examined. Each
            // step moves at least two octets and ReadHeader raises at the limit, so the loop ends.
            pos += h.HeaderLength + h.ContentLength;
        }
    }
    return pos;
}

bool TScASN1Decoder::CheckPrimitive(const TScLexemInfo& node, size_t pos, size_t length) {
    switch (node.DataType()) {
        case dtBoolean:
            return length == 1;
        case dtNull:
            return length == 0;
        case dtInteger:
        case dtEnumerated:
        case dtBit:
        case dtUTCTime:
        case dtGeneralizedTime:
            return length != 0;
        case dtObjectIdentifier: {
            if (length == 0) {
                return false;
            }
            // Without a fixed OID the arcs are not checked while decoding; malformed ones raise
            // when AsOID reads them.
            if (node.FixedOID().empty()) {
                return true;
            }
            // Compared as octets: the fixed OID's encoding is short, so no long content is read.
            const std::vector<uint8_t> fixed = TScASN1Writer::SetOID(node.FixedOID());
            // A different OID is a mismatch with the template, reported as false and not raised.
            if (fixed.size() != length) {
                return false;
            }
            const auto content = Bytes(pos, length);
            if (!std::equal(fixed.begin(), fixed.end(), content.begin())) {
                return false;
            }
            TScASN1Reader::GetOID(content);  // malformed arcs still raise
            return true;
        }
        default:
            return true;
    }
}

void TScASN1Decoder::WalkItems(const std::function<void(std::span<const uint8_t>)>& onItem) {
    // Only the outer element is walked; octets after it are not looked at.
    const THeader outer = ReadHeader(0, FSize);
    if ((outer.Tag & 0x20) == 0) {
        Raise(seWrongDataFormat);
    }
    size_t pos = outer.HeaderLength;
    // The end of an indefinite element is unknown, so the whole data is the bound and the closing
    // pair stops the loop. If that pair is missing, ReadHeader raises at the end.
    const size_t end = outer.Indefinite ? FSize : pos + outer.ContentLength;
    for (;;) {
        if (outer.Indefinite ? IsEndOfContents(pos, end) : pos >= end) {
            return;
        }
        const THeader h = ReadHeader(pos, end);
        size_t next = pos + h.HeaderLength + h.ContentLength;
        if (h.Indefinite) {
            ++FDepth;
            next = SkipIndefinite(pos + h.HeaderLength, end);
            --FDepth;
        }
        // Hands over each element with its header, as a span into the caller's data. Using pos as
        // an index straight into the window works only for a decoder over memory, where the window
        // starts at 0.
        onItem(FWindow.subspan(pos, next - pos));
        pos = next;
    }
}

bool TScASN1Decoder::DecodeItems(TScLexemInfo& node, size_t& pos, size_t end, bool indefinite) {
    // Items of an earlier decode are dropped, so the same tree can be decoded again.
    node.FArrayItems.clear();
    if (node.FItems.size() != 1) {
        return false;
    }
    const TScLexemInfo& element = *node.FItems[0];
    // Counted once, since each item is a clone of the same template.
    const size_t cost = CountNodes(element);
    for (;;) {
        // Stops on the closing pair without taking it; the caller moves past it.
        if (indefinite ? IsEndOfContents(pos, end) : pos >= end) {
            return true;
        }
        const THeader h = ReadHeader(pos, end);
        // Charged before the clone is made, so going over the budget stops the work before more
        // memory is used.
        Spend(cost);
        auto item = element.Clone();
        item->FParent = &node;
        // An element that does not fit fails the whole array; it does not end the array and pass
        // to the next child.
        if (!Matches(*item, h.Tag)) {
            return false;
        }
        size_t next = pos;
        if (!DecodeElement(*item, pos, h, end, next)) {
            return false;
        }
        node.FArrayItems.push_back(std::move(item));
        pos = next;
    }
}

bool TScASN1Decoder::DecodeList(std::vector<std::unique_ptr<TScLexemInfo>>& children, size_t& pos,
                                size_t end, bool indefinite) {
    size_t i = 0;
    while (i < children.size()) {
        TScLexemInfo& node = *children[i];
        if (node.FKind == TScLexemKind::lkArray && node.FDataType == dtImplicitArray) {
            // A bare run of elements: the rest of the parent's content, no header of its own.
            node.FOffset = static_cast<int64_t>(pos);
            node.FHeaderSize = 0;
            const size_t start = pos;
            // Takes everything up to the end of the parent, so nothing is left for children that
            // follow it in the template.
            if (!DecodeItems(node, pos, end, indefinite)) {
                return false;
            }
            node.FSize = static_cast<int64_t>(pos - start);
            node.FDecoded = true;
            node.FStatus = static_cast<uint8_t>(node.FStatus & ~lsIsNull);
            ++i;
            continue;
        }
        // Either the data has run out or the parent's closing pair is next. All remaining children
        // are then marked null, and a mandatory one among them fails the list.
        if (end - pos < 2 || (indefinite && IsEndOfContents(pos, end))) {
            // Absent: the rest may only be optional.
            for (; i < children.size(); ++i) {
                if (!children[i]->IsOptional()) {
                    return false;
                }
                children[i]->FStatus |= lsIsNull;
            }
            break;
        }
        const THeader h = ReadHeader(pos, end);
        // Passes over optional children until one takes the tag. With an optional INT before an
        // OCTSTR and 04 as the next tag, INT is marked null and OCTSTR gets the element. There is
        // no going back: once a tag matches, a failure inside fails the list.
        while (i < children.size() && !Matches(*children[i], h.Tag)) {
            if (!children[i]->IsOptional()) {
                return false;
            }
            children[i]->FStatus |= lsIsNull;
            ++i;
        }
        if (i == children.size()) {
            break;  // an element no child takes: left over
        }
        size_t next = pos;
        if (!DecodeElement(*children[i], pos, h, end, next)) {
            return false;
        }
        pos = next;
        ++i;
    }
    if (indefinite) {
        // Lenient BER: elements after the last child are passed over up to the end pair.
        while (!IsEndOfContents(pos, end)) {
            if (FStrict) {
                return false;
            }
            const THeader h = ReadHeader(pos, end);
            if (h.Indefinite) {
                // SkipIndefinite starts inside this element, so its level is added for the depth
                // test and removed after it.
                ++FDepth;
                pos = SkipIndefinite(pos + h.HeaderLength, end);
                --FDepth;
            } else {
                pos += h.HeaderLength + h.ContentLength;
            }
        }
        return true;
    }
    // In lenient mode left-over elements are accepted here and pos stays in front of them;
    // DecodeElement then moves to the known end itself.
    if (FStrict && pos != end) {
        return false;  // DER: nothing after the last element of a structure
    }
    return true;
}

bool TScASN1Decoder::DecodeElement(TScLexemInfo& node, size_t start, const THeader& header,
                                   size_t limit, size_t& next) {
    if (++FDepth > MaxIndefiniteDepth) {
        Raise(seWrongDataFormat);
    }
    // Takes the level off again on each of the many returns below.
    struct TDepthGuard {
        int& Depth;
        ~TDepthGuard() { --Depth; }
    } guard{FDepth};

    const size_t contentStart = start + header.HeaderLength;
    const size_t contentEnd = header.Indefinite ? limit : contentStart + header.ContentLength;

    THeader value = header;  // the element that carries the value
    size_t valueStart = start;
    size_t valueLimit = limit;
    const bool isExplicit = IsExplicit(node);
    if (isExplicit) {
        // An explicit tag is always constructed and must have room for at least the two header
        // octets of the value inside.
        if ((header.Tag & 0x20) == 0 || contentEnd - contentStart < 2) {
            return false;
        }
        // From here on the inner element is what gets decoded. For A0 03 02 01 05 the inner header
        // is 02 01, at start + 2.
        value = ReadHeader(contentStart, contentEnd);
        valueStart = contentStart;
        valueLimit = contentEnd;
    }

    // Finishes the outer explicit tag after the value element ended at pos.
    auto closeExplicit = [&](size_t pos) -> bool {
        if (!isExplicit) {
            next = pos;
            return true;
        }
        // An indefinite wrapper must end right after its value, with its own closing pair.
        if (header.Indefinite) {
            if (!IsEndOfContents(pos, contentEnd)) {
                return false;
            }
            next = pos + 2;
            return true;
        }
        if (FStrict && pos != contentEnd) {
            return false;
        }
        // In lenient mode octets after the value inside a definite wrapper are passed over.
        next = contentEnd;
        return true;
    };

    node.FOffset = static_cast<int64_t>(start);
    node.FOuterHeaderSize = isExplicit ? static_cast<int32_t>(header.HeaderLength) : 0;
    node.FStatus = static_cast<uint8_t>(node.FStatus & ~lsIsNull);
    node.FDecoded = true;

    if (node.FDataType == dtChoice && node.FKind != TScLexemKind::lkRoot) {
        TScLexemInfo* alternative = SelectChoice(node, value.Tag);
        if (alternative == nullptr) {
            return false;
        }
        size_t altNext = valueStart;
        // A choice has no header of its own, so the alternative is decoded from the same position
        // with the header already read.
        if (!DecodeElement(*alternative, valueStart, value, valueLimit, altNext)) {
            return false;
        }
        node.FHeaderSize = static_cast<int32_t>(valueStart - start) + alternative->FHeaderSize -
                           alternative->FOuterHeaderSize;
        node.FSize = alternative->FSize;
        node.FIndefinite = alternative->FIndefinite;
        return closeExplicit(altNext);
    }

    // The type follows the tag found, and a tag outside the table gives dtPrintableString. FIsAny
    // stays set, so the node is open again on a later decode.
    if (node.FIsAny) {
        node.FDataType = TypeByTag(value.Tag);
    } else if (node.FDataType == dtSimpleChoice ||
               (node.FChoiceTypes != 0 && node.FKind == TScLexemKind::lkPlain)) {
        const TScASN1DataType type = TypeByTag(value.Tag);
        if ((node.FChoiceTypes & ASN1TypeBit(type)) == 0 || ASN1TypeTable[type].Tag != value.Tag) {
            return false;
        }
        node.FDataType = type;
    } else if (isExplicit && value.Tag != ASN1TypeTable[node.FDataType].Tag) {
        return false;
    }

    // Measured from the outermost tag, so FOffset + FHeaderSize is the start of the content with
    // or without an explicit wrapper.
    node.FHeaderSize = static_cast<int32_t>(valueStart - start + value.HeaderLength);
    node.FIndefinite = value.Indefinite;
    const size_t valueContent = valueStart + value.HeaderLength;
    const size_t valueEnd = value.Indefinite ? valueLimit : valueContent + value.ContentLength;
    size_t pos = valueContent;

    const TScASN1DataType type = node.FDataType;
    if (node.FIsAny) {
        // The inside of an open element is not parsed; it is kept as a range that EncodedData
        // returns and the encoder copies.
        pos = value.Indefinite ? SkipIndefinite(valueContent, valueLimit) : valueEnd;
    } else if (type == dtSequence || type == dtSet) {
        if ((value.Tag & 0x20) == 0) {
            return false;
        }
        bool ok;
        if (node.FKind == TScLexemKind::lkArray) {
            ok = DecodeItems(node, pos, valueEnd, value.Indefinite);
            if (ok && !value.Indefinite && FStrict && pos != valueEnd) {
                ok = false;
            }
        } else {
            ok = DecodeList(node.FItems, pos, valueEnd, value.Indefinite);
        }
        if (!ok) {
            return false;
        }
        if (value.Indefinite) {
            pos += 2;  // DecodeList/DecodeItems stop at the end-of-contents pair
        } else {
            // Moves over elements that the lenient mode left unread, so the next sibling starts at
            // the right place.
            pos = valueEnd;
        }
    } else if ((type == dtBit || type == dtOctetString) && !node.FItems.empty()) {
        // A string that encapsulates a structure: its content is itself DER.
        if (value.Indefinite || (value.Tag & 0x20) != 0) {
            return false;
        }
        size_t inner = valueContent;
        if (type == dtBit) {
            // The encapsulated structure must fill whole octets, so the count of unused bits has
            // to be present and 0.
            if (value.ContentLength == 0 || At(inner) != 0) {
                return false;
            }
            ++inner;
        }
        if (!DecodeList(node.FItems, inner, valueEnd, false)) {
            return false;
        }
        pos = valueEnd;
    } else {
        if (value.Indefinite || (value.Tag & 0x20) != 0) {
            return false;  // constructed strings are not used by any structure here
        }
        if (!CheckPrimitive(node, valueContent, value.ContentLength)) {
            return false;
        }
        pos = valueEnd;
    }
    // For the indefinite form pos is already past the closing pair, so the size includes those two
    // octets and ContentRef takes them off again.
    node.FSize = static_cast<int64_t>(pos - valueContent);
    return closeExplicit(pos);
}

// Grows with the input: 1000 octets allow 8096 nodes. The fixed part keeps small inputs with a
// large item template from running out.
size_t DefaultASN1NodeBudget(size_t dataSize) { return 4096 + 4 * dataSize; }

// Carries the code seWrongDataFormat, so a caller that looks only at the code handles it like
// malformed data, while one that catches the type can tell it apart.
EScASN1BudgetExceeded::EScASN1BudgetExceeded()
    : EScError("ASN.1 data holds more elements than the reader allows", seWrongDataFormat) {}

// Splits a constructed element into its parts without a template or a tree. The spans point into
// element and are valid only as long as its memory.
void ForEachASN1Item(std::span<const uint8_t> element, TScASN1Mode mode,
                     const std::function<void(std::span<const uint8_t>)>& onItem) {
    TScASN1Decoder decoder(element, mode);
    decoder.WalkItems(onItem);
}

bool DecodeASN1Tree(TScLexemInfo& root, TScASN1Data data, TScASN1Mode mode, size_t nodeBudget) {
    if (!data) {
        Raise(seInvalidInputArgs);
    }
    // The root keeps a share in the buffer, since values are read from it later. It is set before
    // decoding, so after a false result the tree may be partly filled and its values should not be
    // used.
    root.FData = data;
    root.FStream = nullptr;
    root.FStreamBase = 0;
    root.FOffset = 0;
    root.FSize = static_cast<int64_t>(data->size());
    TScASN1Decoder decoder(*data, mode, nodeBudget);
    size_t pos = 0;
    if (!decoder.DecodeList(root.FItems, pos, data->size(), false)) {
        return false;
    }
    // Lenient mode accepts octets after the last element; DER requires that all of the data is
    // used.
    return mode == TScASN1Mode::amBER || pos == data->size();
}

bool DecodeASN1Stream(TScLexemInfo& root, std::istream& stream, TScASN1Mode mode) {
    stream.clear();
    // Decoding starts at the stream's current position, not at its beginning, and takes everything
    // from there to the end.
    const std::streamoff start = stream.tellg();
    stream.seekg(0, std::ios::end);
    const std::streamoff end = stream.tellg();
    if (start < 0 || end < start || !stream) {
        Raise(seWrongDataFormat);  // a stream that cannot tell or seek
    }
    stream.seekg(start);
    const auto size = static_cast<size_t>(end - start);
    root.FData.reset();
    // Only a pointer is kept and content is read on demand, so the stream must outlive the tree
    // and its octets must not change in between.
    root.FStream = &stream;
    root.FStreamBase = static_cast<int64_t>(start);
    root.FOffset = static_cast<int64_t>(start);
    root.FSize = static_cast<int64_t>(size);
    TScASN1Decoder decoder(stream, static_cast<int64_t>(start), size, mode);
    size_t pos = 0;
    if (!decoder.DecodeList(root.FItems, pos, size, false)) {
        return false;
    }
    return mode == TScASN1Mode::amBER || pos == size;
}

// ---------------------------------------------------------------------------------------------
// Encoding

class TScASN1Encoder {
public:
    using TOut = TSecureBytes;

    // The octets Write would put out plus the announced contents that it leaves to the caller.
    // Every rule on what is written has to be the same in both, or the lengths do not fit the
    // content.
    static size_t ElementSize(const TScLexemInfo& node);
    static void Write(TScLexemInfo& node, TOut& out);

private:
    // A mandatory NULL is written even while marked null, because it has no value that could be
    // set to clear the mark.
    static bool IsPresent(const TScLexemInfo& node) {
        return !node.IsNull() || (node.DataType() == dtNull && !node.IsOptional());
    }
    static const TScLexemInfo& Chosen(const TScLexemInfo& node);
    static TScLexemInfo& Chosen(TScLexemInfo& node) {
        if (&Chosen(static_cast<const TScLexemInfo&>(node)) == &node) {
            return node;
        }
        return *node.FItems[static_cast<size_t>(node.FChoiceIndex)];  // checked just above
    }
    // Raw nodes are complete elements: one given through SetEncodedData, or a decoded open type
    // not changed since. They are copied with their own tag and length.
    static bool IsRaw(const TScLexemInfo& node) {
        return (node.FHasValue && (node.FStatus & lsIsEncodedData) != 0) ||
               (!node.FHasValue && node.FDecoded && node.FIsAny);
    }
    static std::span<const uint8_t> RawElement(const TScLexemInfo& node) {
        return node.FHasValue ? std::span<const uint8_t>(node.FValue) : node.DecodedElement();
    }
    static size_t ValueElementSize(const TScLexemInfo& node);
    static size_t ContentSize(const TScLexemInfo& node);
    static void WriteValueElement(TScLexemInfo& node, TOut& out, size_t start);
    static void WriteContent(const TScLexemInfo& node, TOut& out);
    static size_t ChildrenSize(const std::vector<std::unique_ptr<TScLexemInfo>>& children) {
        size_t size = 0;
        for (const auto& child : children) {
            size += ElementSize(*child);
        }
        return size;
    }
    static std::vector<uint8_t> DefaultContent(const TScLexemInfo& node);
};

const TScLexemInfo& TScASN1Encoder::Chosen(const TScLexemInfo& node) {
    if (node.FDataType != dtChoice || node.FKind == TScLexemKind::lkRoot) {
        return node;
    }
    // A choice that is written but has no selection raises here, in the size pass, before any
    // octets go out.
    if (node.FChoiceIndex < 0 || static_cast<size_t>(node.FChoiceIndex) >= node.FItems.size()) {
        Raise(seChoiceLexemNotDefined);
    }
    return *node.FItems[static_cast<size_t>(node.FChoiceIndex)];
}

// The content of a node that is present but was neither set nor decoded: 0 for an integer, the
// template's fixed OID, nothing for the rest.
std::vector<uint8_t> TScASN1Encoder::DefaultContent(const TScLexemInfo& node) {
    if (node.FDataType == dtInteger) {
        return {0};
    }
    if (node.FDataType == dtObjectIdentifier && !node.FFixedOID.empty()) {
        return TScASN1Writer::SetOID(node.FFixedOID);
    }
    return {};
}

size_t TScASN1Encoder::ContentSize(const TScLexemInfo& node) {
    if (node.IsPreDefined()) {
        return static_cast<size_t>(node.FSize);  // announced; the caller writes it
    }
    if (node.FKind == TScLexemKind::lkArray) {
        return ChildrenSize(node.FArrayItems);
    }
    switch (node.FDataType) {
        case dtSequence:
        case dtSet:
            return ChildrenSize(node.FItems);
        case dtBit:
        case dtOctetString:
            // Children inside a string count only while the string has no value of its own; a set
            // value replaces them. WriteContent makes the same test.
            if (!node.FItems.empty() && !node.FHasValue) {
                return (node.FDataType == dtBit ? 1 : 0) + ChildrenSize(node.FItems);
            }
            break;
        default:
            break;
    }
    if (node.FHasValue || node.FDecoded) {
        return node.ContentRef().size();
    }
    return DefaultContent(node).size();
}

size_t TScASN1Encoder::ValueElementSize(const TScLexemInfo& node) {
    if (IsRaw(node)) {
        return RawElement(node).size();
    }
    const size_t content = ContentSize(node);
    // A bare array has no tag or length, so its items count directly towards the parent.
    if (node.FKind == TScLexemKind::lkArray && node.FDataType == dtImplicitArray) {
        return content;
    }
    return 1 + LengthSize(content) + content;
}

size_t TScASN1Encoder::ElementSize(const TScLexemInfo& node) {
    if (!IsPresent(node)) {
        return 0;
    }
    size_t inner;
    if (node.FDataType == dtChoice && !IsRaw(node)) {
        // The choice adds nothing itself; only an explicit tag on the choice node adds the outer
        // header below.
        const TScLexemInfo& alternative = Chosen(node);
        inner = ElementSize(alternative);
    } else {
        inner = ValueElementSize(node);
    }
    if (IsExplicit(node)) {
        // The integer 5 takes 3 octets (02 01 05), and in an explicit tag 1 + 1 + 3 = 5.
        return 1 + LengthSize(inner) + inner;
    }
    return inner;
}

void TScASN1Encoder::WriteContent(const TScLexemInfo& node, TOut& out) {
    if (node.FKind == TScLexemKind::lkArray) {
        for (const auto& item : node.FArrayItems) {
            Write(*item, out);
        }
        return;
    }
    if (node.FDataType == dtSequence || node.FDataType == dtSet ||
        ((node.FDataType == dtBit || node.FDataType == dtOctetString) && !node.FItems.empty() &&
         !node.FHasValue)) {
        if (node.FDataType == dtBit) {
            out.push_back(0);  // no unused bits
        }
        for (const auto& child : node.FItems) {
            Write(*child, out);
        }
        return;
    }
    if (node.FHasValue || node.FDecoded) {
        const auto content = node.ContentRef();
        out.insert(out.end(), content.begin(), content.end());
        return;
    }
    const auto content = DefaultContent(node);
    out.insert(out.end(), content.begin(), content.end());
}

void TScASN1Encoder::WriteValueElement(TScLexemInfo& node, TOut& out, size_t start) {
    if (IsRaw(node)) {
        const auto raw = RawElement(node);
        out.insert(out.end(), raw.begin(), raw.end());
        return;
    }
    if (node.FKind == TScLexemKind::lkArray && node.FDataType == dtImplicitArray) {
        WriteContent(node, out);
        return;
    }
    uint8_t tag;
    // An implicit tag stands in place of the type's own. An explicit one has already been written
    // by Write, so the type's tag follows it.
    if (IsContextTagged(node) && node.IsImplicit()) {
        tag = node.FTag;
    } else {
        if (node.FDataType < dtBoolean) {
            Raise(seCannotConvert);  // an ANY without a type or a value
        }
        tag = ASN1TypeTable[node.FDataType].Tag;
    }
    out.push_back(tag);
    // The length includes announced content although none of it is written here, so the header is
    // already right when the caller adds the octets.
    WriteLength(out, ContentSize(node));
    if (node.IsPreDefined()) {
        // The content belongs here; the caller writes it (outputs count without it).
        node.FOffset = static_cast<int64_t>(start);
        // Counted from start, so it covers an explicit outer header too. The caller finds the
        // place for its content at FOffset + FHeaderSize, in output that lacks the announced
        // contents before it.
        node.FHeaderSize = static_cast<int32_t>(out.size() - start);
        return;
    }
    WriteContent(node, out);
}

void TScASN1Encoder::Write(TScLexemInfo& node, TOut& out) {
    if (!IsPresent(node)) {
        return;
    }
    // Taken before the explicit header, so that an announced node's offset points to its outermost
    // tag.
    const size_t start = out.size();
    if (IsExplicit(node)) {
        out.push_back(node.FTag);
        // The length of the wrapper is the size of the whole inner element, header included, so it
        // has to be worked out before that element is written.
        size_t inner;
        if (node.FDataType == dtChoice && !IsRaw(node)) {
            inner = ElementSize(Chosen(node));
        } else {
            inner = ValueElementSize(node);
        }
        WriteLength(out, inner);
    }
    if (node.FDataType == dtChoice && !IsRaw(node)) {
        Write(Chosen(node), out);
        return;
    }
    WriteValueElement(node, out, start);
}

TSecureBytes EncodeASN1Tree(TScLexemInfo& root) {
    // A root without children has no template to encode and raises; it does not give an empty
    // result.
    if (root.Children().empty()) {
        Raise(seInternalError);
    }
    TSecureBytes out;
    size_t total = 0;
    for (const auto& child : root.Children()) {
        // This first pass also raises for choices without a selection, before the output buffer is
        // allocated.
        total += TScASN1Encoder::ElementSize(*child);
    }
    // Announced contents are counted in total but not written: reserve a bounded amount.
    out.reserve(std::min<size_t>(total, size_t{1} << 20));
    for (const auto& child : root.Children()) {
        TScASN1Encoder::Write(*child, out);
    }
    return out;
}

}  // namespace halvik
