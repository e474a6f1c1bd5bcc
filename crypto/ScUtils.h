#pragma once

#include <bitset>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <iosfwd>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/ScError.h"

namespace halvik {

// ---- Environment and time ------------------------------------------------------------

// The value of HOME; empty when it is not set.
std::string GetHomePath();

// The local time zone's offset from UTC as a fraction of a day (positive east).
// GetUTCUnixTime, GetLocalUnixTime and SplitToStrings are the base library's
// (base/CRFunctions.h).
double GetUTCOffset();

// ---- Text ---------------------------------------------------------------------------

// RFC 4648 Base32 ("A".."Z", "2".."7"): characters outside the alphabet (lower case
// included) are skipped, "=" ends the input, leftover bits are dropped.
class TBase32 {
public:
    static std::vector<uint8_t> Decode(std::span<const uint8_t> data);
    static std::vector<uint8_t> Decode(std::string_view text);
};

// ---- Host-name masks ----------------------------------------------------------------

// A compiled wildcard mask for certificate host names (the secure stack's own mask
// language; the base library's MatchesMask knows only "*" and "?"): "*" (any run, also empty), "?"
// (one character; ignored right after "*"), "[set]" and "[!set]" with ranges "a-z";
// everything else is a literal. Comparison is ASCII case-insensitive and the mask must
// consume the whole name. At most 30 "*"-prefixed states; an invalid mask throws
// Exception "'<mask>' is an invalid mask at (<position>)".
class TScMask {
public:
    explicit TScMask(std::string_view mask);

    bool Matches(std::string_view name) const;

private:
    enum TKind : uint8_t { mkLiteral, mkAny, mkSet, mkEnd };
    struct TState {
        bool SkipTo = false;
        TKind Kind = mkLiteral;
        char Literal = 0;
        bool Negate = false;
        std::bitset<256> Set;
    };

    bool MatchesAt(const TState& state, std::string_view name, size_t position) const;

    std::vector<TState> FStates;
};

// ---- Compression --------------------------------------------------------------------

// Compression of TLS records and SSH packets. The secure stack carries no compressor:
// TLS offers only the null method and SSH only "none", and a peer that picks anything
// else is refused during negotiation. An object of this interface therefore only
// exists to report that: every operation throws EScError seCompressionNotSupported,
// so a payload can never be silently replaced by an empty one.
class IScCompression {
public:
    virtual ~IScCompression() = default;
    virtual std::vector<uint8_t> Compress(std::span<const uint8_t> input, bool flush) = 0;
    virtual std::vector<uint8_t> Decompress(std::span<const uint8_t> input) = 0;
};

class TScZCompression final : public IScCompression {
public:
    std::vector<uint8_t> Compress(std::span<const uint8_t> input, bool flush) override;
    std::vector<uint8_t> Decompress(std::span<const uint8_t> input) override;
};

// ---- Algorithm enumerations ---------------------------------------------------------
//
// The secure stack's algorithm vocabulary; the algorithm factory (ScAlgorithmSupport)
// turns these values into objects, sizes, SSH names and OIDs and back.

// SSH and key-file ciphers.
enum TScSymmetricAlgorithm : uint8_t {
    saAES256_ctr, saAES192_ctr, saAES128_ctr, saBlowfish_ctr, saAES256_cbc,
    saAES192_cbc, saAES128_cbc, saBlowfish_cbc, saCast128_cbc, saTripleDES_cbc
};

// Cipher kinds of keys and CMS.
enum TScSymmetricAlgorithmEx : uint8_t {
    sa_DES, sa_TripleDES, sa_Blowfish, sa_AES128, sa_AES192, sa_AES256, sa_Cast128, sa_RC2, sa_RC4
};

enum TScHashAlgorithm : uint8_t {
    haNone, haSHA1, haSHA2_256, haSHA2_512, haSHA2_224, haSHA2_384, haMD5, haMD4, haMD2
};

enum TScHMACAlgorithm : uint8_t {
    hmacSHA2_256_etm, hmacSHA2_512_etm, hmacSHA2_224_etm, hmacSHA2_384_etm, hmacSHA2_256,
    hmacSHA2_512, hmacSHA2_224, hmacSHA2_384, hmacSHA1_etm, hmacSHA1, hmacMD5
};

enum TScKeyExchangeAlgorithm : uint8_t {
    keCurve25519Sha256, keECDHSha2Nistp521, keECDHSha2Nistp384, keECDHSha2Nistp256,
    keDHExchSha256, keDHGroup16Sha512, keDHGroup18Sha512, keDHGroup14Sha256, keDHGroup14Sha1,
    keDHGroup1Sha1, keDHExchSha1
};

enum TScAsymmetricAlgorithm : uint8_t { aaDSA, aaRSA, aaEC };

enum TScCompressionAlgorithm : uint8_t { csaNone, csaZLib, csaZLibOpenSSH };

enum TScSignatureAlgorithm : uint8_t {
    saUnknown, saRSA_Encryption, saRSA_PSS_Encryption, saSHA1_RSA_Encryption,
    saSHA256_RSA_Encryption, saSHA224_RSA_Encryption, saSHA512_RSA_Encryption,
    saSHA384_RSA_Encryption, saMD5_RSA_Encryption, saMD4_RSA_Encryption, saMD2_RSA_Encryption,
    saDSA_Encryption, saDSA_SHA1, saDSA_SHA256, saDSA_SHA224, saEC_SHA1, saEC_SHA224,
    saEC_SHA256, saEC_SHA384, saEC_SHA512
};

// The named elliptic curves (their table is in ScCipherSuites).
enum TScECName : uint8_t {
    x25519, secp160r1, secp160r2, secp160k1, secp192r1, secp192k1, secp224r1, secp224k1,
    secp256r1, secp256k1, secp384r1, secp521r1, sect163r1, sect163r2, sect163k1, sect193r1,
    sect193r2, sect233r1, sect233k1, sect239k1, sect283r1, sect283k1, sect409r1, sect409k1,
    sect571r1, sect571k1
};

// A set of values of an enumeration, one bit per value (at most 32 values).
template <typename E>
class TScEnumSet {
public:
    constexpr TScEnumSet() = default;
    constexpr TScEnumSet(std::initializer_list<E> values) {
        for (E value : values) {
            FBits |= Bit(value);
        }
    }
    constexpr bool Contains(E value) const noexcept { return (FBits & Bit(value)) != 0; }
    constexpr void Include(E value) noexcept { FBits |= Bit(value); }
    constexpr void Exclude(E value) noexcept { FBits &= ~Bit(value); }
    constexpr bool IsEmpty() const noexcept { return FBits == 0; }
    constexpr uint32_t Bits() const noexcept { return FBits; }
    constexpr bool operator==(const TScEnumSet&) const = default;

private:
    static constexpr uint32_t Bit(E value) noexcept { return uint32_t{1} << static_cast<unsigned>(value); }
    uint32_t FBits = 0;
};

using TScSymmetricAlgorithms = TScEnumSet<TScSymmetricAlgorithm>;
using TScHashAlgorithms = TScEnumSet<TScHashAlgorithm>;
using TScHMACAlgorithms = TScEnumSet<TScHMACAlgorithm>;
using TScKeyExchangeAlgorithms = TScEnumSet<TScKeyExchangeAlgorithm>;
using TScAsymmetricAlgorithms = TScEnumSet<TScAsymmetricAlgorithm>;
using TScCompressionAlgorithms = TScEnumSet<TScCompressionAlgorithm>;

// ---- Value objects and their owning list --------------------------------------------

// Base of the value objects of the certificate, name and CMS classes: each can copy
// itself and take the value of another object of its class.
class TScPersistent {
public:
    virtual ~TScPersistent() = default;

    // A new object of the same class with the same value.
    virtual std::unique_ptr<TScPersistent> Clone() const = 0;

    // Takes the value of source. Throws EScError seAssignError ("Cannot assign a <source
    // class> to a <own class>") when source is null or of another class.
    virtual void Assign(const TScPersistent* source) = 0;

    virtual std::string_view ClassName() const = 0;

protected:
    [[noreturn]] void RaiseAssignError(const TScPersistent* source) const;
};

// A list that owns its items; removing, replacing or clearing frees them. TItem derives
// from TScPersistent. Null items are refused with EScError seInvalidObjectClass.
template <typename TItem>
class TScPersistentObjectList {
public:
    size_t Count() const noexcept { return FItems.size(); }
    TItem& Items(size_t index) const { return *FItems.at(index); }

    size_t Add(std::unique_ptr<TItem> item) {
        CheckItem(item.get());
        FItems.push_back(std::move(item));
        return FItems.size() - 1;
    }

    void SetItem(size_t index, std::unique_ptr<TItem> item) {
        CheckItem(item.get());
        FItems.at(index) = std::move(item);
    }

    void Delete(size_t index) {
        FItems.erase(FItems.begin() + static_cast<std::ptrdiff_t>(CheckedIndex(index)));
    }

    // Index of the removed item, or -1 when it is not in the list.
    int Remove(const TItem* item) {
        for (size_t i = 0; i < FItems.size(); ++i) {
            if (FItems[i].get() == item) {
                Delete(i);
                return static_cast<int>(i);
            }
        }
        return -1;
    }

    void Clear() noexcept { FItems.clear(); }

    // Replaces the contents with clones of source's items (nothing when source is this).
    void Assign(const TScPersistentObjectList& source) {
        if (&source == this) {
            return;
        }
        std::vector<std::unique_ptr<TItem>> copies;
        copies.reserve(source.FItems.size());
        for (const auto& item : source.FItems) {
            std::unique_ptr<TScPersistent> copy = item->Clone();
            copies.emplace_back(static_cast<TItem*>(copy.release()));
        }
        FItems = std::move(copies);
    }

private:
    static void CheckItem(const TItem* item) {
        if (item == nullptr) {
            throw EScError::CreateFmt(ErrorMessage(seInvalidObjectClass), {"TScPersistent", "nil"},
                                      seInvalidObjectClass);
        }
    }

    size_t CheckedIndex(size_t index) const {
        if (index >= FItems.size()) {
            throw Exception(FormatScMessage(scconsts::SListIndexError, {static_cast<int64_t>(index)}));
        }
        return index;
    }

    std::vector<std::unique_ptr<TItem>> FItems;
};

// ---- Streams ------------------------------------------------------------------------

// A range of a stream that streamed CMS content reads: the stream is not owned and
// must outlive the record.
struct TScStreamInfo {
    std::iostream* Stream = nullptr;
    int64_t Position = 0;
    int64_t Count = 0;

    void Init(std::iostream* stream, int64_t position, int64_t count) {
        Stream = stream;
        Position = position;
        Count = count;
    }
};

class TStreamUtils {
public:
    // Writes the line's bytes (UTF-8 text as is) when it is not empty, then one LF.
    static void WriteLine(std::ostream& stream, std::string_view line);
};

// ---- Collections of named items -----------------------------------------------------

// An item that renders as text (the TLS cipher-suite and SSH algorithm items override
// both operations with their algorithm's name).
class TScCollectionItem {
public:
    virtual ~TScCollectionItem() = default;
    virtual std::string GetAsString() const { return {}; }
    virtual void SetAsString(std::string_view) {}
};

// Owning collection whose text form is the items' texts joined with "," (no blanks).
// OnChanged, when set, is called after every change.
class TScCollection {
public:
    std::function<void(TScCollection&)> OnChanged;

    size_t Count() const noexcept { return FItems.size(); }
    TScCollectionItem& Items(size_t index) const { return *FItems.at(index); }
    void Add(std::unique_ptr<TScCollectionItem> item);
    void Clear();
    std::string GetAsString() const;

private:
    void Changed();

    std::vector<std::unique_ptr<TScCollectionItem>> FItems;
};

}  // namespace halvik
