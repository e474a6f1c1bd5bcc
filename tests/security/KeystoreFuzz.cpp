// libFuzzer target of the key-store readers. The first input byte selects the reader, the
// rest is its input:
//   0  PKCS#12 container with the password "pw", signed and enveloped safes opened with the
//      fixtures' signer certificate (tests/data/pkcs12);
//   1  PKCS#12 container with the empty password (both byte forms), plain and encrypted
//      contents only;
//   2  CryptoAPI key blob;
//   3  storage record with a key record inside (password "pw");
//   4  user payload;
//   5  wallet file: the wrapper, then the container with the password it gave;
//   6  a stored item file read as a key, 7 as a user record;
//   others: nothing.
// Whatever the input, a read ends with its objects or an exception, never takes long (the
// iteration counts are bounded) and leaves nothing half made: a failed key import leaves
// the key empty.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <sstream>
#include <string>

#include "base/Exceptions.h"
#include "security/keys/ScKey.h"
#include "security/keys/ScStorageRecord.h"
#include "security/keystore/ScPKCS12Processor.h"
#include "security/keystore/ScStorage.h"
#include "security/keystore/ScUser.h"
#include "security/x509/ScCertificate.h"

using namespace halvik;

namespace {

enum TFuzzReader : uint8_t {
    frPKCS12 = 0,
    frPKCS12EmptyPassword = 1,
    frKeyBlob = 2,
    frKeyRecord = 3,
    frUserPayload = 4,
    frWallet = 5,
    frStoredKey = 6,
    frStoredUser = 7
};

std::shared_ptr<TScCertificate> Signer() {
    static const std::shared_ptr<TScCertificate> signer = [] {
        const std::string dir = std::string(HALVIK_PKCS12_DIR) + "/";
        auto certificate = TScCertificate::Create();
        auto key = TScKey::Create();
        try {
            certificate->ImportFromFile(dir + "signer.pem");
            key->ImportFromFile(dir + "signer.key");
            certificate->GetKey()->Assign(*key);
            certificate->GetKey()->SaveToStorage();
        } catch (const Exception&) {
            std::abort();  // the fixtures belong to the checkout
        }
        return certificate;
    }();
    return signer;
}

void ReadPKCS12(std::span<const uint8_t> input, bool emptyPassword) {
    TScPKCS12Processor processor(emptyPassword ? TScPKCS12Contents::pcPlainAndEncrypted : TScPKCS12Contents::pcAll);
    processor.SetCertificateSign(Signer());
    processor.SetCertificateEnc(Signer());
    try {
        processor.ImportFromBytes(input, emptyPassword ? "" : "pw");
    } catch (const Exception&) {
    }
    for (const auto& bags : {&processor.KeyBags(), &processor.CertificateBags(), &processor.CRLBags()}) {
        for (const TScPKCS12Bag& bag : *bags) {
            if (bag.Item == nullptr || !bag.Item->GetReady()) {
                std::abort();  // a listed bag always holds its object
            }
        }
    }
}

void ReadBlob(std::span<const uint8_t> input) {
    TScKey key;
    try {
        key.ImportKeyData(input, kefPVK, aaRSA, false);
    } catch (const Exception&) {
        if (key.GetReady()) {
            std::abort();
        }
        return;
    }
    if (!key.GetReady()) {
        std::abort();
    }
}

// The storage readers: each ends with its item or an exception; a user that was read
// writes its payload again.
void ReadStored(TFuzzReader reader, std::span<const uint8_t> input) {
    try {
        switch (reader) {
            case frKeyRecord: {
                const TSecureBytes payload = storagerecord::ReadRecord(input, "pw", saTripleDES_cbc);
                TScKey::Create()->ImportKeyRecord(payload, true);
                break;
            }
            case frUserPayload: {
                auto user = TScUser::Create();
                user->SetName("u");
                user->LoadFromBytes(input);
                user->SaveToBytes(true);
                break;
            }
            case frStoredKey: {
                auto key = TScKey::Create();
                key->SetName("k");
                TScStorage::LoadItemFromBytes(*key, input, saAES128_cbc, "pw");
                break;
            }
            default: {
                auto user = TScUser::Create();
                user->SetName("u");
                TScStorage::LoadItemFromBytes(*user, input, saTripleDES_cbc, {});
                break;
            }
        }
    } catch (const Exception&) {
    }
}

// A wallet file: the wrapper's password opens the container behind it.
void ReadWallet(std::span<const uint8_t> input) {
    std::istringstream stream(std::string(input.begin(), input.end()));
    try {
        const TSecretString password = TScPKCS12Processor::ReadSsoPassword(stream);
        TScPKCS12Processor processor(TScPKCS12Contents::pcPlainAndEncrypted);
        processor.ImportFromStream(stream, password);
    } catch (const Exception&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    const std::span<const uint8_t> input(data + 1, size - 1);
    switch (data[0]) {
        case frPKCS12:
            ReadPKCS12(input, false);
            break;
        case frPKCS12EmptyPassword:
            ReadPKCS12(input, true);
            break;
        case frKeyBlob:
            ReadBlob(input);
            break;
        case frWallet:
            ReadWallet(input);
            break;
        case frKeyRecord:
        case frUserPayload:
        case frStoredKey:
        case frStoredUser:
            ReadStored(static_cast<TFuzzReader>(data[0]), input);
            break;
        default:
            break;
    }
    return 0;
}
