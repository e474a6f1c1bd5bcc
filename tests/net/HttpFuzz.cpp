// Fuzz target for the HTTP message readers, which take bytes from peers the driver does not
// control: the response reader (status line, headers, plain and chunked bodies) over an
// in-memory connection that splits the input where the fuzzer says, and the text helpers
// (ParseURL, ParseParams, TScVersion.Parse). No input may crash, hang or trip a sanitizer;
// what the reader accepts stays within its limits.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>

#include "net/CRWebHandler.h"
#include "net/ScHttp.h"

using namespace halvik;

namespace {

void Check(bool condition) {
    if (!condition) {
        std::abort();
    }
}

// The input as a peer: receives of at most `segment` bytes, then the end of the stream.
class TFuzzConnection : public TCRWebHandler {
public:
    TFuzzConnection(std::span<const uint8_t> input, size_t segment) : FInput(input), FSegment(segment) {}
    int32_t WriteData(std::span<const uint8_t> buffer) override { return static_cast<int32_t>(buffer.size()); }
    bool GetConnected() override { return !FClosed; }
    void RaiseReadError() override { throw Exception("closed"); }
    int32_t ReadNoWait(std::span<uint8_t> buffer) override {
        const size_t n = std::min({buffer.size(), FSegment, FInput.size() - FPos});
        std::memcpy(buffer.data(), FInput.data() + FPos, n);
        FPos += n;
        return static_cast<int32_t>(n);
    }
    void CloseConnection() override { FClosed = true; }

private:
    std::span<const uint8_t> FInput;
    size_t FSegment;
    size_t FPos = 0;
    bool FClosed = false;
};

void FuzzResponse(std::span<const uint8_t> input, size_t segment) {
    auto* connection = new TFuzzConnection(input, segment);
    {
        TScHttpWebResponse response(connection);
        try {
            response.RetrieveHeaders();
            Check(response.StatusCode() >= 100 && response.StatusCode() <= 599);
            Check(response.Headers().Count() <= THttpLimits::MaxHeadLines);
            uint8_t buffer[4096];
            int64_t total = 0;
            for (;;) {
                const int32_t n = response.Read(buffer, sizeof(buffer));
                if (n <= 0) {
                    break;
                }
                total += n;
                Check(total <= static_cast<int64_t>(input.size()));
            }
        } catch (const Exception&) {
        }
    }
    TCRWebHandler::Release(connection);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) {
        return 0;
    }
    const std::span<const uint8_t> input(data + 2, size - 2);
    const std::string text(reinterpret_cast<const char*>(data + 2), size - 2);
    switch (data[0] % 4) {
        case 0:
            FuzzResponse(input, 1 + data[1] % 64);
            break;
        case 1: {
            const TScUrlParts parts = TScHttpParser::ParseURL(text);
            Check(!parts.Path.empty());
            Check(parts.Protocol.size() + parts.Host.size() + parts.Path.size() <= text.size() + 3);
            break;
        }
        case 2:
            for (const auto& [name, value] : TScHttpParser::ParseParams(text)) {
                Check(!name.empty() && name.size() <= text.size() && value.size() <= text.size());
            }
            break;
        default: {
            TScVersion version;
            try {
                version.Parse(text);
                TScVersion again;
                again.Parse(version.AsString());
                Check(again.Major == version.Major && again.Minor == version.Minor && again.Build == version.Build &&
                      again.Revision == version.Revision);
            } catch (const EConvertError&) {
            }
            break;
        }
    }
    return 0;
}
