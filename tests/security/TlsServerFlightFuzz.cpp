// libFuzzer target: client flights into the server handshake layer. Byte 0 chooses the
// server's certificate (bit 0: RSA-1024 or P-256) and whether it asks for a client
// certificate (bit 1); the rest is a run of handshake records, each a two-byte length and
// its bytes, handed to the layer as the record layer would. The randomness is seeded, so a
// crash replays. Whatever the bytes, the layer answers with an alert or goes on; it never
// crashes, hangs or reads outside what it was given.
//
// The certificates are throw-away ones made for this target:
//   openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=fuzz-ec -days 36500
//   openssl req -x509 -newkey rsa:1024 -nodes -subj /CN=fuzz-rsa -days 36500

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "base/Exceptions.h"
#include "crypto/ScRNG.h"
#include "security/keys/ScKey.h"
#include "security/tls/ScRecordLayer.h"
#include "security/tls/ScServerHandshakeLayer.h"
#include "security/x509/ScCertificate.h"

using namespace halvik;

namespace {

constexpr std::string_view kEcCertificate = R"(-----BEGIN CERTIFICATE-----
MIIBezCCASGgAwIBAgIUQhyzxFVuyTaFh+5Lkxn2YGCGKr0wCgYIKoZIzj0EAwIw
EjEQMA4GA1UEAwwHZnV6ei1lYzAgFw0yNjEyMTQwODE3MTZaGA8yMTI2MTEyMDA4
MTcxNlowEjEQMA4GA1UEAwwHZnV6ei1lYzBZMBMGByqGSM49AgEGCCqGSM49AwEH
A0IABIWmoEtHN4QnBIIC4VdoslEJRKaxHnAcxhND+vQFICyttisvYe3+veV18G+s
qM56fi9p8tl4iMKY3A/5mR5c8OCjUzBRMB0GA1UdDgQWBBQxzKwzK5yY9BFntdxe
pQlB6Y4NJTAfBgNVHSMEGDAWgBQxzKwzK5yY9BFntdxepQlB6Y4NJTAPBgNVHRMB
Af8EBTADAQH/MAoGCCqGSM49BAMCA0gAMEUCIFhiE8DDUkc1Lzt91OtVbk99vn4E
IMN9pPGj81GkaH47AiEAnEryeOCyNGD6BH65pGHIjjMHyD3G8qjhmPzVUgngNms=
-----END CERTIFICATE-----
)";
constexpr std::string_view kEcKey = R"(-----BEGIN PRIVATE KEY-----
MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQgvDYpAHA6A2/EQVt+
kFbmB4F6++9UhgqXNqYAiqUqywKhRANCAASFpqBLRzeEJwSCAuFXaLJRCUSmsR5w
HMYTQ/r0BSAsrbYrL2Ht/r3ldfBvrKjOen4vafLZeIjCmNwP+ZkeXPDg
-----END PRIVATE KEY-----
)";
constexpr std::string_view kRsaCertificate = R"(-----BEGIN CERTIFICATE-----
MIICBDCCAW2gAwIBAgIUIhay/9fdKGnNbU+8atX4qIBmvQgwDQYJKoZIhvcNAQEL
BQAwEzERMA8GA1UEAwwIZnV6ei1yc2EwIBcNMjYxMjE0MDgxNzE3WhgPMjEyNjEx
MjAwODE3MTdaMBMxETAPBgNVBAMMCGZ1enotcnNhMIGfMA0GCSqGSIb3DQEBAQUA
A4GNADCBiQKBgQCoREJrjMPyXAg2XZXll91rPNeWxNO/iJxPi5EnpsaQ1T20t+Th
aXb6+KSmUf4XwzBaWvx30h+u2pczeLuSTX/4lQIirqqsvuhbnz4yNmf9H+F8BObp
zEJt1UnxH3SFoThLmZ8kOTjwvZput6eC+h11uMs6XBrJDiftYVCkRY5BuwIDAQAB
o1MwUTAdBgNVHQ4EFgQUaV4Hbs/u7R8D3L3igXClvlyHPDQwHwYDVR0jBBgwFoAU
aV4Hbs/u7R8D3L3igXClvlyHPDQwDwYDVR0TAQH/BAUwAwEB/zANBgkqhkiG9w0B
AQsFAAOBgQAaMYwja1bXyhib3G+pbGirDwB6ZqihLHlJgFn1YgXKNJ5HnOyQfcMT
O2sVpv4RhaPajlAPK2sWlTeOl1TtXIiQ5JfIYQFA8ul4QuWIufcabm/fA8owUoP1
07n4B4TLM8sWXBmheCAHjybfV4/ORqqNFuj2IR/iGWamsmVpfUNveA==
-----END CERTIFICATE-----
)";
constexpr std::string_view kRsaKey = R"(-----BEGIN PRIVATE KEY-----
MIICdgIBADANBgkqhkiG9w0BAQEFAASCAmAwggJcAgEAAoGBAKhEQmuMw/JcCDZd
leWX3Ws815bE07+InE+LkSemxpDVPbS35OFpdvr4pKZR/hfDMFpa/HfSH67alzN4
u5JNf/iVAiKuqqy+6FufPjI2Z/0f4XwE5unMQm3VSfEfdIWhOEuZnyQ5OPC9mm63
p4L6HXW4yzpcGskOJ+1hUKRFjkG7AgMBAAECgYAXiKR5glCNfw2u/NvQJrNTIklM
zu6GpUanYW/Fye+PpiNhOS8Lz8JSS6BLmsAc9rG2kW8qGvtPa0cmbcZeKfSxx4JT
siQ/113NkG/5nm+xwp+u5VhIXxGd3r6yzJHab9zpMuuKWg9kzftXqnqdsMq3ue56
0l1Ws2nyYD2PRrQdgQJBAN6nYItqFtneMBpprlXCFT1ffDsE2ofCuyK7Ig8yWJZs
t7G6kfMY7ySGokdgyR+R9d++asYDw51wsxLTVIp1QlsCQQDBd6jSF1zDFm7SX+/I
7WY6Y5HUhOU5Yh9jY+wTFs0yXIBN3roAJCvmfkZiBkKq/3KJDgTLw/xQd5xVTlkN
SFwhAkBnEBMgdXseXjrl/wUzrSMnxYs7xoNhVEJLUVPytNtMxgZBvprQbDpGLgvv
/l0av/WQHBRQlG138zLxA+GeNakBAkEAngvErCxNqUmQKugYmMnnM1fX8AbIw4H3
JligqE9+Pd/3KKYEyMzD2D3b/YQjvlGEHZaIMHXgj1PHMKEaepFcQQJAcxMcStQm
4S+PvrDjnB/IIPKF7ERl5fc2MS5ZmPHs0YGUIlHZ73Jw37VWYliCCTE40qnLaIgx
LALBOX1VDdiXKg==
-----END PRIVATE KEY-----
)";

std::shared_ptr<TScCertificate> Keyed(std::string_view pem, std::string_view keyPem) {
    auto certificate = TScCertificate::Create();
    certificate->ImportFrom(std::span(reinterpret_cast<const uint8_t*>(pem.data()), pem.size()));
    auto key = TScKey::Create();
    key->ImportFrom(std::span(reinterpret_cast<const uint8_t*>(keyPem.data()), keyPem.size()));
    certificate->GetKey()->Assign(*key);
    certificate->GetKey()->SaveToStorage();
    return certificate;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 100000) {
        return 0;
    }
    static const auto ec = Keyed(kEcCertificate, kEcKey);
    static const auto rsa = Keyed(kRsaCertificate, kRsaKey);
    auto random = TScRandomLFSR::CreateDeterministic(std::vector<uint8_t>{7});
    TScSecurityOptions options;
    options.ConnectionEnd = ceServer;
    options.RequestClientCertificate = (data[0] & 2) != 0;
    options.TrustServerCertificate = true;  // a client chain is read, not verified against roots
    const auto certificate = (data[0] & 1) != 0 ? rsa : ec;
    options.OnCertificateRequest = [certificate](const auto&, auto& list) { list = {certificate}; };
    TRecordLayer recordLayer(*random);
    TServerHandshakeLayer layer(recordLayer, options, *random);
    recordLayer.SetHandshakeRecords(&layer);
    size_t pos = 1;
    try {
        while (pos + 2 <= size) {
            const size_t length = (size_t{data[pos]} << 8) | data[pos + 1];
            pos += 2;
            const size_t take = std::min(length, size - pos);
            layer.ProcessHandshakeRecord(std::span(data + pos, take));
            pos += take;
        }
    } catch (const Exception&) {
    }
    recordLayer.SetHandshakeRecords(nullptr);
    return 0;
}
