// Throughput of one direct-tcpip channel of the SSH-2 connection against a sink/source server
// (tests/security/tcp_echo_server.py --sink-source) behind sshd, for bench/ssh-speed.sh, which
// times the same transfers through OpenSSH's `ssh -W`.
//
//   ssh_channel_bench SSHD_PORT KEY_FILE TARGET_PORT up|down MIB
//
// Connects the tests' client (tests/security/SshTestClient.h) to 127.0.0.1:SSHD_PORT as root
// with the key file (curve25519-sha256, aes128-ctr, hmac-sha2-256-etm@openssh.com, the default
// 1 GiB re-key limit), opens a channel to 127.0.0.1:TARGET_PORT and moves MIB MiB: up sends "U"
// and the bytes, then EOF, and waits for the sink's count; down sends "D" and the count, then
// reads until the source closes. Exits 1 when the count is wrong. The caller times the whole
// process, connect included, as it times ssh.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/Exceptions.h"
#include "security/keys/ScKey.h"
#include "security/ssh/ScSSH2Channel.h"
#include "security/ssh/ScSSH2Connection.h"
#include "tests/security/SshTestClient.h"

using namespace halvik;

namespace {

std::vector<uint8_t> Count(uint64_t value) {
    std::vector<uint8_t> bytes(8);
    for (int i = 7; i >= 0; --i) {
        bytes[static_cast<size_t>(i)] = static_cast<uint8_t>(value);
        value >>= 8;
    }
    return bytes;
}

int Run(int sshdPort, const std::string& keyFile, int targetPort, bool up, uint64_t total) {
    test::TSshTestClient client(sshdPort, "curve25519-sha256", "ssh-ed25519", saAES128_ctr, hmacSHA2_256_etm);
    client.Parameters.User = "root";
    client.Parameters.Authentication = atPublicKey;
    client.Parameters.ClientKey = TScKey::Create();
    client.Parameters.ClientKey->ImportFromFile(keyFile);
    TSsh2Connection& connection = client.Connect();
    auto channel = connection.OpenDirectTcpipChannel("127.0.0.1", static_cast<uint32_t>(targetPort), "127.0.0.1",
                                                      40000, 30000);
    std::vector<uint8_t> buffer(1 << 20);
    uint64_t counted = 0;
    if (up) {
        const uint8_t command = 'U';
        channel->SendData({&command, 1});
        for (uint64_t sent = 0; sent < total; sent += buffer.size()) {
            channel->SendData(std::span(buffer).first(static_cast<size_t>(std::min<uint64_t>(buffer.size(), total - sent))));
        }
        channel->SendEof();
        std::vector<uint8_t> reply;
        while (reply.size() < 8) {
            const size_t n = channel->ReadData(buffer);
            if (n == 0 && !channel->WaitForData(1, 60000) && channel->GetDataLength() == 0) {
                break;
            }
            reply.insert(reply.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
        }
        for (size_t i = 0; i < reply.size() && i < 8; ++i) {
            counted = (counted << 8) | reply[i];
        }
    } else {
        std::vector<uint8_t> request = Count(total);
        request.insert(request.begin(), 'D');
        channel->SendData(request);
        for (;;) {
            const size_t n = channel->ReadData(buffer);
            counted += n;
            if (n == 0 && !channel->WaitForData(1, 60000) && channel->GetDataLength() == 0) {
                break;
            }
        }
    }
    channel.reset();
    connection.Disconnect("done");
    if (counted != total) {
        std::fprintf(stderr, "moved %llu of %llu bytes\n", static_cast<unsigned long long>(counted),
                     static_cast<unsigned long long>(total));
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 6) {
        std::fprintf(stderr, "usage: %s SSHD_PORT KEY_FILE TARGET_PORT up|down MIB\n", argv[0]);
        return 2;
    }
    try {
        return Run(std::atoi(argv[1]), argv[2], std::atoi(argv[3]), std::strcmp(argv[4], "up") == 0,
                   std::strtoull(argv[5], nullptr, 10) << 20);
    } catch (const Exception& error) {
        std::fprintf(stderr, "%s\n", error.Message().c_str());
        return 1;
    }
}
