// libFuzzer target: CMS messages. The input is taken off its armour (the three readers
// compared) and decoded as signed data (verified with each certificate it carries, its
// attributes read, encoded again) and as enveloped data (each key-transport recipient
// decrypted with one fixed RSA key, every recipient written back). Whatever the input,
// each call answers or raises an EScError.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <span>
#include <sstream>
#include <string>

#include "base/Exceptions.h"
#include "crypto/ScRNG.h"
#include "security/cms/ScCMSArmour.h"
#include "security/cms/ScCMSEnvelopedData.h"
#include "security/cms/ScCMSSignedData.h"

using namespace halvik;

namespace {

template <class F>
void Guard(F&& call) {
    try {
        call();
    } catch (const EScError&) {
    } catch (const Exception&) {
        std::abort();  // every failure of these paths is an EScError
    }
}

// A repeatable generator, so that the fixed key is the same in every run.
class TFixedRandom final : public IScRandom {
public:
    void Seed(std::span<const uint8_t>) override {}
    void Random(std::span<uint8_t> buffer) override {
        for (uint8_t& b : buffer) {
            b = static_cast<uint8_t>((FState = FState * 6364136223846793005ull + 1442695040888963407ull) >> 56);
        }
    }

private:
    uint64_t FState = 1;
};

const TScKey& FixedKey() {
    static const std::shared_ptr<TScKey> key = [] {
        TFixedRandom random;
        auto generated = TScKey::Create();
        generated->Generate(aaRSA, 1024, &random);
        return generated;
    }();
    return *key;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::span<const uint8_t> input(data, size);
    std::vector<uint8_t> der(input.begin(), input.end());
    bool armoured = false;
    Guard([&] {
        const TScCMSDecodedText text = CMSDecodeText(input);
        der = text.Der;
        armoured = text.Kind != ceDER;
    });
    const auto same = [](uint8_t a, char b) { return a == static_cast<uint8_t>(b); };
    Guard([&] {
        // The in-place reader gives what the byte-array reader takes off, and refuses what
        // it refuses; read from the start, then from a position and back.
        std::istringstream in(std::string(input.begin(), input.end()));
        TScCMSArmourReader reader(in);
        if (reader.Kind() == ceDER) {
            return;
        }
        std::istream& stream = reader.Stream();
        const std::string read{std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>()};
        if (!armoured || read.size() != der.size() || !std::equal(der.begin(), der.end(), read.begin(), same)) {
            std::abort();
        }
        const size_t position = der.empty() ? 0 : input[0] % der.size();
        stream.clear();
        stream.seekg(static_cast<std::streamoff>(position));
        if (static_cast<size_t>(stream.tellg()) != position ||
            (position < der.size() && stream.get() != der[position])) {
            std::abort();
        }
    });
    Guard([&] {
        // The stream reader takes off what the byte-array reader takes off.
        std::istringstream in(std::string(input.begin(), input.end()));
        std::ostringstream out;
        if (CMSDecodeTextStream(in, out) != ceDER) {
            const std::string streamed = out.str();
            if (streamed.size() != der.size() || !std::equal(der.begin(), der.end(), streamed.begin(), same)) {
                std::abort();
            }
        }
    });
    Guard([&] {
        TScCMSSignedData message;
        message.Decode(der);
        for (const auto& certificate : message.GetCertificates()) {
            Guard([&] { message.Verify(*certificate); });
        }
        for (const auto& signature : message.GetSignatures()) {
            Guard([&] { signature.GetSignedAttributes(); });
            Guard([&] { signature.GetUnsignedAttributes(); });
        }
        Guard([&] { message.Encode(); });
    });
    Guard([&] {
        TScCMSEnvelopedData message;
        message.Decode(der);
        for (const auto& recipient : message.GetRecipients()) {
            Guard([&] { message.DecryptFor(recipient, FixedKey()); });
            Guard([&] { recipient.Encode(); });  // every kind is written back
        }
    });
    return 0;
}
