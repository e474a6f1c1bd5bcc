// A raw TDS 5.0 drain client for the test server's benchmark table: logs in with a plain
// password, sends one language request and reads the answer packet by packet without decoding
// any row, so that the figure it prints is the server's speed and not a client's.
//
//   tds_drain HOST PORT USER PASSWORD PACKET_SIZE [QUERY] [REPEAT]
//
// QUERY defaults to "select * from bench_rows"; the row count is taken from the answer's final
// DONE token. Prints one line per run and the best run.

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace halvik {
namespace {

// Each packet starts with this header: byte 0 is the type, byte 1 the status, whose low bit marks
// the last packet of a message, and bytes 2 and 3 the big-endian length, which counts the header
// too.
constexpr size_t HeaderSize = 8;
// The last field written ends at byte 563, so bytes 564 to 567 stay zero; the capability token is
// appended after the record.
constexpr size_t LoginRecordSize = 568;
constexpr uint8_t PacketLogin = 0x02;
constexpr uint8_t PacketRequest = 0x0F;
constexpr uint8_t TokenLanguage = 0x21;
constexpr uint8_t TokenCapability = 0xE2;
constexpr uint8_t TokenLoginAck = 0xAD;

[[noreturn]] void Fail(const std::string& what) {
    std::fprintf(stderr, "tds_drain: %s\n", what.c_str());
    std::exit(1);
}

// One blocking connection that carries one exchange at a time: after a Send, ReadAnswer must run
// to the last packet before the next Send, or the next answer would begin with the rest of this
// one.
class TDrainConnection {
public:
    TDrainConnection(const char* host, const char* port) {
        addrinfo hints{};
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* found = nullptr;
        if (getaddrinfo(host, port, &hints, &found) != 0 || found == nullptr) {
            Fail(std::string("cannot resolve ") + host);
        }
        FSocket = socket(found->ai_family, found->ai_socktype, found->ai_protocol);
        const bool connected = FSocket >= 0 && connect(FSocket, found->ai_addr, found->ai_addrlen) == 0;
        freeaddrinfo(found);
        if (!connected) {
            Fail(std::string("cannot connect: ") + std::strerror(errno));
        }
        int one = 1;
        // Sends a short last packet at once instead of holding it until the server acknowledges
        // the one before, a wait that would count in the measured time.
        setsockopt(FSocket, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        int buffer = 4 << 20;
        setsockopt(FSocket, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof(buffer));
    }
    ~TDrainConnection() { close(FSocket); }
    TDrainConnection(const TDrainConnection&) = delete;
    TDrainConnection& operator=(const TDrainConnection&) = delete;

    // Sends payload as one message of packets of at most packetSize bytes.
    void Send(uint8_t type, const std::vector<uint8_t>& payload, size_t packetSize) {
        // The caller must pass more than 8, since the unsigned subtraction would wrap; Run passes
        // 512 or a size it has checked.
        const size_t room = packetSize - HeaderSize;
        size_t offset = 0;
        uint8_t number = 1;
        // The body runs at least once, so an empty payload still goes out as a lone header with
        // the last bit set. The login payload of 603 bytes in 512-byte packets gives chunks of 504
        // and 99, that is packets of 512 and 107 bytes.
        do {
            const size_t chunk = std::min(room, payload.size() - offset);
            const bool last = offset + chunk == payload.size();
            const size_t length = chunk + HeaderSize;
            // The length is big-endian, so 512 becomes 2, 0. The packet number is one byte and
            // wraps from 255 to 0 in a long message.
            std::vector<uint8_t> packet{type, static_cast<uint8_t>(last ? 1 : 0), static_cast<uint8_t>(length >> 8),
                                        static_cast<uint8_t>(length & 0xFF), 0, 0, number++, 0};
            packet.insert(packet.end(), payload.begin() + static_cast<ptrdiff_t>(offset),
                          payload.begin() + static_cast<ptrdiff_t>(offset + chunk));
            WriteAll(packet.data(), packet.size());
            offset += chunk;
        } while (offset < payload.size());
    }

    // Reads one whole answer. Keeps only what the caller asks for: the whole payload (login)
    // or its last bytes (a drain); returns the payload bytes and counts the packets.
    struct TAnswer {
        std::vector<uint8_t> Payload;   // all of it when keepAll, else the last 64 bytes
        // Payload bytes only, without the packet headers.
        uint64_t Bytes = 0;
        uint64_t Packets = 0;
    };

    TAnswer ReadAnswer(bool keepAll) {
        TAnswer answer;
        std::array<uint8_t, HeaderSize> header{};
        for (;;) {
            ReadExact(header.data(), header.size());
            const size_t length = (static_cast<size_t>(header[2]) << 8) | header[3];
            // Checked before the subtraction below, which would wrap to a huge body size.
            if (length < HeaderSize) {
                Fail("packet length below 8");
            }
            const size_t body = length - HeaderSize;
            // Grows to the largest body seen and never shrinks, so bytes past the current body are
            // left from earlier packets.
            if (FScratch.size() < body) {
                FScratch.resize(body);
            }
            ReadExact(FScratch.data(), body);
            answer.Bytes += body;
            ++answer.Packets;
            answer.Payload.insert(answer.Payload.end(), FScratch.begin(), FScratch.begin() + static_cast<ptrdiff_t>(body));
            // Trimming after each packet keeps memory small however long the answer is. The tail
            // spans packet borders: 64 kept bytes and a body of 3 make 67, and the oldest 3 go, so
            // a final token split between two packets is still whole.
            if (!keepAll && answer.Payload.size() > 64) {
                answer.Payload.erase(answer.Payload.begin(), answer.Payload.end() - 64);
            }
            if (header[1] & 0x01) {
                return answer;
            }
        }
    }

private:
    void WriteAll(const uint8_t* data, size_t size) {
        while (size > 0) {
            // send may take only part of the data, hence the loop; MSG_NOSIGNAL turns a closed
            // peer into an error return instead of a SIGPIPE that would end the process silently.
            const ssize_t n = send(FSocket, data, size, MSG_NOSIGNAL);
            if (n <= 0) {
                Fail("send failed");
            }
            data += n;
            size -= static_cast<size_t>(n);
        }
    }

    // Reads through a large buffer: one recv serves many packets.
    void ReadExact(uint8_t* out, size_t size) {
        while (size > 0) {
            // Refills only when every buffered byte has been used, so recv never overwrites unread
            // data. With 40 bytes left and 100 wanted, 40 are copied, recv runs, and the other 60
            // come from the new data.
            if (FStart == FEnd) {
                const ssize_t n = recv(FSocket, FBuffer.data(), FBuffer.size(), 0);
                if (n <= 0) {
                    Fail("connection closed by the server");
                }
                FStart = 0;
                FEnd = static_cast<size_t>(n);
            }
            const size_t take = std::min(size, FEnd - FStart);
            std::memcpy(out, FBuffer.data() + FStart, take);
            FStart += take;
            out += take;
            size -= take;
        }
    }

    int FSocket = -1;
    std::vector<uint8_t> FBuffer = std::vector<uint8_t>(1 << 20);
    // The unread bytes are FBuffer[FStart, FEnd). They outlive a call, since one recv may bring
    // the start of the next packet; equal values mean empty and force a recv.
    size_t FStart = 0;
    size_t FEnd = 0;
    std::vector<uint8_t> FScratch;
};

// Writes a fixed field of size bytes followed by one length byte, so it takes size + 1 bytes in
// all. Longer text is cut; shorter text leaves the record's zeros as padding. "drain" at offset 0
// fills bytes 0 to 4 and sets byte 30 to 5.
void PutName(std::vector<uint8_t>& record, size_t offset, const std::string& text, size_t size) {
    const size_t length = std::min(text.size(), size);
    std::memcpy(record.data() + offset, text.data(), length);
    record[offset + size] = static_cast<uint8_t>(length);
}

std::vector<uint8_t> LoginMessage(const std::string& user, const std::string& password, size_t packetSize) {
    // Zero-filled because the gaps between the fields below are never written. The offsets are
    // absolute: the first four names take 31 bytes each and end at 124, where the next block
    // starts.
    std::vector<uint8_t> record(LoginRecordSize, 0);
    PutName(record, 0, "drain", 30);
    PutName(record, 31, user, 30);
    PutName(record, 62, password, 30);
    PutName(record, 93, "1", 30);
    const uint8_t orders[] = {3, 1, 6, 10, 9, 1, 0, 0, 0};  // little-endian integers, ASCII, IEEE floats
    std::memcpy(record.data() + 124, orders, sizeof(orders));
    PutName(record, 140, "tds_drain", 30);
    const uint8_t tdsVersion[] = {5, 0, 0, 0};
    std::memcpy(record.data() + 458, tdsVersion, sizeof(tdsVersion));
    PutName(record, 462, "tds_drain", 10);
    PutName(record, 480, "us_english", 30);
    record[511] = 1;
    record[556] = 1;
    // The packet size travels as decimal text: 4096 puts four digits at 557 and a 4 in byte 563.
    // The largest size, 65535, has five digits and fits.
    PutName(record, 557, std::to_string(packetSize), 6);
    // The 32 after the token is its little-endian length: two groups, each a type byte, a count of
    // 14 and 14 mask bytes, make 2 * 16. Changing a group's size means changing this length as
    // well.
    const uint8_t capability[] = {TokenCapability, 32, 0, 1, 14, 0x00, 0x00, 0x60, 0x69, 0xB7, 0xFD, 0xFF, 0x8F,
                                  0x65, 0x81, 0xFF, 0xFF, 0xFF, 0xD6, 2, 14, 0, 0, 0, 0, 0, 0, 0x40, 0, 0x01,
                                  0x02, 0x40, 0, 0, 0};
    record.insert(record.end(), std::begin(capability), std::end(capability));
    return record;
}

// The LOGINACK status of a login answer (5 = accepted), walking tokens with a 2-byte length.
int LoginStatus(const std::vector<uint8_t>& payload) {
    size_t pos = 0;
    while (pos < payload.size()) {
        const uint8_t token = payload[pos++];
        // The DONE family has no length field, just 8 fixed bytes after the token.
        if (token == 0xFD || token == 0xFE || token == 0xFF) {
            pos += 8;
            continue;
        }
        if (pos + 2 > payload.size()) {
            break;
        }
        // Token lengths are little-endian, unlike the packet header's. The length leaves out its
        // own two bytes, so the step below adds them; a length running past the end ends the loop
        // and gives -1, which Run treats as a refusal.
        const size_t length = payload[pos] | (static_cast<size_t>(payload[pos + 1]) << 8);
        if (token == TokenLoginAck && pos + 2 < payload.size()) {
            return payload[pos + 2];
        }
        pos += 2 + length;
    }
    return -1;
}

int Run(int argc, char** argv) {
    if (argc < 6) {
        std::fprintf(stderr, "usage: tds_drain HOST PORT USER PASSWORD PACKET_SIZE [QUERY] [REPEAT]\n");
        return 2;
    }
    const size_t packetSize = std::strtoul(argv[5], nullptr, 10);
    // The upper bound is what the header's 16-bit length can hold. Text that is not a number
    // parses as 0 and is refused here too.
    if (packetSize < 512 || packetSize > 65535) {
        Fail("packet size must be 512..65535");
    }
    const std::string query = argc > 6 ? argv[6] : "select * from bench_rows";
    // atoi gives 0 for text that is not a number; max raises that and negative counts to one run.
    const int repeat = argc > 7 ? std::max(1, std::atoi(argv[7])) : 3;

    TDrainConnection connection(argv[1], argv[2]);
    // The login goes in 512-byte packets whatever size was asked for, because the login itself
    // carries that request.
    connection.Send(PacketLogin, LoginMessage(argv[3], argv[4], packetSize), 512);
    if (LoginStatus(connection.ReadAnswer(true).Payload) != 5) {
        Fail("login refused");
    }
    // The token, four length bytes filled in below, and a zero status byte, followed by the query
    // text.
    std::vector<uint8_t> request{TokenLanguage, 0, 0, 0, 0, 0};
    request.insert(request.end(), query.begin(), query.end());
    // The length counts the status byte as well as the text: the default query of 24 characters
    // gives 25.
    const uint32_t length = static_cast<uint32_t>(query.size() + 1);
    std::memcpy(request.data() + 1, &length, sizeof(length));  // little-endian hosts only

    double best = 0;
    for (int run = 0; run < repeat; ++run) {
        // The time covers sending the request, the server's work and reading the last packet.
        const auto started = std::chrono::steady_clock::now();
        connection.Send(PacketRequest, request, packetSize);
        const auto answer = connection.ReadAnswer(false);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        // A DONE token is 9 bytes: the token, 2 of status, 2 of transaction state and a 4-byte row
        // count. The size test comes first so that the index cannot wrap.
        if (answer.Payload.size() < 9 || answer.Payload[answer.Payload.size() - 9] != 0xFD) {
            Fail("the answer does not end with a DONE token");
        }
        int32_t rows = 0;
        // Copied rather than cast because the count may lie at an unaligned address; the byte
        // order is the host's, as for the request length.
        std::memcpy(&rows, answer.Payload.data() + answer.Payload.size() - 4, sizeof(rows));
        const double rate = rows / seconds;
        best = std::max(best, rate);
        std::printf("packet size %zu: %d rows, %.1f MB in %llu packets, %.3f s, %.0f rows/s, %.0f MB/s\n",
                    packetSize, rows, static_cast<double>(answer.Bytes) / 1e6,
                    static_cast<unsigned long long>(answer.Packets), seconds, rate,
                    static_cast<double>(answer.Bytes) / 1e6 / seconds);
    }
    std::printf("best: %.0f rows/s at packet size %zu\n", best, packetSize);
    return 0;
}

}  // namespace
}  // namespace halvik

int main(int argc, char** argv) {
    return halvik::Run(argc, argv);
}
