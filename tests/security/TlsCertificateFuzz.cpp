// libFuzzer target: the Certificate and CertificateRequest messages (TLS 1.2 forms). Byte 0
// chooses the message; the rest is its body. Whatever the bytes, reading fails with
// decode_error or gives certificates and names that were inside the body.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/Exceptions.h"
#include "security/tls/ScHandshakeLayer.h"

using namespace halvik;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 200000) {
        return 0;
    }
    std::vector<uint8_t> bytes{htCertificate, static_cast<uint8_t>((size - 1) >> 16),
                               static_cast<uint8_t>((size - 1) >> 8), static_cast<uint8_t>(size - 1)};
    bytes.insert(bytes.end(), data + 1, data + size);
    try {
        auto message = THandshakeMessage::CreateFrom(bytes, 0);
        if ((data[0] & 1) == 0) {
            THandshakeLayer::ReadCertificateList(message);
        } else {
            THandshakeLayer::ReadCertificateRequest(message);
        }
    } catch (const Exception&) {
    }
    return 0;
}
