#pragma once

// The ASN.1 lexem tree: nodes compiled from a syntax template (ScASN1Compiler), filled by
// decoding BER or DER against the template and written back out as DER. Callers never
// walk raw octets; they look nodes up by name and read or set typed values.
//
// A tree and its compiler belong to one thread at a time; nodes have no locks.

#include <cstdint>
#include <functional>
#include <istream>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/RunTimeValues.h"
#include "crypto/ScError.h"
#include "crypto/SecureMemory.h"
#include "crypto/bigint/ScBigInteger.h"

namespace halvik {

// The type of a node; the order matters (ASN1TypeTable is indexed by it).
enum TScASN1DataType : uint8_t {
    dtAny,
    dtImplicitArray,
    dtChoice,
    dtSimpleChoice,
    dtBoolean,
    dtInteger,
    dtBit,
    dtOctetString,
    dtNull,
    dtObjectIdentifier,
    dtEnumerated,
    dtUTF8String,
    dtNumericString,
    dtPrintableString,
    dtTeletexString,
    dtVideotexString,
    dtIA5String,
    dtGraphicString,
    dtVisibleString,
    dtGeneralString,
    dtUniversalString,
    dtBMPString,
    dtUTCTime,
    dtGeneralizedTime,
    dtSequence,
    dtSet
};

// A set of data types, one bit per type.
using TScASN1DataTypes = uint32_t;
constexpr TScASN1DataTypes ASN1TypeBit(TScASN1DataType type) { return 1u << type; }

struct TScASN1TypeRow {
    uint8_t Tag;                // universal identifier octet; 0x3F for the four non-element types
    std::string_view Keyword;   // notation keyword
};
// Identifier octet and notation keyword of each type, indexed by TScASN1DataType.
extern const TScASN1TypeRow ASN1TypeTable[26];

// Node flags.
enum TScLexemStatus : uint8_t {
    lsIsEncodedData = 1,  // the value is a complete element, written unchanged
    lsIsNull = 2,         // no value: absent when decoding, left out when encoding
    lsIsImplicit = 4,     // the context tag replaces the universal tag
    lsIsOptional = 8,
    lsIsPreDefined = 16,  // the content's size is announced; the caller writes the content
};

// What kind of node: plain values, OBJECT IDENTIFIERs (with an optional fixed value),
// complex nodes with children (ANY, CHOICE, strings that encapsulate, SEQUENCE, SET),
// arrays (SEQUENCE OF, SET OF, ARRAY) and the root (an array of the top-level elements).
enum class TScLexemKind : uint8_t { lkPlain, lkOid, lkComplex, lkArray, lkRoot };

// The bytes a decoded tree refers to. Shared by the compiler and every node that reads its
// content from them; wiped when the last holder lets go (key files pass through here).
using TScASN1Data = std::shared_ptr<const TSecureBytes>;

class TScLexemInfo;

// How strictly the decoder reads.
//  amBER: BER as the key files and PKCS#12 need it: indefinite lengths (nesting limited),
//         non-minimal lengths, and content left over after a structure's last element.
//  amDER: DER: definite minimal lengths only and nothing after the last element of any
//         structure or after the whole (signature values, certificates, CMS).
enum class TScASN1Mode { amBER, amDER };

// The element budget of a decode: every array item costs the nodes of its template, and a
// decode that would make more nodes than its budget raises EScASN1BudgetExceeded before it
// makes them, so that a small input never builds a large tree. The default allows 4096
// nodes and 4 per octet of data (a list of short names costs about that); readers of
// containers that may be large set their own (the PKCS#12 reader reads item by item).
size_t DefaultASN1NodeBudget(size_t dataSize);

// The element budget of a decode ran out (code seWrongDataFormat).
class EScASN1BudgetExceeded : public EScError {
public:
    EScASN1BudgetExceeded();
};

// Decodes data against the template tree under root (a lkRoot node): True when the data
// matches, False on a structural mismatch (the tree then holds what matched before it).
// Malformed lengths raise EScError seWrongDataFormat. Every length is bounded by its
// enclosing element; nothing is read past the data. The root keeps a reference to data.
// nodeBudget 0 is the default budget.
bool DecodeASN1Tree(TScLexemInfo& root, TScASN1Data data, TScASN1Mode mode, size_t nodeBudget = 0);

// Calls onItem with each element (identifier, length and content) inside the constructed
// element at the start of element (a SEQUENCE OF or SET OF), in order, without building a
// tree: a reader of many items takes them one at a time. seWrongDataFormat for malformed
// lengths or a primitive element.
void ForEachASN1Item(std::span<const uint8_t> element, TScASN1Mode mode,
                     const std::function<void(std::span<const uint8_t>)>& onItem);

// The same over a stream, from its current position to its end: only the identifier and
// length octets (and the few octets of fixed OIDs and BIT STRING prefixes) are read while
// decoding, so large contents stay in the stream; node values are read from it when asked
// for. The root refers to the stream, which the caller keeps alive and does not move
// while the tree is in use. A stream that cannot be read or sought raises seWrongDataFormat.
bool DecodeASN1Stream(TScLexemInfo& root, std::istream& stream, TScASN1Mode mode);

// DER of the tree's top-level elements. seInternalError when the root has none,
// seChoiceLexemNotDefined for a present CHOICE without a chosen alternative. The content of
// a node with an announced size (SetValueSize) is left out: its Offset and HeaderSize are
// set to where it belongs in the output, and the caller writes it there itself.
TSecureBytes EncodeASN1Tree(TScLexemInfo& root);

// Where a decoded node's content lies: in the stream the tree was decoded from (Stream set,
// Position absolute in it) or in the bytes it was decoded from (Bytes; Position relative to
// their start). Length is the content's length either way.
struct TScASN1ValueRef {
    std::istream* Stream = nullptr;
    std::span<const uint8_t> Bytes;
    int64_t Position = 0;
    int64_t Length = 0;
};

// One node of a lexem tree. A node owns its children and its array items; Clone makes an
// independent copy. Value accessors raise EScError seCannotConvert for a read of the wrong
// type; setters clear the null flag on the node and every ancestor.
class TScLexemInfo {
public:
    TScLexemInfo(TScLexemKind kind, TScASN1DataType type);
    ~TScLexemInfo();
    TScLexemInfo(const TScLexemInfo&) = delete;
    TScLexemInfo& operator=(const TScLexemInfo&) = delete;

    // --- structure ---
    // The node of that name (ASCII case ignored): direct children first, then each complex
    // child's subtree depth first; a CHOICE is entered only through its chosen alternative,
    // an array with items through its items. A CHOICE found with a chosen alternative gives
    // the alternative. Throws EScError seLexemNotFound when absent.
    TScLexemInfo& Lexems(std::string_view name);
    // As Lexems, null when absent.
    TScLexemInfo* FindLexem(std::string_view name);

    // Items of an array node (others: count 0, GetItem raises seInvalidInputArgs).
    size_t GetItemCount() const;
    TScLexemInfo& GetItem(size_t index);
    // Appends copies of the element template or deletes the last items; count <= 0 frees
    // them all. Only for arrays (else seCannotConvert).
    void SetItemCount(int count);

    // The chosen alternative of a CHOICE, else the node itself.
    TScLexemInfo& GetChoiceLexem();
    // Chooses the CHOICE's alternative of that name (seInvalidInputArgs when there is none).
    void SetChoiceLexem(std::string_view name);

    TScASN1DataType DataType() const { return FDataType; }
    // Allowed while the type is dtAny, or for a simple choice one of its types; else
    // seDataTypeIsSet.
    void SetDataType(TScASN1DataType type);

    bool IsNull() const { return (FStatus & lsIsNull) != 0; }
    bool IsOptional() const { return (FStatus & lsIsOptional) != 0; }
    bool IsImplicit() const { return (FStatus & lsIsImplicit) != 0; }
    bool IsPreDefined() const { return (FStatus & lsIsPreDefined) != 0; }
    int64_t Offset() const { return FOffset; }
    int64_t Size() const { return FSize; }
    int32_t HeaderSize() const { return FHeaderSize; }
    uint8_t Tag() const { return FTag; }
    const std::string& Name() const { return FName; }
    TScLexemKind Kind() const { return FKind; }
    TScLexemInfo* Parent() const { return FParent; }
    const std::string& FixedOID() const { return FFixedOID; }
    TScASN1DataTypes ChoiceTypes() const { return FChoiceTypes; }
    int ChoiceIndex() const { return FChoiceIndex; }
    // Children of a complex node (template elements of an array).
    const std::vector<std::unique_ptr<TScLexemInfo>>& Children() const { return FItems; }

    // An independent copy (array items are not copied).
    std::unique_ptr<TScLexemInfo> Clone() const;

    // --- values ---
    // The content octets (a BIT STRING without its unused-bits octet).
    std::vector<uint8_t> AsBytes() const;
    void SetAsBytes(std::span<const uint8_t> bytes);
    // The content octets as a view into the decoded data or the set value; valid while
    // the tree and its data live.
    std::span<const uint8_t> ContentRef() const;

    std::string AsString() const;
    void SetAsString(std::string_view text);

    bool AsBoolean() const;
    void SetAsBoolean(bool value);

    // INTEGER or ENUMERATED of at most 8 octets, read as unsigned big-endian.
    uint64_t AsInteger() const;
    // A value <= 0 gives the single octet 0.
    void SetAsInteger(int64_t value);

    // INTEGER content without leading zero octets (at least one octet stays). Wiped buffers,
    // as private values pass through here.
    TSecureBytes AsBigIntegerBytes() const;
    TBigInteger AsBigInteger() const;
    // The magnitude octets, with a 0 in front when the first octet's high bit is set.
    void SetAsBigIntegerBytes(std::span<const uint8_t> magnitude);
    void SetAsBigInteger(const TBigInteger& value);

    std::string AsOID() const;
    void SetAsOID(std::string_view dotted);

    TDateTime AsDateTime() const;
    void SetAsDateTime(TDateTime value);

    // Where the decoded content lies, for reading large contents piecewise. A null node gives
    // an empty reference; a node holding a value outside any decoded data, seInternalError.
    TScASN1ValueRef GetValueRef() const;
    // Announces a content of size octets that the caller writes itself into the output of
    // the encoder, at Offset() + HeaderSize() after Build (streamed contents); size 0 takes
    // the announcement back. seInvalidInputArgs for a negative size. The node and its
    // ancestors are no longer null.
    void SetValueSize(int64_t size);

    // The whole element (identifier, length, content) as decoded, or the pre-encoded value.
    std::vector<uint8_t> EncodedData() const;
    // The same as a view into the decoded data or the set value; valid while the tree and its
    // data live. Empty for a node that holds neither.
    std::span<const uint8_t> EncodedDataRef() const;
    // A complete element as the node's value, written unchanged.
    void SetEncodedData(std::span<const uint8_t> element);

private:
    friend class TScASN1Decoder;
    friend class TScASN1Encoder;
    friend class TScASN1TemplateParser;
    friend bool DecodeASN1Tree(TScLexemInfo& root, TScASN1Data data, TScASN1Mode mode, size_t nodeBudget);
    friend bool DecodeASN1Stream(TScLexemInfo& root, std::istream& stream, TScASN1Mode mode);

    void ClearParentsNull();
    void ResetValues();  // back to the template state (null, no value) for a fresh decode
    const TScLexemInfo* Root() const;
    std::span<const uint8_t> DecodedElement() const;  // whole element from the data
    // Octets [start, start + length) of the decoded data; from a stream they are read into
    // cache (wiped when replaced or freed).
    std::span<const uint8_t> DecodedRange(size_t start, size_t length, TSecureBytes& cache) const;
    void CheckType(TScASN1DataTypes allowed) const;
    void SetValue(std::span<const uint8_t> content);
    TScLexemInfo* Search(std::string_view name);

    TScLexemKind FKind;
    TScASN1DataType FDataType;
    uint8_t FStatus = lsIsNull;
    uint8_t FTag = 0;
    bool FIndefinite = false;
    bool FDecoded = false;        // Offset/Size point into the root's data
    bool FHasValue = false;       // FValue was set by the program
    bool FIsAny = false;          // declared ANY: decoding gives it the type it finds
    int32_t FOuterHeaderSize = 0; // header of an explicit tag around the value element
    int32_t FHeaderSize = 0;
    int64_t FOffset = 0;
    int64_t FSize = 0;
    TScASN1DataTypes FChoiceTypes = 0;
    int FChoiceIndex = -1;
    std::string FName;
    std::string FFixedOID;
    TSecureBytes FValue;
    TScLexemInfo* FParent = nullptr;                         // not owned
    std::vector<std::unique_ptr<TScLexemInfo>> FItems;       // children / element template
    std::vector<std::unique_ptr<TScLexemInfo>> FArrayItems;  // decoded or added items
    TScASN1Data FData;                                       // root only: the decoded bytes
    std::istream* FStream = nullptr;                         // root only: or the decoded stream
    int64_t FStreamBase = 0;                                 // root only: its start position
    mutable TSecureBytes FStreamContent;                     // content read from the stream
    mutable TSecureBytes FStreamElement;                     // element read from the stream
};

// Value codecs over content octets; every function raises EScError.
struct TScASN1Reader {
    // Dotted text of OBJECT IDENTIFIER content. Arcs are read exactly (up to 64 bits; a
    // longer arc is refused), a leading 0x80 octet and content ending inside an arc are
    // refused (seWrongDataFormat). The first subidentifier is read in base 128 like the
    // others (2.999 is 88 37). Empty content gives empty text.
    static std::string GetOID(std::span<const uint8_t> content);
    // UTCTime (13 octets) or GeneralizedTime (15 octets), ending in Z.
    static TDateTime GetDateTime(TScASN1DataType type, std::span<const uint8_t> content);
};

struct TScASN1Writer {
    // OBJECT IDENTIFIER content from dotted text (digits and dots; an empty part counts as
    // 0). seCannotConvert for other characters, fewer than two arcs, a first arc above 2,
    // a second arc of 40 or more under arcs 0 and 1, an arc beyond 64 bits, or more than
    // MaxOIDContent content octets.
    static std::vector<uint8_t> SetOID(std::string_view dotted);
    static std::vector<uint8_t> SetDateTime(TScASN1DataType type, TDateTime value);
    static constexpr size_t MaxOIDContent = 128;
};

}  // namespace halvik
