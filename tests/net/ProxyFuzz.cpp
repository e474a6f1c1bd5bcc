// Fuzz target for the proxy handshakes' readers, which take bytes from peers the driver does
// not control: the CONNECT answer head, the SOCKS 4 and 5 replies of a proxy, and the SOCKS
// requests the server side reads. The first input byte picks the reader; the rest is what the
// peer sends. No input may crash, hang or trip a sanitizer; a reader either raises
// SocketException or consumes no more than the input and gives a result within its bounds.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "net/CRProxyHandshake.h"
#include "net/CRVio.h"

using namespace halvik;

namespace {

void Check(bool condition) {
    if (!condition) {
        std::abort();
    }
}

// The peer's bytes; reads past them fail as a closed connection would.
class TFuzzStream : public TProxyByteStream {
public:
    explicit TFuzzStream(std::span<const uint8_t> input) : FInput(input) {}
    void ReadExact(std::span<uint8_t> buffer) override {
        if (FInput.size() - FPos < buffer.size()) {
            throw SocketException("closed", -1);
        }
        std::copy_n(FInput.begin() + static_cast<ptrdiff_t>(FPos), buffer.size(), buffer.begin());
        FPos += buffer.size();
    }
    void Write(std::span<const uint8_t> buffer) override { FWritten += buffer.size(); }
    size_t Pos() const { return FPos; }
    size_t Written() const { return FWritten; }

private:
    std::span<const uint8_t> FInput;
    size_t FPos = 0;
    size_t FWritten = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    TFuzzStream stream(std::span(data + 1, size - 1));
    try {
        switch (data[0] % 5) {
            case 0: {
                const std::string head = ReadHttpConnectHead(stream);
                Check(head.size() + 4 <= 1023 && stream.Pos() == head.size() + 4);
                CheckHttpConnectHead(head);
                break;
            }
            case 1:
                ReadSocks4Reply(stream);
                Check(stream.Pos() == 8);
                break;
            case 2:
                ReadSocks5MethodReply(stream, (data[0] & 0x80) != 0);
                ReadSocks5AuthReply(stream);
                Check(stream.Pos() == 4);
                break;
            case 3:
                ReadSocks5ConnectReply(stream);
                Check(stream.Pos() >= 7 && stream.Pos() <= 262);
                break;
            default: {
                const TSocksRequest request = ReadSocksRequestFrom(stream);
                Check(request.Port >= 0 && request.Port <= 0xFFFF);
                Check(!request.Host.empty() && request.Host.size() <= 255);
                Check(stream.Written() <= 2);
                // The reply for what was asked never resolves and always fits.
                Check(BuildSocksReply(request.Version, request.Host, request.Port).size() <= 262);
                break;
            }
        }
    } catch (const SocketException&) {
    }
    return 0;
}
