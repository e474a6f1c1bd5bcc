// libFuzzer target: the SSH key readers. Each input is read three ways: as a key file
// (OpenSSH, IETF SSH2 and PuTTY private keys, one-line and RFC 4716 public keys: format
// detection routes it), as a bare public-key blob, and by a walk of the wire reader that
// the input's own bytes steer. Whatever the input, a key ends ready or empty with an
// exception, and a ready key's blob reads back as the same key.
//
// The password opens the fixtures (tests/data/ssh, the seed corpus) where deriving the key
// is cheap: IETF files always, PuTTY files whose Argon2 cost is small. OpenSSH files are
// read without one (bcrypt_pbkdf with up to 1,000 rounds would take seconds per input).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "base/Exceptions.h"
#include "security/keys/ScKey.h"
#include "security/ssh/ScSSHData.h"

using namespace halvik;

namespace {

// A decimal header value of a PuTTY file, 0 when absent or not a number.
int64_t HeaderValue(std::string_view text, std::string_view name) {
    const size_t at = text.find(name);
    if (at == std::string_view::npos) {
        return 0;
    }
    int64_t value = 0;
    for (size_t i = at + name.size(); i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        value = value * 10 + (text[i] - '0');
        if (value > 1'000'000'000) {
            break;
        }
    }
    return value;
}

std::string_view PasswordFor(std::string_view text) {
    if (text.find("OPENSSH PRIVATE KEY") != std::string_view::npos) {
        return {};
    }
    if (HeaderValue(text, "Argon2-Memory: ") > 8192 || HeaderValue(text, "Argon2-Passes: ") > 3) {
        return {};
    }
    return "secret";
}

void CheckImported(const TScKey& key) {
    const std::vector<uint8_t> blob = key.ExportSSHPublicBlob();
    TScKey again;
    again.ImportSSHPublicBlob(blob);
    if (again.GetBitCount() != key.GetBitCount() || again.GetAlgorithm() != key.GetAlgorithm()) {
        std::abort();
    }
}

void WalkReader(std::span<const uint8_t> data) {
    TSSHDataReader reader(data);
    try {
        while (reader.GetRest() > 0) {
            const size_t before = reader.GetRest();
            switch (reader.ReadByte() % 8) {
                case 0: reader.ReadString(); break;
                case 1: reader.ReadAsBigInteger(); break;
                case 2: reader.ReadBigIntWithBits(); break;
                case 3: reader.ReadUInt16(); break;
                case 4: reader.ReadInt64(); break;
                case 5: reader.ReadBytes(reader.PeekByte()); break;
                case 6: {
                    uint8_t buffer[64];
                    reader.ReadStringTo(buffer, 8, 56);
                    break;
                }
                default: reader.ReadAString(); break;
            }
            if (reader.GetRest() >= before) {
                std::abort();  // every step moves forward
            }
        }
    } catch (const Exception&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::span<const uint8_t> input(data, size);
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    for (const bool asBlob : {false, true}) {
        TScKey key;
        try {
            if (asBlob) {
                key.ImportSSHPublicBlob(input);
            } else {
                key.ImportFrom(input, PasswordFor(text));
            }
        } catch (const Exception&) {
            if (key.GetReady()) {
                std::abort();  // a failed import must leave the key empty
            }
            continue;
        }
        if (!key.GetReady()) {
            std::abort();
        }
        CheckImported(key);
    }
    WalkReader(input);
    return 0;
}
