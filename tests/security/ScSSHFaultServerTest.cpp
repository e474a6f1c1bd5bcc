// The SSH-2 connection against a scripted hostile server over a real loopback socket
// (ssh_fault_server.py, one process per fault): identification, first key exchange and a
// service request on the connecting thread, and a server-started re-exchange on the receive
// thread. Each fault ends the connect (or the connection) with its error within a second,
// after the connection's DISCONNECT; lines before the identification, odd comments and values
// that start with a zero byte connect. With aes128-cbc and a MAC over the plain packet, the
// server also watches when the client answers a flipped MAC bit, a corrupted packet_length or
// padding_length, or a spliced block: not before 256 KiB from the packet start or the
// server's close, and then with one error and one DISCONNECT (reason 5) for all.

#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <clocale>
#include <cstdlib>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "crypto/ScError.h"
#include "net/CRVioTcp.h"
#include "security/keys/ScKey.h"
#include "security/ssh/ScSSH2Channel.h"
#include "security/ssh/ScSSH2Connection.h"
#include "security/ssh/ScSSH2DataHandler.h"
#include "security/ssh/ScSSH2KeyExchange.h"
#include "security/ssh/ScSSHData.h"
#include "security/ssh/ScSSHUtils.h"
#include "tests/security/SshPythonServer.h"
#include "tests/security/SshTestClient.h"
#include "tests/security/SshdPeer.h"
#include "tests/support/TestPaths.h"

extern char** environ;

namespace halvik {
namespace {

// ssh_fault_server.py --fault name, started by the fixture and stopped by its process id. It
// prints its port, then, after its one connection, a line "RESULT key=value ...".
class TFaultServer {
public:
    // The fixture has checked that /usr/bin/python3 has python3-cryptography.
    explicit TFaultServer(const std::string& fault) {
        int out[2];
        if (::pipe(out) != 0) {
            FSkipReason = "no pipe";
            return;
        }
        std::vector<std::string> args = test::TSshdPeer::EndingWithTest(
            {"/usr/bin/python3", test::SourceDir() + "/tests/security/ssh_fault_server.py", "--fault", fault});
        std::vector<char*> argv;
        for (std::string& arg : args) {
            argv.push_back(arg.data());
        }
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        const int spawned = posix_spawn(&FPid, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        FOutput = out[0];
        if (spawned != 0) {
            FPid = -1;
            FSkipReason = "python3 could not be started";
            return;
        }
        const std::string line = ReadLine(10000);
        FPort = line.empty() ? 0 : std::atoi(line.c_str());
        if (FPort <= 0) {
            FSkipReason = "the fault server did not start";
        }
    }
    ~TFaultServer() {
        if (FPid > 0) {
            test::TSshdPeer::StopProcess(FPid);
        }
        if (FOutput >= 0) {
            ::close(FOutput);
        }
    }
    TFaultServer(const TFaultServer&) = delete;
    TFaultServer& operator=(const TFaultServer&) = delete;

    bool Available() const { return FSkipReason.empty(); }
    const std::string& SkipReason() const { return FSkipReason; }
    int Port() const { return FPort; }

    // The server's RESULT line as keys and values (empty when none came within 10 seconds).
    std::map<std::string, std::string> Result() {
        std::map<std::string, std::string> values;
        const std::string line = ReadLine(10000);
        if (line.rfind("RESULT", 0) != 0) {
            return values;
        }
        std::istringstream words(line.substr(6));
        std::string word;
        while (words >> word) {
            const size_t equals = word.find('=');
            if (equals != std::string::npos) {
                values[word.substr(0, equals)] = word.substr(equals + 1);
            }
        }
        return values;
    }

private:
    std::string ReadLine(int timeoutMs) { return test::ReadPipeLine(FOutput, timeoutMs); }

    pid_t FPid = -1;
    int FOutput = -1;
    int FPort = 0;
    std::string FSkipReason;
};

struct TFaultRow {
    const char* Fault;
    TScErrorCode Code;  // seSuccess: connects, and the service request is answered
    TScSymmetricAlgorithm Cipher = saAES128_ctr;
    TScHMACAlgorithm Mac = hmacSHA2_256;
    const char* Kex = "curve25519-sha256";
    const char* HostKey = "ssh-ed25519";
    bool ServerRekeys = false;   // a server-started re-exchange follows the service accept
    bool Authenticates = false;  // the connection's service request and authentication run
};

struct TOutcome {
    TScErrorCode Code = seSuccess;
    std::string Message;
    std::chrono::steady_clock::duration Elapsed{};
    std::map<std::string, std::string> Server;
};

// One connect to the fault server of row: identification, first exchange, service request;
// then the server's re-exchange when the row has one.
TOutcome RunAgainst(const TFaultRow& row) {
    TOutcome outcome;
    TFaultServer server(row.Fault);
    if (!server.Available()) {
        outcome.Code = seInternalError;
        outcome.Message = server.SkipReason();
        return outcome;
    }
    const auto started = std::chrono::steady_clock::now();
    {
        test::TSshTestClient client(server.Port(), row.Kex, row.HostKey, row.Cipher, row.Mac);
        // An error on the receive thread (the server's re-exchange) arrives as an event.
        auto failure = std::make_shared<std::promise<EScError>>();
        client.Parameters.OnConnectionError = [failure](const Exception& error) {
            const auto* scError = dynamic_cast<const EScError*>(&error);
            failure->set_value(scError != nullptr ? scError->Clone() : EScError(error.Message()));
        };
        try {
            TSsh2Connection& connection = client.Open();
            if (row.Authenticates) {
                connection.RequestUserAuthService();
                connection.Authenticate();
                EXPECT_EQ(connection.ServerSignatureAlgorithms(), "rsa-sha2-512");
            } else {
                connection.SendPayload(test::ServiceRequest());
                std::vector<uint8_t> answer = connection.ReceivePacket();
                if (answer.empty() || answer[0] != 6) {
                    throw EScError(
                        "no SERVICE_ACCEPT: message " + std::to_string(answer.empty() ? -1 : answer[0]),
                        seInternalError);
                }
                if (row.ServerRekeys) {
                    connection.StartReceiving();
                    std::future<EScError> result = failure->get_future();
                    if (result.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
                        throw EScError("the server's re-exchange did not end the connection",
                                       seInternalError);
                    }
                    EXPECT_FALSE(connection.IsConnected());
                    throw result.get();
                }
            }
        } catch (const EScError& error) {
            outcome.Code = error.ErrorCode();
            outcome.Message = error.Message();
        }
        outcome.Elapsed = std::chrono::steady_clock::now() - started;
    }
    outcome.Server = server.Result();
    return outcome;
}

std::string Value(const std::map<std::string, std::string>& values, const std::string& key) {
    const auto found = values.find(key);
    return found == values.end() ? std::string() : found->second;
}

std::string Describe(const std::map<std::string, std::string>& values) {
    std::string text;
    for (const auto& [key, value] : values) {
        text += key + "=" + value + " ";
    }
    return text;
}

void Check(const TFaultRow& row) {
    SCOPED_TRACE(row.Fault);
    const TOutcome outcome = RunAgainst(row);
    EXPECT_EQ(outcome.Code, row.Code) << outcome.Message << " / server: " << Describe(outcome.Server);
    if (row.Code == seSuccess) {
        EXPECT_EQ(outcome.Server.count("service"), 1u) << Describe(outcome.Server);
    } else {
        EXPECT_LT(outcome.Elapsed, std::chrono::seconds(1));
        // A framing or MAC error, and any error on the receive thread, is answered with the
        // connection's DISCONNECT: reason 5 for a MAC error, else 2, with the error's text.
        // (A refused identification or key exchange during connect just closes.)
        const bool framing = row.Code == seInvalidPacketSize || row.Code == seInvalidPaddingSize ||
                             row.Code == seHashVerificationNotCorrespond;
        if (outcome.Server.count("answer") != 0 && (framing || row.ServerRekeys)) {
            EXPECT_EQ(Value(outcome.Server, "answer"), "disconnect") << Describe(outcome.Server);
            const uint32_t reason =
                row.Code == seHashVerificationNotCorrespond ? DisconnectMacError : DisconnectProtocolError;
            EXPECT_EQ(Value(outcome.Server, "reason"), std::to_string(reason)) << Describe(outcome.Server);
            std::string text = outcome.Message;
            std::replace(text.begin(), text.end(), ' ', '_');
            EXPECT_EQ(Value(outcome.Server, "text"), text);
        }
    }
}

class SshFaultServer : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        FPeerMissing = ::access("/usr/bin/python3", X_OK) != 0 ||
                       std::system("/usr/bin/python3 -c 'import cryptography' >/dev/null 2>&1") != 0;
    }
    void SetUp() override {
        if (FPeerMissing) {
            GTEST_SKIP() << "python3-cryptography is not installed";
        }
    }

    static bool FPeerMissing;
};

bool SshFaultServer::FPeerMissing = false;

TEST_F(SshFaultServer, BrokenPackets) {
    const TFaultRow rows[] = {
        // Before any keys: the server's first packet.
        {"length_0_plain", seInvalidPacketSize},
        {"length_133121_plain", seInvalidPacketSize},
        {"length_off_block_plain", seInvalidPacketSize},
        {"padding_3_plain", seInvalidPaddingSize},
        {"padding_ge_length_plain", seInvalidPaddingSize},
        // Under keys: the answer to the service request.
        {"length_0_etm", seInvalidPacketSize, saAES128_ctr, hmacSHA2_256_etm},
        {"length_133121_etm", seInvalidPacketSize, saAES128_ctr, hmacSHA2_256_etm},
        {"length_off_block_etm", seInvalidPacketSize, saAES128_ctr, hmacSHA2_256_etm},
        {"padding_3", seInvalidPaddingSize},
        {"padding_ge_length_etm", seInvalidPaddingSize, saAES128_ctr, hmacSHA2_256_etm},
        {"mac_bit", seHashVerificationNotCorrespond},
        {"ciphertext_bit_etm", seHashVerificationNotCorrespond, saAES128_ctr, hmacSHA2_256_etm},
    };
    for (const TFaultRow& row : rows) {
        Check(row);
    }
}

// Lines before the identification, non-ASCII bytes in one and in the server's comment, and
// a line split across reads connect (the comment's exact bytes enter the exchange hash), in
// a UTF-8 and in the C locale; versions 1.99 and 1.5.
TEST_F(SshFaultServer, IdentificationLines) {
    const TFaultRow rows[] = {
        {"lines_before", seSuccess},      {"utf8_line_before", seSuccess},
        {"non_ascii_comment", seSuccess}, {"split_identification", seSuccess},
        {"version_1_99", seSuccess},      {"version_1_5", seNotCompatibleServerVersion},
    };
    const std::string previous = std::setlocale(LC_ALL, nullptr);
    for (const char* locale : {"C.UTF-8", "C"}) {
        SCOPED_TRACE(locale);
        std::setlocale(LC_ALL, locale);
        for (const TFaultRow& row : rows) {
            Check(row);
        }
    }
    std::setlocale(LC_ALL, previous.c_str());
}

// The identification and the first packet one byte per segment, and an IGNORE of the
// largest packet_length before the server's KEXINIT: each connects.
TEST_F(SshFaultServer, DripFeedAndTheLargestPacket) {
    for (const char* fault : {"drip_feed", "ignore_max_length"}) {
        Check({fault, seSuccess});
    }
}

TEST_F(SshFaultServer, KeyExchangeMessages) {
    constexpr const char* group14 = "diffie-hellman-group14-sha256";
    constexpr const char* gex = "diffie-hellman-group-exchange-sha256";
    const TFaultRow rows[] = {
        {"first_kex_packet_follows", seInvalidMessage},
        {"trailing_kexinit", seInvalidMessage},
        {"trailing_reply", seInvalidMessage},
        {"trailing_signature", seInvalidMessage},
        {"f_0", seServerF_OutOfRange, saAES128_ctr, hmacSHA2_256, group14},
        {"f_1", seServerF_OutOfRange, saAES128_ctr, hmacSHA2_256, group14},
        {"f_p_minus_1", seServerF_OutOfRange, saAES128_ctr, hmacSHA2_256, group14},
        {"f_p", seServerF_OutOfRange, saAES128_ctr, hmacSHA2_256, group14},
        {"gex_512", seInvalidMessage, saAES128_ctr, hmacSHA2_256, gex},
        {"gex_2048", seSuccess, saAES128_ctr, hmacSHA2_256, gex},
        {"x25519_zero", seIllegalKeyShareParameters},
        {"p256_off_curve", seIllegalKeyShareParameters, saAES128_ctr, hmacSHA2_256, "ecdh-sha2-nistp256"},
    };
    for (const TFaultRow& row : rows) {
        Check(row);
    }
}

TEST_F(SshFaultServer, HostKeys) {
    const TFaultRow rows[] = {
        {"host_key_wrong_type", seVerifyHostKeyFailed},
        {"rsa_1023", seHostKeyNotVerifed, saAES128_ctr, hmacSHA2_256, "curve25519-sha256", "rsa-sha2-256"},
        // e of 2^20 bits, above n: about the largest e whose reply fits a packet.
        {"rsa_huge_e", seBrokenKey, saAES128_ctr, hmacSHA2_256, "curve25519-sha256", "rsa-sha2-256"},
        // A 1 MiB e does not fit a packet: refused by its length before anything is buffered.
        {"rsa_1mib_e", seInvalidPacketSize, saAES128_ctr, hmacSHA2_256, "curve25519-sha256", "rsa-sha2-256"},
        {"dss_20000", seBrokenKey, saAES128_ctr, hmacSHA2_256, "curve25519-sha256", "ssh-dss"},
        {"rekey_changed_key", seHostKeyNotVerifed, saAES128_ctr, hmacSHA2_256, "curve25519-sha256",
         "ssh-ed25519", true},
        // OpenSSH's client pads a short RSA signature back to the modulus length.
        {"rsa_stripped_zero", seSuccess, saAES128_ctr, hmacSHA2_256, "curve25519-sha256", "rsa-sha2-256"},
    };
    for (const TFaultRow& row : rows) {
        Check(row);
    }
}

// An EXT_INFO right before USERAUTH_SUCCESS is read like one after the first NEWKEYS (its
// server-sig-algs is kept), and authentication succeeds: it is no unexpected message.
TEST_F(SshFaultServer, ExtInfoBeforeAuthenticationSuccess) {
    const TFaultRow rows[] = {
        {"ext_info_before_success", seSuccess, saAES128_ctr, hmacSHA2_256, "curve25519-sha256", "ssh-ed25519",
         false, true},
    };
    for (const TFaultRow& row : rows) {
        Check(row);
    }
}

// A server without server-sig-algs that refuses every key: an RSA key is offered as ssh-rsa,
// then rsa-sha2-256, then rsa-sha2-512, and authentication fails naming what the server offers.
TEST_F(SshFaultServer, RefusedRsaKeyTriesEachSignatureName) {
    TFaultServer server("refuse_rsa_key");
    ASSERT_TRUE(server.Available()) << server.SkipReason();
    EXPECT_EQ(test::ConnectWithRefusedRsaKey(server.Port(), "curve25519-sha256"),
              std::to_string(seAuthenticationFailed) + ": Authentication failed \r\npublickey");
    EXPECT_EQ(Value(server.Result(), "offered"), "ssh-rsa,rsa-sha2-256,rsa-sha2-512");
}

// A server that lets the client in on "none", confirms its direct-tcpip channel and then
// misbehaves. Each fault gives a clear error or refusal within a second, never a hang: data
// beyond the granted window and an adjust past 2^32 - 1 end the connection (DISCONNECT reason
// 2, OnConnectionError), a maximum packet of 0 refuses the open (and closes the server's
// channel), requests only a server serves are answered with FAILURE and opens with
// OPEN_FAILURE (reason 3 for an unknown type), a DISCONNECT mid-transfer leaves the data that
// came before it readable, so does an EOF (data after it is dropped), and what the receive
// thread answers while a re-exchange runs goes out after the client's NEWKEYS, in order.
TEST_F(SshFaultServer, ChannelFaults) {
    struct TRow {
        const char* Fault;
        TScErrorCode OpenError;       // seSuccess: the channel opens
        const char* ConnectionError;  // part of the error that ends the connection, or null
        const char* ServerKey;        // what the server recorded
        const char* ServerValue;
        bool StartExchange = false;  // the client starts a re-exchange once the channel is open
    };
    const TRow rows[] = {
        {"chan_window_overrun", seSuccess, "beyond the window", "reason", "2"},
        {"chan_adjust_overflow", seSuccess, "window adjust beyond", "reason", "2"},
        {"chan_max_packet_0", seOpenChannelError, nullptr, "client", "message-97"},
        {"chan_requests", seSuccess, nullptr, "answers",
         "100,100,100,100,100,100,100,99,82,82,92:7:1,92:8:1,92:9:1,92:10:3"},
        {"chan_disconnect_mid", seSuccess, nullptr, "client", "disconnected"},
        // Data after the server's EOF is dropped; what came before stays readable.
        {"chan_data_after_eof", seSuccess, nullptr, "client", "message-97"},
        // The answers the receive thread gives during the exchange follow the NEWKEYS in order.
        {"chan_during_rekey", seSuccess, nullptr, "after_newkeys", "82,100,97", true},
    };
    for (const TRow& row : rows) {
        SCOPED_TRACE(row.Fault);
        TFaultServer server(row.Fault);
        ASSERT_TRUE(server.Available()) << server.SkipReason();
        {
            test::TSshTestClient client(server.Port(), "curve25519-sha256", "ssh-ed25519");
            client.Parameters.User = "halvik";
            auto failure = std::make_shared<std::promise<std::string>>();
            client.Parameters.OnConnectionError = [failure](const Exception& error) {
                failure->set_value(error.Message());
            };
            TSsh2Connection& connection = client.Connect();
            std::unique_ptr<TSsh2Channel> channel;
            try {
                channel = connection.OpenDirectTcpipChannel("127.0.0.1", 1, "127.0.0.1", 2, 5000);
                EXPECT_EQ(row.OpenError, seSuccess);
                if (row.StartExchange) {
                    connection.StartKeyExchange();
                }
            } catch (const EScError& error) {
                EXPECT_EQ(error.ErrorCode(), row.OpenError) << error.Message();
            }
            std::future<std::string> ended = failure->get_future();
            if (row.ConnectionError != nullptr) {
                ASSERT_EQ(ended.wait_for(std::chrono::seconds(1)), std::future_status::ready);
                EXPECT_NE(ended.get().find(row.ConnectionError), std::string::npos);
                EXPECT_FALSE(connection.IsConnected());
                // The channel's reader and writer are woken, not left waiting.
                EXPECT_FALSE(channel->WaitForData(channel->GetDataLength() + 1, 1000));
                EXPECT_THROW(channel->SendData(std::vector<uint8_t>(10)), EScError);
            } else if (std::string_view(row.Fault) == "chan_disconnect_mid" ||
                       std::string_view(row.Fault) == "chan_data_after_eof") {
                std::vector<uint8_t> buffer(2000);
                std::string received;
                const auto take = [&] {
                    const size_t n = channel->ReadData(buffer);
                    received.append(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
                };
                while (channel->WaitForData(1, 1000)) {
                    take();
                }
                // The end of input comes first; the rest of what the server sent has been
                // handled once the channel is closed.
                for (int i = 0; i < 500 && !channel->IsClosed(); ++i) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                }
                EXPECT_TRUE(channel->IsClosed());
                take();
                if (std::string_view(row.Fault) == "chan_disconnect_mid") {
                    EXPECT_EQ(received, std::string(1000, '\0'));
                    EXPECT_FALSE(connection.IsConnected());
                } else {
                    EXPECT_EQ(received.size(), 1000u);
                    EXPECT_EQ(received.find_first_not_of('b'), std::string::npos);
                    EXPECT_TRUE(connection.IsConnected());
                }
                EXPECT_NE(ended.wait_for(std::chrono::milliseconds(200)), std::future_status::ready);
            } else {
                // Give the server time to take the answers, and stay up meanwhile.
                std::this_thread::sleep_for(std::chrono::milliseconds(500));
                EXPECT_TRUE(connection.IsConnected());
            }
        }
        const auto result = server.Result();
        EXPECT_EQ(Value(result, row.ServerKey), row.ServerValue) << Describe(result);
    }
}

// The server re-draws its ephemeral key until K (DH: at p's byte length; ECDH: the
// x-coordinate; X25519: the raw result) starts with 00 or has its top bit set, and re-signs
// until an ECDSA r or s starts with 00: a fault here fails one connect in 256.
TEST_F(SshFaultServer, ValuesWithLeadingZeroOrTopBit) {
    const TFaultRow rows[] = {
        {"dh_k_zero", seSuccess, saAES128_ctr, hmacSHA2_256, "diffie-hellman-group1-sha1"},
        {"dh_k_top", seSuccess, saAES128_ctr, hmacSHA2_256, "diffie-hellman-group1-sha1"},
        {"gex_k_zero", seSuccess, saAES128_ctr, hmacSHA2_256, "diffie-hellman-group-exchange-sha1"},
        {"ecdh_x_zero", seSuccess, saAES128_ctr, hmacSHA2_256, "ecdh-sha2-nistp256"},
        {"ecdh_x_top", seSuccess, saAES128_ctr, hmacSHA2_256, "ecdh-sha2-nistp256"},
        {"x25519_k_zero", seSuccess},
        {"x25519_k_top", seSuccess},
        {"ecdsa_rs_zero", seSuccess, saAES128_ctr, hmacSHA2_256, "curve25519-sha256", "ecdsa-sha2-nistp256"},
    };
    for (const TFaultRow& row : rows) {
        Check(row);
    }
}

// aes128-cbc with hmac-sha2-256 (MAC over the plain packet): a flipped MAC bit, a corrupted
// packet_length, a corrupted padding_length and a spliced first block whose packet_length
// lands in range are each answered only once 256 KiB from the packet start have arrived (the
// server sends one byte less, waits half a second, then the last one) or the server closes,
// and each with the same error and the same DISCONNECT: the byte count up to the answer
// tells a man in the middle nothing of the decrypted first block.
TEST_F(SshFaultServer, CbcAnswersEveryFaultAfter256KiB) {
    std::optional<TOutcome> first;
    for (const char* fault : {"cbc_mac_bit", "cbc_mac_bit_close", "cbc_length", "cbc_length_close",
                              "cbc_padding", "cbc_spliced"}) {
        SCOPED_TRACE(fault);
        const TOutcome outcome =
            RunAgainst({fault, seHashVerificationNotCorrespond, saAES128_cbc, hmacSHA2_256});
        const auto& server = outcome.Server;
        EXPECT_EQ(outcome.Code, seHashVerificationNotCorrespond) << outcome.Message;
        // Nothing came back while the client still had to wait.
        EXPECT_EQ(Value(server, "quiet"), "1") << Describe(server);
        EXPECT_EQ(Value(server, "answer"), "disconnect") << Describe(server);
        EXPECT_EQ(Value(server, "reason"), std::to_string(DisconnectMacError));
        // The answer follows the byte that completes the 256 KiB, or the close.
        const std::string answerMs = Value(server, "answer_ms");
        ASSERT_FALSE(answerMs.empty()) << Describe(server);
        EXPECT_LT(std::atoi(answerMs.c_str()), 1000);
        if (!first) {
            first = outcome;
            continue;
        }
        EXPECT_EQ(outcome.Message, first->Message);
        EXPECT_EQ(Value(server, "text"), Value(first->Server, "text"));
    }
}

}  // namespace
}  // namespace halvik
