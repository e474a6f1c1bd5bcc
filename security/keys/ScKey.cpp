/*
 * Holds one RSA, DSA or EC key and routes work on it to the rsa, dsa, ec and Ed25519 routines
 * according to FAlgorithm. The key values are guarded by FLock and count only while FReady is set;
 * the certificates and users that depend on the key sit in a list with its own lock, FLinkedLock.
 * Generation builds the new values first, puts them in place under FLock, and calls SaveToStorage
 * once that lock is released. Signing, verifying, encrypting and decrypting take FLock at the
 * entry point, and their helpers expect it to be held. Decryption yields a validity mask, which
 * Decrypt turns into an error. A free function at the end encrypts for a server after narrowing
 * the key forms it takes.
 */
#include "security/keys/ScKey.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "crypto/ScCurve25519.h"
#include "crypto/ScError.h"
#include "crypto/ScRNG.h"
#include "security/keys/ScDSA.h"
#include "security/keys/ScECKey.h"

namespace halvik {

namespace {

[[noreturn]] void RaiseKeyEncrypting(std::string_view why) {
    throw EScError::CreateFmt(ErrorMessage(seErrorEncryptingData), {why}, seErrorEncryptingData);
}

// With haNone the caller brings a finished digest, yet RFC 6979 still needs a hash to derive the
// ECDSA nonce, so SHA-256 stands in. The digest that gets signed is not changed by this.
TScHashAlgorithm NonceHash(TScHashAlgorithm hash) { return hash == haNone ? haSHA2_256 : hash; }

}  // namespace

// The generator is built on first use and then shared by the whole process; the language makes
// that first construction happen once even when several threads arrive together.
IScRandom& DefaultKeyRandom() {
    static TScRandomLFSR random;
    return random;
}

std::shared_ptr<TScKey> TScKey::Create() { return std::make_shared<TScKey>(); }

TScKey::TScKey() = default;

TScKey::~TScKey() = default;

// Expired items, and items that are neither a certificate nor a user, are ignored without an
// error. The list keeps weak references, so a link does not keep an item alive.
void TScKey::AddLinkedItem(const std::weak_ptr<TScStorageItem>& item) {
    const std::shared_ptr<TScStorageItem> live = item.lock();
    if (!live || (live->ItemKind() != TScItemKind::ikCertificate && live->ItemKind() != TScItemKind::ikUser)) {
        return;
    }
    std::scoped_lock lock(FLinkedLock);
    // Identity is the object itself, not its contents. Adding the same item twice leaves one
    // entry, so SaveToStorage does not notify it twice.
    for (const auto& linked : FLinkedItems) {
        if (linked.lock() == live) {
            return;
        }
    }
    // Dead entries are dropped before the list grows, which keeps it from filling with references
    // to items that were destroyed without being removed.
    std::erase_if(FLinkedItems, [](const std::weak_ptr<TScStorageItem>& linked) { return linked.expired(); });
    FLinkedItems.push_back(item);
}

void TScKey::RemoveLinkedItem(const TScStorageItem& item) {
    std::scoped_lock lock(FLinkedLock);
    // The !live test matters when an item is removed during its own destruction: its weak
    // reference can no longer be locked then, so a comparison of addresses alone would leave the
    // entry behind.
    std::erase_if(FLinkedItems, [&item](const std::weak_ptr<TScStorageItem>& linked) {
        const auto live = linked.lock();
        return !live || live.get() == &item;
    });
}

size_t TScKey::GetLinkedItemCount() const {
    std::scoped_lock lock(FLinkedLock);
    // The count covers live items only, so the list is pruned first, even though the method is
    // const.
    std::erase_if(FLinkedItems, [](const std::weak_ptr<TScStorageItem>& linked) { return linked.expired(); });
    return FLinkedItems.size();
}

void TScKey::SaveToStorage() {
    // The items are told outside every lock of this key: a certificate takes its own lock,
    // then this key's.
    std::vector<std::shared_ptr<TScStorageItem>> linked;
    {
        std::scoped_lock lock(FLinkedLock);
        // Strong references are collected here, so the items stay alive through both loops below
        // even if their other owners let go meanwhile.
        for (const auto& item : FLinkedItems) {
            if (auto live = item.lock()) {
                linked.push_back(std::move(live));
            }
        }
    }
    // Certificates first: one that refuses the new data restores the key before anything
    // is written, so the storage never holds a key its certificate rejected.
    for (const auto& item : linked) {
        if (item->IsCertificate()) {
            // An exception from here leaves the method before StoreToStorage and before the
            // remaining items are told.
            item->KeyChanged();
        }
    }
    StoreToStorage();
    for (const auto& item : linked) {
        if (!item->IsCertificate()) {
            // Users hear of the change only after the key is stored, unlike certificates, which
            // can still refuse it.
            item->KeyChanged();
        }
    }
}

// Guards a move of the key to another storage list: a key with a live linked certificate has to
// stay where it is. Naming the current list is no change and passes, whatever is linked.
void TScKey::CheckListChange(const TScStorageList* newList) const {
    if (newList == GetStorageList()) {
        return;
    }
    bool hasCertificate = false;
    {
        std::scoped_lock lock(FLinkedLock);
        for (const auto& item : FLinkedItems) {
            const auto live = item.lock();
            hasCertificate = hasCertificate || (live && live->IsCertificate());
        }
    }
    if (hasCertificate) {
        throw EScError(seCertStorageCannotBeChanged);
    }
}

// The blinding state is cleared with the numbers because it belongs to the old modulus. FAlgorithm
// and the PSS and OAEP parameters survive, so a caller that loads a new key must set FAlgorithm
// itself.
void TScKey::FreeData() {
    std::scoped_lock lock(FLock);
    FRSA = TScRSAData();
    FDSA = TScDSAData();
    FEC = TScECData();
    FBlinding = TScRSABlinding();
    FReady = false;
}

// The cast is unchecked, so the source must be a TScKey. FLinkedItems is left alone: items linked
// to the source do not become linked to this key.
void TScKey::InternalAssign(const TScStorageItem& source) {
    const auto& key = static_cast<const TScKey&>(source);
    FAlgorithm = key.FAlgorithm;
    FRSA = key.FRSA;
    FDSA = key.FDSA;
    FEC = key.FEC;
    FPSSParams = key.FPSSParams;
    FOAEPParams = key.FOAEPParams;
    FReady = key.FReady;
}

bool TScKey::InternalIsEqual(const TScStorageItem& other) const {
    const auto& key = static_cast<const TScKey&>(other);
    // Two keys that are not ready are equal as soon as their algorithms match, because there are
    // no values to compare.
    if (FReady != key.FReady || FAlgorithm != key.FAlgorithm) {
        return false;
    }
    if (!FReady) {
        return true;
    }
    // The public parts decide, and the private parts too when both keys have them: a
    // private key equals its own public key.
    const bool publicOnly = !(IsPrivateLocked() && key.IsPrivateLocked());
    if (FAlgorithm == aaRSA) {
        // DP and DQ are not compared, since they follow from D, P and Q.
        return FRSA.N.IsEqual(key.FRSA.N) && FRSA.E.IsEqual(key.FRSA.E) &&
               (publicOnly || (FRSA.D.IsEqual(key.FRSA.D) && FRSA.P.IsEqual(key.FRSA.P) &&
                               FRSA.Q.IsEqual(key.FRSA.Q) && FRSA.QInv.IsEqual(key.FRSA.QInv)));
    }
    if (FAlgorithm == aaEC) {
        return FEC.IsEqual(key.FEC, !publicOnly);
    }
    return FDSA.P.IsEqual(key.FDSA.P) && FDSA.Q.IsEqual(key.FDSA.Q) && FDSA.G.IsEqual(key.FDSA.G) &&
           FDSA.Y.IsEqual(key.FDSA.Y) && (publicOnly || FDSA.X.IsEqual(key.FDSA.X));
}

// --- properties --------------------------------------------------------------------------------

TScAsymmetricAlgorithm TScKey::GetAlgorithm() const {
    std::scoped_lock lock(FLock);
    return FAlgorithm;
}

int TScKey::GetBitCount() const {
    std::scoped_lock lock(FLock);
    if (!FReady) {
        return 0;
    }
    if (FAlgorithm == aaEC) {
        return FEC.BitCount();
    }
    return static_cast<int>(FAlgorithm == aaRSA ? FRSA.N.BitCount() : FDSA.P.BitCount());
}

// Expects FLock to be held. The bit count is rounded up to whole bytes: 2048 bits give 256, and
// 2049 bits give (2049 + 7) / 8 = 257. For RSA this is k, the length of every block and signature
// handled below.
size_t TScKey::ByteCountLocked() const {
    if (!FReady) {
        return 0;
    }
    if (FAlgorithm == aaEC) {
        return FEC.ByteCount();
    }
    return ((FAlgorithm == aaRSA ? FRSA.N.BitCount() : FDSA.P.BitCount()) + 7) / 8;
}

int TScKey::GetByteCount() const {
    std::scoped_lock lock(FLock);
    return static_cast<int>(ByteCountLocked());
}

// Expects FLock to be held. A key that is not ready is never private, whatever its data holds.
bool TScKey::IsPrivateLocked() const {
    if (FAlgorithm == aaEC) {
        return FReady && FEC.IsPrivate();
    }
    return FReady && (FAlgorithm == aaRSA ? FRSA.IsPrivate() : FDSA.IsPrivate());
}

bool TScKey::GetIsPrivate() const {
    std::scoped_lock lock(FLock);
    return IsPrivateLocked();
}

TScPSSParams TScKey::GetPSSParams() const {
    std::scoped_lock lock(FLock);
    return FPSSParams;
}

void TScKey::SetPSSParams(const TScPSSParams& params) {
    std::scoped_lock lock(FLock);
    FPSSParams = params;
}

TScOAEPParams TScKey::GetOAEPParams() const {
    std::scoped_lock lock(FLock);
    return FOAEPParams;
}

void TScKey::SetOAEPParams(const TScOAEPParams& params) {
    std::scoped_lock lock(FLock);
    FOAEPParams = params;
}

TScRSAData TScKey::GetRSAData() const {
    std::scoped_lock lock(FLock);
    return FRSA;
}

TScDSAData TScKey::GetDSAData() const {
    std::scoped_lock lock(FLock);
    return FDSA;
}

// Hands out a copy taken under the lock, private scalar included. DeriveSecret uses it to read the
// peer without holding both locks.
TScECData TScKey::GetECData() const {
    std::scoped_lock lock(FLock);
    return FEC;
}

// Expects FLock to be held, so that the key cannot be cleared between this test and its use.
void TScKey::RequireReady() const {
    if (!FReady) {
        throw EScError(seKeyNotReady);
    }
}

// --- generation --------------------------------------------------------------------------------

void TScKey::GenerateEC(int curve, IScRandom* random) {
    // The number is checked against the curve table before the cast, and the key pair is made
    // before the lock is taken. A failure in either step leaves the current key untouched.
    ec::RequireCurveAvailable(curve);
    TScECData data = ec::Generate(static_cast<TScECName>(curve), random != nullptr ? *random : DefaultKeyRandom());
    {
        std::scoped_lock lock(FLock);
        // FreeData takes FLock again on the same thread, so FLock has to be a recursive mutex.
        // Holding it across the whole block keeps other threads from seeing the key half replaced.
        FreeData();
        FAlgorithm = aaEC;
        FEC = std::move(data);
        FReady = true;
    }
    // Called with FLock released, because linked certificates take their own lock first and then
    // this key's.
    SaveToStorage();
}

void TScKey::Generate(TScAsymmetricAlgorithm algorithm, int bitCount, IScRandom* random) {
    IScRandom& source = random != nullptr ? *random : DefaultKeyRandom();
    if (algorithm == aaEC) {
        throw EScError(seUseGenerateECMethod);
    }
    // Both checks come before any change to the key. A DSA modulus of 160 bits or less
    // would be no longer than q: refused as well.
    if (bitCount < 1 || bitCount % 128 != 0 || (algorithm == aaDSA && bitCount <= 160)) {
        // 2048 passes, while 1000 fails because it is 7 * 128 + 104. Among multiples of 128 the
        // DSA condition refuses just 128, so 256 is the smallest DSA size that gets through.
        throw EScError(seBitCountMultiple);
    }
    if (algorithm == aaRSA) {
        if (bitCount < 512 || bitCount > 16384) {
            throw EScError(seInvalidInputArgs);
        }
        TScRSAData rsa;
        rsa.E = TBigInteger::CreateFromInt64(65537);
        const TBigInteger one = TBigInteger::CreateFromInt64(1);
        for (;;) {
            // The size is a multiple of 128 here, so both primes get exactly half: 1024 bits each
            // for a 2048-bit key.
            const int pBits = (bitCount + 1) / 2;
            const int qBits = bitCount - pBits;
            TBigInteger p = TBigInteger::GeneratePseudoPrime(pBits, 64, &source);
            TBigInteger q = TBigInteger::GeneratePseudoPrime(qBits, 64, &source);
            if (p.IsEqual(q)) {
                continue;
            }
            // Keeps P the larger prime, the order in which QInv, the inverse of q modulo p, is
            // computed below.
            if (p.LessThan(q)) {
                std::swap(p, q);
            }
            const TBigInteger n = p.Multiply(q);
            // Two 1024-bit primes can multiply to a 2047-bit number. Such a pair is thrown away so
            // that the modulus has exactly the size asked for.
            if (static_cast<int>(n.BitCount()) != bitCount) {
                continue;
            }
            const TBigInteger p1 = p.Subtract(one);
            const TBigInteger q1 = q.Subtract(one);
            // The exponent must share no factor with p - 1 or q - 1, otherwise it has no inverse
            // modulo their least common multiple and D could not be computed.
            if (!rsa.E.Gcd(p1).IsEqual(one) || !rsa.E.Gcd(q1).IsEqual(one)) {
                continue;
            }
            // d modulo lcm(p - 1, q - 1), as FIPS 186-4 B.3.1 asks.
            const TBigInteger lcm = p1.Multiply(q1).Divide(p1.Gcd(q1));
            rsa.D = rsa.E.ModInverse(lcm);
            rsa.P = p;
            rsa.Q = q;
            rsa.N = n;
            // DP, DQ and QInv are the Chinese remainder values, which let the private operation
            // work modulo p and q instead of the full n. QInv exists because p and q are different
            // primes.
            rsa.DP = rsa.D.Mod(p1);
            rsa.DQ = rsa.D.Mod(q1);
            rsa.QInv = q.ModInverse(p);
            break;
        }
        {
            std::scoped_lock lock(FLock);
            FreeData();
            FAlgorithm = aaRSA;
            FRSA = std::move(rsa);
            FReady = true;
        }
        SaveToStorage();
        return;
    }
    // With the multiple-of-128 rule, the largest DSA size accepted is 9984 bits.
    if (bitCount > 10000) {
        throw EScError(seInvalidInputArgs);
    }
    // The size of q grows with the modulus: 1024 bits take 160, 2048 take 224, and 3072 take 256.
    // Sizes in between take the larger step, so 1152 already gets 224.
    const int qBits = bitCount <= 1024 ? 160 : bitCount <= 2048 ? 224 : 256;
    TScDSAData dsa;
    dsa::GenerateParameters(bitCount, qBits, source, dsa);
    // A generator of 0 or 1, or one whose order is not q, is never stored.
    if (dsa.G.BitCount() <= 1 || dsa.G.ModPow(dsa.Q, dsa.P).BitCount() != 1) {
        // A BitCount of 1 means the value 1, so the second test asks for G^Q mod P = 1. As Q is
        // prime and G is not 1, the order of G is then exactly Q.
        throw EScError(seInternalError);
    }
    dsa.X = dsa::RandomBelowQ(dsa.Q, source);
    // The exponent is the private value, so it is marked epSecret for ModPow.
    dsa.Y = dsa.G.ModPow(dsa.X, dsa.P, TExponentPrivacy::epSecret);
    {
        std::scoped_lock lock(FLock);
        FreeData();
        FAlgorithm = aaDSA;
        FDSA = std::move(dsa);
        FReady = true;
    }
    SaveToStorage();
}

// --- signatures --------------------------------------------------------------------------------

std::vector<uint8_t> TScKey::Sign(std::span<const uint8_t> data, TScHashAlgorithm hash,
                                  TScPaddingMode padding, const TScPSSParams* pss,
                                  TScSignatureForm form) const {
    // With haNone the bytes go on as they are: a finished digest for RSA, DSA and ECDSA, or the
    // whole message for Ed25519. With another hash, Ed25519 signs the digest of the data. Hashing
    // runs before FLock is taken.
    const std::vector<uint8_t> digest =
        hash == haNone ? std::vector<uint8_t>(data.begin(), data.end()) : ComputeDigest(hash, data);
    return SignHash(digest, hash, padding, pss, form);
}

std::vector<uint8_t> TScKey::SignHash(std::span<const uint8_t> digest, TScHashAlgorithm hash,
                                      TScPaddingMode padding, const TScPSSParams* pss,
                                      TScSignatureForm form) const {
    std::scoped_lock lock(FLock);
    RequireReady();
    if (!IsPrivateLocked()) {
        throw EScError(seCannotSignData);
    }
    if (FAlgorithm == aaRSA) {
        // Padding and PSS parameters matter to RSA only; a null pss means the ones stored in the
        // key. The signature form, in turn, matters only to DSA and ECDSA.
        return RSASignHash(digest, hash, padding, pss != nullptr ? *pss : FPSSParams);
    }
    if (FAlgorithm == aaEC) {
        return ECSignHash(digest, hash, form);
    }
    const dsa::TSignature signature = dsa::Sign(FDSA, digest, NonceHash(hash), DefaultKeyRandom());
    return form == sfSSH ? dsa::EncodeSSH(signature, FDSA.Q) : dsa::EncodeDER(signature);
}

bool TScKey::VerifySign(std::span<const uint8_t> data, std::span<const uint8_t> signature,
                        TScHashAlgorithm hash, TScPaddingMode padding, const TScPSSParams* pss,
                        TScSignatureForm form) const {
    const std::vector<uint8_t> digest =
        hash == haNone ? std::vector<uint8_t>(data.begin(), data.end()) : ComputeDigest(hash, data);
    return VerifyHashSign(digest, signature, hash, padding, pss, form);
}

// Needs only the public half. A signature that does not match gives false, but a key that is not
// ready, an RSA padding that is not for signatures, or an X25519 key raises an error. The hash,
// padding and form must be those used for signing.
bool TScKey::VerifyHashSign(std::span<const uint8_t> digest, std::span<const uint8_t> signature,
                            TScHashAlgorithm hash, TScPaddingMode padding, const TScPSSParams* pss,
                            TScSignatureForm form) const {
    std::scoped_lock lock(FLock);
    RequireReady();
    if (FAlgorithm == aaRSA) {
        return RSAVerifyHash(digest, signature, hash, padding, pss != nullptr ? *pss : FPSSParams);
    }
    if (FAlgorithm == aaEC) {
        return ECVerifyHash(digest, signature, form);
    }
    dsa::TSignature value;
    const bool decoded = form == sfSSH ? dsa::DecodeSSH(signature, FDSA.Q, value)
                                       : dsa::DecodeDER(signature, value);
    // A signature that cannot be decoded counts as not valid, and Verify is not run on its values.
    return decoded && dsa::Verify(FDSA, digest, value.R, value.S);
}

std::vector<uint8_t> TScKey::ECSignHash(std::span<const uint8_t> digest, TScHashAlgorithm hash,
                                        TScSignatureForm form) const {
    if (FEC.Curve == x25519) {
        // Ed25519 signs the bytes it is given (the message, with haNone), with the public
        // key derived from the seed at import, never one read from a file.
        if (FEC.Mode != 1) {
            throw EScError(seInvalidInputArgs);
        }
        T32Bytes seed;
        // std::copy has no bound of its own here, so this relies on D and Public being 32 bytes
        // long, as TScECData requires for this row.
        std::copy(FEC.D.begin(), FEC.D.end(), seed.begin());
        T32Bytes publicKey;
        std::copy(FEC.Public.begin(), FEC.Public.end(), publicKey.begin());
        std::vector<uint8_t> signature = Ed25519Sign(digest, seed, publicKey);
        SecureWipe(seed.data(), seed.size());
        return signature;
    }
    // Fresh bytes are mixed into the RFC 6979 nonce, so signing one digest twice gives different
    // signatures. Because the nonce still depends on d and the digest, it does not rest on these
    // bytes alone.
    std::array<uint8_t, 32> extra;
    DefaultKeyRandom().Random(extra);
    const ec::TECSignature signature = ec::SignDigest(FEC, digest, NonceHash(hash), extra);
    return ec::EncodeSignature(signature, form == sfSSH);
}

bool TScKey::ECVerifyHash(std::span<const uint8_t> digest, std::span<const uint8_t> signature,
                          TScSignatureForm form) const {
    if (FEC.Curve == x25519) {
        if (FEC.Mode != 1) {
            throw EScError(seInvalidInputArgs);
        }
        T32Bytes publicKey;
        std::copy(FEC.Public.begin(), FEC.Public.end(), publicKey.begin());
        return Ed25519Verify(digest, signature, publicKey);
    }
    ec::TECSignature value;
    return ec::DecodeSignature(signature, form == sfSSH, value) && ec::VerifyDigest(FEC, digest, value);
}

TSecureBytes TScKey::DeriveSecret(std::span<const uint8_t> peerPublic) const {
    std::scoped_lock lock(FLock);
    RequireReady();
    if (FAlgorithm != aaEC) {
        throw EScError(seInvalidInputArgs);
    }
    return ec::DeriveSecret(FEC, peerPublic);
}

TSecureBytes TScKey::DeriveSecret(const TScKey& peer) const {
    // The peer's value is copied under its own lock first: the two locks are never held
    // together.
    const TScECData peerData = peer.GetECData();
    if (!peer.GetReady() || peer.GetAlgorithm() != aaEC) {
        throw EScError(seInvalidInputArgs);
    }
    {
        std::scoped_lock lock(FLock);
        RequireReady();
        // X25519 and Ed25519 keys share the x25519 row, so equal curves are not enough and the
        // mode must match too.
        if (FAlgorithm != aaEC || peerData.Curve != FEC.Curve || peerData.Mode != FEC.Mode) {
            throw EScError(seInvalidInputArgs);
        }
    }
    // The overload takes FLock afresh and has the peer's point checked by ec::DeriveSecret.
    return DeriveSecret(peerData.Public);
}

std::vector<uint8_t> TScKey::RSASignHash(std::span<const uint8_t> digest, TScHashAlgorithm hash,
                                         TScPaddingMode padding, const TScPSSParams& pss) const {
    if (padding != pmPKCS1 && padding != pmPSS) {
        throw EScError(seImproperPaddingMode);
    }
    const size_t k = ByteCountLocked();
    const size_t modBits = FRSA.N.BitCount();
    // PKCS#1 encoding fills k bytes, while PSS is sized from the exact bit count because its block
    // is one bit shorter than the modulus.
    TSecureBytes em = padding == pmPKCS1
                          ? rsa::EncodePKCS1Signature(k, digest, hash)
                          : rsa::EncodePSS(modBits, digest, hash, pss.MGFHashAlgorithm, pss.SaltLength,
                                           DefaultKeyRandom());
    const TBigInteger m = TBigInteger::CreateFromBytes(em);
    SecureWipe(std::span<uint8_t>(em));
    // The signature is verified as a whole below, which also catches a faulty computation.
    const TSecureBytes s = rsa::PrivateOp(FRSA, FBlinding, m, k, DefaultKeyRandom(), false);
    if (!RSAVerifyHash(digest, s, hash, padding, pss)) {
        throw EScError(seErrorSigningData);
    }
    return {s.begin(), s.end()};
}

bool TScKey::RSAVerifyHash(std::span<const uint8_t> digest, std::span<const uint8_t> signature,
                           TScHashAlgorithm hash, TScPaddingMode padding, const TScPSSParams& pss) const {
    if (padding != pmPKCS1 && padding != pmPSS) {
        throw EScError(seImproperPaddingMode);
    }
    // The padding test stays outside the try, so a wrong mode is still reported as an error.
    // Inside, an Exception raised while encoding or computing just means that the signature is not
    // valid.
    try {
        // RFC 8017 8.2.2 step 1: a signature of any length other than k is invalid, and
        // 5.2.2: a representative of n or more is out of range (S + n never verifies).
        const size_t k = ByteCountLocked();
        if (signature.size() != k) {
            return false;
        }
        const TBigInteger s = TBigInteger::CreateFromBytes(signature);
        if (s.GreaterOrEqual(FRSA.N)) {
            return false;
        }
        const TSecureBytes em = rsa::PublicOp(FRSA, s, k);
        if (padding == pmPKCS1) {
            // The expected block is built anew and compared whole instead of parsing the recovered
            // one, which leaves no room for stray bytes or loosely encoded digests.
            const TSecureBytes expected = rsa::EncodePKCS1Signature(k, digest, hash);
            return ConstantTimeEquals(em, expected);
        }
        const size_t modBits = FRSA.N.BitCount();
        // For 2048 bits this is (2047 + 7) / 8 = 256, the same as k. For 2049 bits it is still 256
        // while k is 257, and the extra leading byte is handled below.
        const size_t emLen = (modBits - 1 + 7) / 8;
        std::span<const uint8_t> encoded(em);
        if (emLen < k) {
            // RFC 8017 8.1.2 step 2c: EM is emLen octets; the top octet of k must be 0.
            if (em[0] != 0) {
                return false;
            }
            encoded = encoded.subspan(1);
        }
        return rsa::VerifyPSS(modBits, encoded, digest, hash, pss.MGFHashAlgorithm, pss.SaltLength);
    } catch (const Exception&) {
        return false;
    }
}

// --- encryption --------------------------------------------------------------------------------

std::vector<uint8_t> TScKey::Encrypt(std::span<const uint8_t> data, TScPaddingMode padding,
                                     const TScOAEPParams* oaep) const {
    std::scoped_lock lock(FLock);
    RequireReady();
    if (FAlgorithm == aaDSA) {
        throw EScError(seDSACannotEncrypt);
    }
    if (FAlgorithm == aaEC) {
        throw EScError(seECCannotEncrypt);
    }
    if (padding != pmPKCS2 && padding != pmOAEP && padding != pmNone) {
        throw EScError(seImproperPaddingMode);
    }
    const size_t k = ByteCountLocked();
    const TScOAEPParams& params = oaep != nullptr ? *oaep : FOAEPParams;
    TSecureBytes em;
    if (padding == pmOAEP) {
        em = rsa::PadOAEP(k, data, params.HashAlgorithm, params.MGFHashAlgorithm, params.GetLabelHash(),
                          DefaultKeyRandom());
    } else if (padding == pmPKCS2) {
        em = rsa::PadPKCS2(k, data, DefaultKeyRandom());
    } else {
        // Without padding nothing is filled in: the caller must supply exactly k bytes, leading
        // zeros included.
        if (data.size() != k) {
            RaiseKeyEncrypting(scconsts::SInvalidLength);
        }
        em.assign(data.begin(), data.end());
    }
    const TBigInteger m = TBigInteger::CreateFromBytes(em);
    SecureWipe(std::span<uint8_t>(em));
    // RFC 8017 5.1.1: a representative of n or more is refused (only pmNone can make one).
    if (m.GreaterOrEqual(FRSA.N)) {
        // OAEP and PKCS#1 blocks begin with a zero byte, which keeps them below n, whose first
        // byte out of k is not zero.
        RaiseKeyEncrypting("message representative out of range");
    }
    const TSecureBytes c = rsa::PublicOp(FRSA, m, k);
    return {c.begin(), c.end()};
}

// Expects FLock to be held. Misuse such as a public key or a wrong length raises an error, whereas
// bad OAEP or PKCS#1 padding is reported only through result.Valid.
TScUnpadResult TScKey::DecryptLocked(std::span<const uint8_t> data, TScPaddingMode padding,
                                     const TScOAEPParams& oaep) const {
    RequireReady();
    if (FAlgorithm == aaDSA) {
        throw EScError(seDSACannotEncrypt);
    }
    if (FAlgorithm == aaEC) {
        throw EScError(seECCannotEncrypt);
    }
    if (!IsPrivateLocked()) {
        throw EScError(seCannotDecryptData);
    }
    if (padding != pmPKCS2 && padding != pmOAEP && padding != pmNone) {
        throw EScError(seImproperPaddingMode);
    }
    const size_t k = ByteCountLocked();
    if (data.size() != k) {
        RaiseKeyEncrypting(scconsts::SInvalidLength);
    }
    TScUnpadResult result;
    const TBigInteger c = TBigInteger::CreateFromBytes(data);
    if (c.GreaterOrEqual(FRSA.N)) {
        // RFC 8017 7.1.2 step 2a "decryption error": the same answer as a bad padding.
        if (padding == pmNone) {
            RaiseKeyEncrypting("ciphertext representative out of range");
        }
        // Valid keeps its initial value here, which must be something other than 0xFF for Decrypt
        // to treat this as a failure.
        result.Block.assign(k, 0);
        return result;
    }
    TSecureBytes em = rsa::PrivateOp(FRSA, FBlinding, c, k, DefaultKeyRandom());
    if (padding == pmOAEP) {
        result = rsa::UnpadOAEP(em, oaep.HashAlgorithm, oaep.MGFHashAlgorithm, oaep.GetLabelHash());
    } else if (padding == pmPKCS2) {
        result = rsa::UnpadPKCS2(em);
    } else {
        // With no padding there is nothing to check: all k bytes are returned, leading zeros
        // included, and marked valid.
        result.Block = em;
        result.Length = em.size();
        result.Valid = 0xFF;
    }
    SecureWipe(std::span<uint8_t>(em));
    return result;
}

// Meant for callers that must not let a bad padding show. They get the mask unexamined and have to
// test Valid themselves before treating Block as a message.
TScUnpadResult TScKey::DecryptWithMask(std::span<const uint8_t> data, TScPaddingMode padding,
                                       const TScOAEPParams* oaep) const {
    std::scoped_lock lock(FLock);
    return DecryptLocked(data, padding, oaep != nullptr ? *oaep : FOAEPParams);
}

TSecureBytes TScKey::Decrypt(std::span<const uint8_t> data, TScPaddingMode padding,
                             const TScOAEPParams* oaep) const {
    TScUnpadResult result = DecryptWithMask(data, padding, oaep);
    // The one place the mask is looked at: one error for every kind of bad padding.
    if (result.Valid != 0xFF) {
        SecureWipe(std::span<uint8_t>(result.Block));
        throw EScError(seIPCorruptData);
    }
    // Only the first Length bytes of Block are the message, so it is copied out and the block is
    // wiped.
    TSecureBytes message(result.Block.begin(), result.Block.begin() + static_cast<std::ptrdiff_t>(result.Length));
    SecureWipe(std::span<uint8_t>(result.Block));
    return message;
}

namespace {

[[noreturn]] void RaiseBrokenServerKey(std::string_view why) {
    throw EScError::CreateFmt("The server's public key is not usable: %s", {why}, seBrokenKey);
}

// Reads one DER tag and definite length at `pos`; returns false when they do not fit `end`.
bool ReadDerHeader(std::span<const uint8_t> der, size_t& pos, size_t end, uint8_t& tag, size_t& length) {
    // On success pos stands at the first content byte and length is known to fit before end. On
    // failure pos may already have moved, so callers give up instead of trying again.
    if (pos + 2 > end) {
        return false;
    }
    tag = der[pos++];
    const uint8_t first = der[pos++];
    if (first < 0x80) {
        length = first;
    } else {
        // The low seven bits say how many length bytes follow: 82 01 0A gives count 2 and length
        // 0x010A = 266. A count of 0 is the indefinite form, which DER does not allow, and the
        // limit of 4 keeps the value within 32 bits.
        const size_t count = first & 0x7F;
        if (count == 0 || count > 4 || pos + count > end) {
            return false;
        }
        length = 0;
        for (size_t i = 0; i < count; ++i) {
            length = (length << 8) | der[pos++];
        }
    }
    // Compared by subtraction, since pos is at most end here; adding a huge length to pos could
    // wrap around.
    return length <= end - pos;
}

// The DER forms of an RSA public key a server may send: PKCS#1 RSAPublicKey, SEQUENCE of
// exactly two INTEGERs, or SubjectPublicKeyInfo whose algorithm is rsaEncryption.
bool IsRSAPublicKeyDer(std::span<const uint8_t> der) {
    static constexpr uint8_t RsaEncryptionOid[] = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01};
    size_t pos = 0;
    uint8_t tag;
    size_t length;
    if (!ReadDerHeader(der, pos, der.size(), tag, length) || tag != 0x30 || pos + length != der.size()) {
        return false;  // not one SEQUENCE, or something after it
    }
    const size_t end = pos + length;
    size_t inner;
    if (!ReadDerHeader(der, pos, end, tag, inner)) {
        return false;
    }
    if (tag == 0x02) {  // PKCS#1: modulus, then the exponent, and nothing else
        pos += inner;
        if (!ReadDerHeader(der, pos, end, tag, inner) || tag != 0x02) {
            return false;
        }
        // A PKCS#1 private key also starts with two INTEGERs, the version and the modulus, but
        // more follow, so it fails this test.
        return pos + inner == end;
    }
    // The length test also keeps the comparison below inside the buffer. A PKCS#8 private key does
    // not get this far: it starts with an INTEGER followed by a SEQUENCE, which the branch above
    // refuses.
    if (tag != 0x30 || inner < sizeof(RsaEncryptionOid)) {
        return false;
    }
    if (!std::equal(std::begin(RsaEncryptionOid), std::end(RsaEncryptionOid), der.begin() + static_cast<ptrdiff_t>(pos))) {
        return false;
    }
    // The comparison did not move pos, so this steps over the whole algorithm, parameters
    // included. What remains must be a single BIT STRING; its content is left to the importer.
    pos += inner;
    return ReadDerHeader(der, pos, end, tag, inner) && tag == 0x03 && pos + inner == end;
}

// A server's key is taken only as an RSA public key, PKCS#1 or SubjectPublicKeyInfo, PEM or
// DER. Every other form the general importer knows (private and encrypted files, SSH and
// PuTTY files, stored items) is refused here, before anything could run a key derivation at
// a cost the server chooses.
void CheckServerKeyForm(std::span<const uint8_t> serverKey) {
    std::string_view text(reinterpret_cast<const char*>(serverKey.data()), serverKey.size());
    const size_t start = text.find_first_not_of(" \t\r\n");
    // Leading white space is tolerated for PEM only; DER must begin with its SEQUENCE tag at the
    // first byte. Empty input ends up in the DER branch and is refused there.
    if (start != std::string_view::npos && text.substr(start).starts_with("-----BEGIN ")) {
        const std::string_view armour = text.substr(start);
        const bool known = armour.starts_with("-----BEGIN RSA PUBLIC KEY-----") ||
                           armour.starts_with("-----BEGIN PUBLIC KEY-----");
        // The search starts at offset 1 to pass over the first header, so a second block of
        // whatever kind makes the text unacceptable.
        if (!known || armour.find("-----BEGIN ", 1) != std::string_view::npos) {
            RaiseBrokenServerKey("only an RSA public key (\"RSA PUBLIC KEY\" or \"PUBLIC KEY\") is accepted");
        }
        return;
    }
    if (!IsRSAPublicKeyDer(serverKey)) {
        RaiseBrokenServerKey("only an RSA public key (PKCS#1 or SubjectPublicKeyInfo) is accepted");
    }
}

}  // namespace

std::vector<uint8_t> ScRSAEncryptOAEPWithServerKey(std::span<const uint8_t> serverKey,
                                                   std::span<const uint8_t> data) {
    // Has to come before ImportFrom, which knows many more key forms than a server may send.
    CheckServerKeyForm(serverKey);
    TScKey key;
    key.ImportFrom(serverKey);
    // The form check reads only the header of a PEM text, and a "PUBLIC KEY" block may hold an EC
    // key, so the imported result is checked as well.
    if (key.GetAlgorithm() != aaRSA || key.GetIsPrivate()) {
        RaiseBrokenServerKey("the key is not an RSA public key");
    }
    TScOAEPParams params;  // SHA-1, MGF1 with SHA-1, empty label
    // The parameters are passed explicitly, so those stored in the key play no part. With SHA-1
    // the data may be at most k - 42 bytes: 256 - 2 * 20 - 2 = 214 for a 2048-bit key.
    return key.Encrypt(data, pmOAEP, &params);
}

}  // namespace halvik
