// The SSH-2 key exchanger against the test server of SshKexTestServer: every method and
// host-key kind, re-exchanges both ways, strict key exchange, the faults a hostile server
// can send, and the key derivation against NIST's SSH KDF vectors.

#include "security/ssh/ScSSH2KeyExchange.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "crypto/ScAlgorithmSupport.h"
#include "crypto/ScError.h"
#include "crypto/bigint/DHPrimes.h"
#include "security/ssh/ScSSHData.h"
#include "tests/security/SshKexTestServer.h"
#include "tests/support/TestPaths.h"
#include "tests/support/VectorFile.h"

namespace halvik {
namespace {

using test::TForcedF;
using test::TInjectAt;
using test::TSshKexServerScript;
using test::TSshKexTestServer;

std::string SSHFile(const std::string& name) { return test::SourceDir() + "/tests/data/ssh/" + name; }

// The host keys of the fixtures (made by ssh-keygen), read once.
std::shared_ptr<TScKey> HostKey(const std::string& name) {
    // Lives for the whole test process, so the keys are shared between tests. A test must treat a
    // key it gets here as read-only, or it would change what later tests load.
    static std::map<std::string, std::shared_ptr<TScKey>> keys;
    // operator[] puts a null pointer in the map for a new name, and the reference writes straight
    // into that slot. The null check below therefore runs the file import on the first request for
    // a name, and later requests reuse the object.
    auto& key = keys[name];
    if (!key) {
        key = TScKey::Create();
        key->ImportFromFile(SSHFile(name));
    }
    return key;
}

// The result of an exchange as a value, so that a table row can name the code it expects. The
// defaults mean success, which is why the helpers return {} for an exchange that finished.
struct TOutcome {
    TScErrorCode Code = seSuccess;
    std::string Message;
};

// Runs a connection's first exchange in one go through Run. EScError becomes an outcome; another
// kind of exception passes through and fails the test.
TOutcome RunFirst(TSshKexTestServer& server) {
    try {
        TKeyExchanger exchanger(server);
        exchanger.Run();
        // Checked here because the outcome carries no status: a Run that returned early without an
        // error would otherwise look like success to the caller.
        EXPECT_EQ(exchanger.GetStatus(), sFINISHED);
        return {};
    } catch (const EScError& error) {
        return {error.ErrorCode(), error.Message()};
    }
}

// Feeds the queued server packets to a re-exchange until it finishes or fails.
TOutcome Drive(TSshKexTestServer& server, TKeyExchanger& exchanger) {
    try {
        // A re-exchange is fed packet by packet instead of through Run. What the client sends in
        // answer to one packet makes the server queue the next, so the loop needs the first packet
        // to be queued already, by the client's Start or by ServerStartExchange.
        while (exchanger.GetStatus() != sFINISHED) {
            exchanger.ProcessMessage(server.PopPacket());
        }
        return {};
    } catch (const EScError& error) {
        return {error.ErrorCode(), error.Message()};
    }
}

// Cuts the key exchange method list out of a raw KEXINIT payload, so a test can look at the names
// really sent, with markers, and not at the parameters.
std::vector<std::string> KexList(const std::vector<uint8_t>& kexInit) {
    TSSHDataReader reader(kexInit);
    // The message type byte, then the 16-byte random cookie, come before the first name list in a
    // KEXINIT.
    reader.ReadByte();
    reader.ReadBytesRef(16);
    const std::string list = reader.ReadAString();
    std::vector<std::string> names;
    size_t start = 0;
    // The bound is <= so that a last empty piece is kept: "a," gives "a" and "", and an empty list
    // gives one empty name. For "a,b" the starts are 0 and 2, then 4, which is past the size of 3
    // and ends the loop.
    while (start <= list.size()) {
        size_t end = list.find(',', start);
        end = end == std::string::npos ? list.size() : end;
        names.push_back(list.substr(start, end - start));
        start = end + 1;
    }
    return names;
}

// --- negotiation ---------------------------------------------------------------------------

TEST(SshKexNegotiation, ClientOrderCaseAndUntrimmedNames) {
    // Calls the static negotiation directly, without a server, since the rules for matching two
    // lists need no packets.
    struct TRow {
        const char* Client;
        const char* Server;
        const char* Expected;  // null: no match
    };
    const TRow rows[] = {
        {"aes256-ctr,aes128-ctr", "aes128-ctr,aes256-ctr", "aes256-ctr"},  // the client's order
        {"AES128-CTR", "aes128-ctr", "AES128-CTR"},                        // letter case
        {"aes128-ctr", "aes256-ctr, aes128-ctr", nullptr},                 // a blank spoils a name
        {",,aes128-ctr,", "aes128-ctr", "aes128-ctr"},                     // empty pieces dropped
        {"aes128-ctr", "", nullptr},
    };
    for (const TRow& row : rows) {
        SCOPED_TRACE(std::string(row.Client) + " / " + row.Server);
        if (row.Expected != nullptr) {
            // The comparison is exact, so the letter case row also shows which spelling comes
            // back: the client's "AES128-CTR", not the server's "aes128-ctr".
            EXPECT_EQ(TKeyExchanger::NegotiateAlgorithm(row.Client, row.Server, seVerifyEncAlgFailed), row.Expected);
        } else {
            EXPECT_THROW(TKeyExchanger::NegotiateAlgorithm(row.Client, row.Server, seVerifyEncAlgFailed), EScError);
        }
    }
}

// The two sides share no method, and the error has to show both lists so that a user can see what
// to enable.
TEST(SshKexNegotiation, NoCommonMethodNamesBothLists) {
    TSshKexTestServer server(HostKey("ed25519256.key"), {.KexAlgorithms = "diffie-hellman-group1-sha1"});
    // Set after the server is built, which is early enough: the client puts its list together when
    // the exchange runs.
    server.GetParameters().KexAlgorithms = "curve25519-sha256,ecdh-sha2-nistp256";
    const TOutcome outcome = RunFirst(server);
    EXPECT_EQ(outcome.Code, seInvalidKeyExchangeAlgorithm);
    // The list the client sent carries the markers; the message names the parameters' list.
    EXPECT_NE(outcome.Message.find(" (curve25519-sha256,ecdh-sha2-nistp256 <-> diffie-hellman-group1-sha1)"),
              std::string::npos)
        << outcome.Message;
}

// A list that is empty or has no match must stop the exchange with the code of its own category,
// so that the caller can tell which setting is at fault. Rows change the client's side, the
// server's script or both.
TEST(SshKexNegotiation, EmptyListsAndCompression) {
    struct TRow {
        const char* Name;
        // Runs on a server that is already built. A change to its script therefore reaches the
        // wire only through a newly queued KEXINIT.
        std::function<void(TSshKexTestServer&)> Change;
        TScErrorCode Code;
    };
    const TRow rows[] = {
        {"no kex", [](TSshKexTestServer& s) { s.GetParameters().KexAlgorithms.clear(); }, seVerifyKeyExAlgFailed},
        {"no host key", [](TSshKexTestServer& s) { s.GetParameters().HostKeyAlgorithms.clear(); }, seVerifyHostKeyFailed},
        {"no cipher", [](TSshKexTestServer& s) { s.SetClientCiphers(""); }, seVerifyEncAlgFailed},
        {"no mac", [](TSshKexTestServer& s) { s.SetClientMacs(""); }, seVerifyMacAlgFailed},
        {"server without none", [](TSshKexTestServer& s) { s.Script().Compression = "zlib@openssh.com,zlib"; },
         seVerifyCompressAlgFailed},
        {"zlib agreed", [](TSshKexTestServer& s) {
             // Both sides name zlib here, and it is the client's first choice, so a common method
             // exists. The exchange is still expected to fail, which separates this row from the
             // one where the lists do not meet.
             s.Script().Compression = "zlib";
             s.GetParameters().CompressionClient = "zlib,none";
         },
         seVerifyCompressAlgFailed},
        {"no common mac", [](TSshKexTestServer& s) { s.Script().Macs = "hmac-sha1"; }, seVerifyMacAlgFailed},
        {"no connection information", [](TSshKexTestServer& s) { s.GetParameters().ClientInfo = nullptr; },
         seInternalError},
    };
    for (const TRow& row : rows) {
        SCOPED_TRACE(row.Name);
        // A new server for each row, because Change alters its parameters and script for good.
        TSshKexTestServer server(HostKey("ed25519256.key"), {});
        row.Change(server);
        // The server's KEXINIT was queued at construction: queue the changed one instead.
        server.PopPacket();
        server.ServerStartExchange();
        EXPECT_EQ(RunFirst(server).Code, row.Code);
    }
}

// --- every method and host key -------------------------------------------------------------

struct TExchangeRow {
    // The server offers this row's names and nothing else, so a finished exchange must have agreed
    // on exactly them.
    const char* Kex;
    const char* HostKeyAlgorithm;
    // Has to hold a key that fits HostKeyAlgorithm, as the server signs with it.
    const char* KeyFile;
    const char* Cipher;
    const char* Mac;
};

// Runs one complete exchange and checks it from both ends: the two sides must have derived the
// same keys in both directions, and the connection information must record what was agreed.
void CheckExchange(const TExchangeRow& row) {
    SCOPED_TRACE(std::string(row.Kex) + " " + row.HostKeyAlgorithm + " " + row.Cipher + " " + row.Mac);
    TSshKexServerScript script;
    script.KexAlgorithms = row.Kex;
    script.HostKeyAlgorithms = row.HostKeyAlgorithm;
    script.Ciphers = row.Cipher;
    script.Macs = row.Mac;
    TSshKexTestServer server(HostKey(row.KeyFile), script);
    // The client offers far more than the row needs. As its order decides and the server has one
    // name, the row's cipher wins wherever it stands in this list; the MAC list below works the
    // same way.
    server.SetClientCiphers("aes256-ctr,aes192-ctr,aes128-ctr,aes256-cbc,aes128-cbc,3des-cbc,blowfish-cbc,cast128-cbc");
    server.SetClientMacs("hmac-sha2-256-etm@openssh.com,hmac-sha2-512-etm@openssh.com,hmac-sha2-256,hmac-sha2-512,"
                         "hmac-sha1");
    const TOutcome outcome = RunFirst(server);
    // A fatal assertion leaves this helper but not the loop that called it, so one failing row
    // does not hide the rows after it.
    ASSERT_EQ(outcome.Code, seSuccess) << outcome.Message;
    EXPECT_TRUE(server.OutgoingKeysMatch());
    EXPECT_TRUE(server.IncomingKeysMatch());
    // The session identifier is H, of the method's hash.
    const std::map<std::string, size_t> hashSizes = {
        {"diffie-hellman-group1-sha1", 20}, {"diffie-hellman-group14-sha1", 20},
        {"diffie-hellman-group-exchange-sha1", 20}, {"ecdh-sha2-nistp384", 48},
        {"ecdh-sha2-nistp521", 64}, {"diffie-hellman-group16-sha512", 64},
        {"diffie-hellman-group18-sha512", 64}};
    // Methods missing from the table are taken to hash with SHA-256: curve25519-sha256 gives 32
    // bytes, while ecdh-sha2-nistp384 is found and gives 48. A new method with another digest size
    // needs an entry, or the next check fails.
    const auto size = hashSizes.find(row.Kex);
    EXPECT_EQ(server.GetKexSession().SessionId.size(), size == hashSizes.end() ? 32u : size->second);
    EXPECT_EQ(server.Info().HostKeyAlgorithm(), row.HostKeyAlgorithm);
    // The script holds one cipher list and one MAC list, so both directions are expected to record
    // the same algorithm.
    EXPECT_EQ(server.Info().CipherClient(), CipherFactory::SSHNameToCipherAlgorithm(row.Cipher));
    EXPECT_EQ(server.Info().CipherServer(), CipherFactory::SSHNameToCipherAlgorithm(row.Cipher));
    EXPECT_EQ(server.Info().HMacClient(), CipherFactory::SSHNameToHMACAlgorithm(row.Mac));
    EXPECT_EQ(server.Info().HMacServer(), CipherFactory::SSHNameToHMACAlgorithm(row.Mac));
    EXPECT_EQ(server.Info().HostKeyType(), CipherFactory::SSHNameToPublicKeyAlgorithm(row.HostKeyAlgorithm));
    EXPECT_FALSE(server.GetKexSession().HostKeyBlob.empty());
}

// Host key, cipher and MAC stay fixed while the method changes, so a failure here points at the
// method.
TEST(SshKexMethods, EveryMethodWithEd25519) {
    const char* const methods[] = {
        "curve25519-sha256",
        "curve25519-sha256@libssh.org",
        "ecdh-sha2-nistp256",
        "ecdh-sha2-nistp384",
        "ecdh-sha2-nistp521",
        "diffie-hellman-group-exchange-sha256",
        "diffie-hellman-group-exchange-sha1",
        "diffie-hellman-group1-sha1",
        "diffie-hellman-group14-sha1",
        "diffie-hellman-group14-sha256",
        "diffie-hellman-group16-sha512",
        "diffie-hellman-group18-sha512",
    };
    for (const char* method : methods) {
        CheckExchange({method, "ssh-ed25519", "ed25519256.key", "aes128-ctr", "hmac-sha2-256"});
    }
}

// Together with the aes128-ctr of the test above, these rows use each cipher and each MAC in the
// client lists of CheckExchange at least once. Dropping a row can leave one of them untested.
TEST(SshKexMethods, EveryHostKeyKindCipherAndMac) {
    const TExchangeRow rows[] = {
        {"curve25519-sha256", "ecdsa-sha2-nistp256", "ecdsa256.key", "aes256-ctr", "hmac-sha2-256-etm@openssh.com"},
        {"curve25519-sha256", "ecdsa-sha2-nistp384", "ecdsa384.key", "aes192-ctr", "hmac-sha2-512-etm@openssh.com"},
        {"ecdh-sha2-nistp521", "ecdsa-sha2-nistp521", "ecdsa521.key", "aes256-cbc", "hmac-sha2-512"},
        {"curve25519-sha256", "rsa-sha2-256", "rsa2048.key", "aes128-cbc", "hmac-sha1"},
        {"diffie-hellman-group14-sha256", "rsa-sha2-512", "rsa2048.key", "3des-cbc", "hmac-sha2-256"},
        {"diffie-hellman-group14-sha1", "ssh-rsa", "rsa1024.key", "blowfish-cbc", "hmac-sha1"},
        {"diffie-hellman-group1-sha1", "ssh-dss", "dsa1024-pem.key", "cast128-cbc", "hmac-sha1"},
    };
    for (const TExchangeRow& row : rows) {
        CheckExchange(row);
    }
}

TEST(SshKexMethods, OtherRSASignatureNameTheClientOffers) {
    // rsa-sha2-256 agreed, the server signs with rsa-sha2-512: taken, and recorded.
    TSshKexTestServer server(HostKey("rsa2048.key"), {.HostKeyAlgorithms = "rsa-sha2-256"});
    // Can still be set after construction, unlike the lists in the KEXINIT, because the server
    // signs only when it builds its reply.
    server.Script().SignatureName = "rsa-sha2-512";
    ASSERT_EQ(RunFirst(server).Code, seSuccess);
    // The name recorded is that of the signature really used, not the rsa-sha2-256 that was
    // negotiated.
    EXPECT_EQ(server.Info().HostKeyAlgorithm(), "rsa-sha2-512");

    // Not offered by the client: refused.
    TSshKexTestServer refused(HostKey("rsa2048.key"), {.HostKeyAlgorithms = "rsa-sha2-256"});
    refused.Script().SignatureName = "rsa-sha2-512";
    // With the client's list cut down to the agreed name, the same signature as above is one the
    // client did not ask for. The list is the only difference between the two cases.
    refused.GetParameters().HostKeyAlgorithms = "rsa-sha2-256";
    EXPECT_EQ(RunFirst(refused).Code, seVerifyHostKeyFailed);

    // A signature name of another kind.
    TSshKexTestServer otherKind(HostKey("rsa2048.key"), {.HostKeyAlgorithms = "rsa-sha2-256"});
    // The client's default list does contain ssh-ed25519, as the method tests agree on it, so
    // being offered is not enough: the name must also suit the RSA key.
    otherKind.Script().SignatureName = "ssh-ed25519";
    EXPECT_EQ(RunFirst(otherKind).Code, seVerifyHostKeyFailed);
}

// --- markers and strict key exchange --------------------------------------------------------

TEST(SshKexStrict, MarkersInTheFirstKexInitOnly) {
    TSshKexTestServer server(HostKey("ed25519256.key"), {});
    ASSERT_EQ(RunFirst(server).Code, seSuccess);
    TKeyExchanger rekey(server);
    // Sends the client's KEXINIT first. The server's answer is then waiting in the queue when
    // Drive begins.
    rekey.Start();
    ASSERT_EQ(Drive(server, rekey).Code, seSuccess);
    ASSERT_EQ(server.ClientKexInits().size(), 2u);
    const auto first = KexList(server.ClientKexInits()[0]);
    const auto second = KexList(server.ClientKexInits()[1]);
    // Must be fatal: with fewer than two names, the index size() - 2 below would wrap round and
    // read outside the vector.
    ASSERT_GE(first.size(), 2u);
    // The markers follow the real methods, in this order, and the strict one comes last.
    EXPECT_EQ(first[first.size() - 2], "ext-info-c");
    EXPECT_EQ(first.back(), "kex-strict-c-v00@openssh.com");
    // The markers speak for the whole connection and count in its first KEXINIT, so a re-exchange
    // has to leave both out.
    for (const std::string& name : second) {
        EXPECT_NE(name, "ext-info-c");
        EXPECT_NE(name, "kex-strict-c-v00@openssh.com");
    }
    // The parameters were not changed on the way.
    EXPECT_EQ(server.GetParameters().KexAlgorithms.find("ext-info-c"), std::string::npos);
}

TEST(SshKexStrict, SequenceNumbersRestartOnlyWhenStrict) {
    for (const bool strict : {false, true}) {
        SCOPED_TRACE(strict);
        // The flag decides whether the server takes part in strict key exchange. The client's own
        // offer is the same in both rounds.
        TSshKexTestServer server(HostKey("ed25519256.key"), {.Strict = strict});
        ASSERT_EQ(RunFirst(server).Code, seSuccess);
        EXPECT_EQ(server.GetKexSession().StrictKex, strict);
        // Without strict: KEXINIT, init, NEWKEYS sent; KEXINIT, reply, NEWKEYS received.
        EXPECT_EQ(server.SequenceOut(), strict ? 0u : 3u);
        // In strict mode the counters go back to 0 with NEWKEYS. Nothing has been sent under the
        // new keys yet, so both still read 0 here.
        EXPECT_EQ(server.SequenceIn(), strict ? 0u : 3u);
    }
}

// Sends one additional message at three points of the first exchange. The same message has to be
// passed over in a normal exchange and end a strict one.
TEST(SshKexStrict, MessagesOutOfOrderAreFatalOnlyWhenStrict) {
    struct TRow {
        TInjectAt At;
        // SSH message numbers: 2 is IGNORE and 4 is DEBUG, which a peer may normally send at any
        // time.
        uint8_t Type;
    };
    const TRow rows[] = {
        {TInjectAt::iaKexInit, 2}, {TInjectAt::iaKexInit, 4}, {TInjectAt::iaReply, 2},
        {TInjectAt::iaReply, 4},   {TInjectAt::iaNewKeys, 2}, {TInjectAt::iaNewKeys, 4},
    };
    for (const TRow& row : rows) {
        for (const bool strict : {false, true}) {
            SCOPED_TRACE(std::to_string(static_cast<int>(row.At)) + " type " + std::to_string(row.Type) +
                         (strict ? " strict" : ""));
            TSshKexTestServer server(HostKey("ed25519256.key"),
                                     {.Strict = strict, .InjectAt = row.At, .InjectType = row.Type});
            const TOutcome outcome = RunFirst(server);
            if (strict) {
                EXPECT_EQ(outcome.Code, seUnexpectedPacketType);
                // The code alone could also come from an ordinary wrong message, so the text is
                // checked to prove that the strict rule was the reason.
                EXPECT_NE(outcome.Message.find("Strict key exchange"), std::string::npos) << outcome.Message;
                // No new keys were taken into use.
                EXPECT_EQ(server.ExchangesCompleted(), 0);
            } else {
                // Without strict mode the additional message must leave the exchange undisturbed
                // right up to the end.
                EXPECT_EQ(outcome.Code, seSuccess) << outcome.Message;
            }
        }
    }
}

// Message 1 is DISCONNECT. Strict mode is on, yet the result must be the server's own reason for
// closing and not a complaint about message order.
TEST(SshKexStrict, DisconnectEndsTheConnectWithTheServersText) {
    for (const TInjectAt at : {TInjectAt::iaKexInit, TInjectAt::iaReply}) {
        TSshKexTestServer server(HostKey("ed25519256.key"), {.Strict = true, .InjectAt = at, .InjectType = 1});
        const TOutcome outcome = RunFirst(server);
        EXPECT_EQ(outcome.Code, seConnectionClosedWithMessage);
        EXPECT_NE(outcome.Message.find("closed by the test server"), std::string::npos) << outcome.Message;
    }
}

// --- re-exchanges ----------------------------------------------------------------------------

TEST(SshKexReExchange, ClientAndServerStartedKeepTheSessionIdentifier) {
    TSshKexTestServer server(HostKey("ecdsa256.key"), {.HostKeyAlgorithms = "ecdsa-sha2-nistp256"});
    ASSERT_EQ(RunFirst(server).Code, seSuccess);
    // A copy, not a reference, so the comparison at the end is against the value from before the
    // re-exchanges.
    const TSecureBytes sessionId = server.GetKexSession().SessionId;
    int validations = 0;
    // Installed after the first exchange has settled the host key. A re-exchange that brings the
    // same key must not ask again, so the counter has to stay at 0.
    server.GetParameters().OnServerKeyValidate = [&](TKeyExchanger&, const TScKey&, bool& accept) {
        ++validations;
        accept = true;
    };

    TKeyExchanger clientStarted(server);
    clientStarted.Start();
    ASSERT_EQ(Drive(server, clientStarted).Code, seSuccess);
    EXPECT_FALSE(clientStarted.IsPeerStarted());
    EXPECT_TRUE(server.OutgoingKeysMatch());
    EXPECT_TRUE(server.IncomingKeysMatch());

    // Queues the server's KEXINIT before the client has sent one. Start is not called this time:
    // the exchanger answers the first packet Drive feeds it, and that makes IsPeerStarted true.
    server.ServerStartExchange();
    TKeyExchanger serverStarted(server);
    ASSERT_EQ(Drive(server, serverStarted).Code, seSuccess);
    EXPECT_TRUE(serverStarted.IsPeerStarted());
    EXPECT_TRUE(server.OutgoingKeysMatch());
    EXPECT_TRUE(server.IncomingKeysMatch());

    // The session identifier is the exchange hash of the first exchange and stays for the life of
    // the connection, while a later exchange has a hash of its own.
    EXPECT_EQ(server.GetKexSession().SessionId, sessionId);
    EXPECT_NE(std::vector<uint8_t>(serverStarted.GetExchangeHash().begin(), serverStarted.GetExchangeHash().end()),
              std::vector<uint8_t>(sessionId.begin(), sessionId.end()));
    EXPECT_EQ(validations, 0);
    // One first exchange and two re-exchanges.
    EXPECT_EQ(server.ExchangesCompleted(), 3);
}

// Once a connection has begun with one host key, a re-exchange may not bring in another, even if
// that key's signature is good.
TEST(SshKexReExchange, AnotherHostKeyIsRefusedWhoeverStarts) {
    struct TRow {
        const char* Name;
        const char* KeyFile;
        const char* Algorithm;
    };
    const TRow rows[] = {
        {"another RSA key", "rsa2048.key", "rsa-sha2-256"},
        {"a key of another kind", "ecdsa256.key", "ecdsa-sha2-nistp256"},
    };
    for (const TRow& row : rows) {
        for (const bool serverStarts : {false, true}) {
            SCOPED_TRACE(std::string(row.Name) + (serverStarts ? ", server starts" : ", client starts"));
            TSshKexTestServer server(HostKey("rsa1024.key"), {.HostKeyAlgorithms = "rsa-sha2-256"});
            ASSERT_EQ(RunFirst(server).Code, seSuccess);
            // The key and the algorithm list must change before either side starts, because the
            // server's KEXINIT carries the list. In the first row the algorithm stays
            // rsa-sha2-256, so the key itself is the only difference.
            server.SetHostKey(HostKey(row.KeyFile));
            server.Script().HostKeyAlgorithms = row.Algorithm;
            TKeyExchanger rekey(server);
            if (serverStarts) {
                server.ServerStartExchange();
            } else {
                rekey.Start();
            }
            const TOutcome outcome = Drive(server, rekey);
            EXPECT_EQ(outcome.Code, seHostKeyNotVerifed) << outcome.Message;
            // Still the count of the first exchange: the refused one must not have put new keys
            // into use.
            EXPECT_EQ(server.ExchangesCompleted(), 1);
        }
    }
}

// --- trust ------------------------------------------------------------------------------------

TEST(SshKexTrust, StoredKeyThenValidationEvent) {
    // A stored key that matches settles the matter without the event. If it differs or is not
    // usable, the event decides, and with neither of the two the key is refused.
    struct TRow {
        const char* Name;
        const char* StoredKey;  // null: none
        bool HasEvent;
        // Has an effect only if the event is called. The first row sets it to false and still
        // expects acceptance, so asking the event without need would be noticed.
        bool EventAccepts;
        bool Accepted;
        int EventCalls;
    };
    const TRow rows[] = {
        {"stored key equal", "ed25519256.key", true, false, true, 0},
        {"stored key differs, event accepts", "ecdsa256.key", true, true, true, 1},
        {"stored key differs, event refuses", "ecdsa256.key", true, false, false, 1},
        {"no stored key, no event", nullptr, false, false, false, 0},
        {"stored key not ready", "", true, false, false, 1},
    };
    for (const TRow& row : rows) {
        SCOPED_TRACE(row.Name);
        TSshKexTestServer server(HostKey("ed25519256.key"), {});
        int calls = 0;
        if (row.StoredKey != nullptr) {
            // The "not ready" row gets a key object with nothing loaded into it. That must not
            // count as a match, nor end in an error of another kind: the event is asked once.
            server.GetParameters().HostKey = *row.StoredKey == 0 ? TScKey::Create() : HostKey(row.StoredKey);
        }
        // Cleared first, so that the rows without an event really run without one, whatever the
        // server object had set up.
        server.GetParameters().OnServerKeyValidate = nullptr;
        if (row.HasEvent) {
            server.GetParameters().OnServerKeyValidate = [&](TKeyExchanger&, const TScKey& key, bool& accept) {
                ++calls;
                // The event has to see the key the server presented, not the stored one it was
                // compared with.
                EXPECT_EQ(key.ExportSSHPublicBlob(), HostKey("ed25519256.key")->ExportSSHPublicBlob());
                accept = row.EventAccepts;
            };
        }
        const TOutcome outcome = RunFirst(server);
        EXPECT_EQ(outcome.Code, row.Accepted ? seSuccess : seHostKeyNotVerifed) << outcome.Message;
        EXPECT_EQ(calls, row.EventCalls);
    }
}

// --- faults of a hostile server ----------------------------------------------------------------

TEST(SshKexFaults, ServerFOutOfRange) {
    // For these values of f the shared secret f^x mod p does not depend on the client's secret x:
    // 0 and p give 0, 1 gives 1, and p - 1 gives 1 or p - 1. The client must therefore insist on 1
    // < f < p - 1.
    struct TRow {
        TForcedF Forced;
        const char* Kex;
    };
    const TRow rows[] = {
        {TForcedF::ffZero, "diffie-hellman-group14-sha256"},
        {TForcedF::ffOne, "diffie-hellman-group14-sha256"},
        {TForcedF::ffPMinus1, "diffie-hellman-group14-sha256"},
        {TForcedF::ffP, "diffie-hellman-group14-sha256"},
        {TForcedF::ffOne, "diffie-hellman-group-exchange-sha256"},
        {TForcedF::ffPMinus1, "diffie-hellman-group-exchange-sha1"},
    };
    for (const TRow& row : rows) {
        SCOPED_TRACE(std::string(row.Kex) + " " + std::to_string(static_cast<int>(row.Forced)));
        // The last two rows repeat the check for group exchange, where p comes from the server and
        // the upper bound must follow that p.
        TSshKexTestServer server(HostKey("ed25519256.key"), {.KexAlgorithms = row.Kex, .ForcedF = row.Forced});
        EXPECT_EQ(RunFirst(server).Code, seServerF_OutOfRange);
    }
}

TEST(SshKexFaults, GroupExchangeGroupOutsideWhatWasAsked) {
    // The usual generator, for the rows whose fault lies in the modulus.
    const TBigInteger two = TBigInteger::CreateFromInt64(2);
    struct TRow {
        const char* Name;
        TBigInteger P;
        TBigInteger G;
    };
    // The moduli are made from known primes. Shifting the 1024-bit prime right by 512 leaves 512
    // bits. Shifting the 8192-bit one left by 1 gives 8193 bits, and adding 1 makes it odd again,
    // so its size is what is wrong. Adding 1 to an odd prime gives the even modulus.
    const TRow rows[] = {
        {"512-bit group", DHPrime1024().ShiftRight(512), two},
        {"8193-bit modulus", DHPrime8192().ShiftLeft(1).AddInt(1), two},
        {"even modulus", DHPrime2048().AddInt(1), two},
        {"g = 1", DHPrime2048(), TBigInteger::CreateFromInt64(1)},
        {"g = p - 1", DHPrime2048(), DHPrime2048().SubtractInt(1)},
        {"g = 0", DHPrime2048(), TBigInteger()},
    };
    for (const TRow& row : rows) {
        SCOPED_TRACE(row.Name);
        TSshKexServerScript script;
        script.KexAlgorithms = "diffie-hellman-group-exchange-sha256";
        script.GexPrime = row.P;
        script.GexGenerator = row.G;
        TSshKexTestServer server(HostKey("ed25519256.key"), script);
        // The code differs from the one for a bad f because the group arrives first and is refused
        // before there is an f to check.
        EXPECT_EQ(RunFirst(server).Code, seInvalidMessage);
    }
    // A 1024-bit group is what the client allows at least.
    TSshKexServerScript script;
    script.KexAlgorithms = "diffie-hellman-group-exchange-sha1";
    // The counterpart to the rows above: exactly at the lower limit, the exchange must still go
    // through.
    script.GexPrime = DHPrime1024();
    TSshKexTestServer server(HostKey("ed25519256.key"), script);
    EXPECT_EQ(RunFirst(server).Code, seSuccess);
    EXPECT_TRUE(server.IncomingKeysMatch());
}

TEST(SshKexFaults, BadECDHShares) {
    // All-zero X25519 (a low-order point), a P-256 point off the curve, the point at
    // infinity, a compressed point, a share of the wrong length.
    std::vector<uint8_t> offCurve(65, 0x11);
    // A first byte of 4 announces an uncompressed point: 1 + 32 + 32 = 65 bytes for P-256. The
    // length and form are right, so the point fails only on the curve equation.
    offCurve[0] = 4;
    std::vector<uint8_t> compressed(33, 0x22);
    // A first byte of 2 announces a compressed point, 1 + 32 = 33 bytes.
    compressed[0] = 2;
    struct TRow {
        const char* Kex;
        std::vector<uint8_t> Share;
    };
    // The P-256 sized share returns under nistp384 as a wrong length, since an uncompressed point
    // there takes 1 + 48 + 48 = 97 bytes. The single byte 0 is the encoding of the point at
    // infinity.
    const TRow rows[] = {
        {"curve25519-sha256", std::vector<uint8_t>(32, 0)},
        {"curve25519-sha256", std::vector<uint8_t>(31, 9)},
        {"ecdh-sha2-nistp256", offCurve},
        {"ecdh-sha2-nistp256", {0}},
        {"ecdh-sha2-nistp256", compressed},
        {"ecdh-sha2-nistp384", offCurve},
    };
    for (const TRow& row : rows) {
        SCOPED_TRACE(std::string(row.Kex) + " " + test::ToHex(row.Share));
        TSshKexTestServer server(HostKey("ed25519256.key"), {.KexAlgorithms = row.Kex, .ForcedQS = row.Share});
        // Whatever is wrong with the share, the caller sees one and the same code.
        EXPECT_EQ(RunFirst(server).Code, seIllegalKeyShareParameters);
    }
}

TEST(SshKexFaults, HostKeysTheClientRefuses) {
    const TBigInteger e = TBigInteger::CreateFromInt64(65537);
    TBigInteger n1023;
    // Bit numbers start at 0, so setting bit 1022 gives a number of 1023 bits, one short of the
    // 1024-bit RSA key that other tests here accept.
    n1023.SetBit(1022);
    n1023 = n1023.AddInt(12345);  // odd: passes the blob checks, refused for its size
    const TBigInteger n2048 = HostKey("rsa2048.key")->GetRSAData().N;
    TBigInteger hugeE;
    // The highest bit of 8 * 1024 * 1024 bits, which is 1 MiB. Adding 1 then makes the exponent
    // odd, so it is not refused for being even, which has a row of its own.
    hugeE.SetBit(8 * 1024 * 1024 - 1);
    hugeE = hugeE.AddInt(1);
    TBigInteger p20000;
    // Gives a 20,000-bit number, made odd below. It need not be prime, because the key is to be
    // refused before p is used.
    p20000.SetBit(19999);
    p20000 = p20000.AddInt(1);
    TBigInteger q160;
    // 160 bits is the ordinary size of q for ssh-dss, which leaves p as the part out of range in
    // that row.
    q160.SetBit(159);
    q160 = q160.AddInt(1);
    // Real parameters, so that the row with a 256-bit q differs from a good key in q alone.
    const TScDSAData dsa = HostKey("dsa1024-pem.key")->GetDSAData();
    TBigInteger q256;
    q256.SetBit(255);
    q256 = q256.AddInt(1);
    const std::vector<uint8_t> p256Point = HostKey("ecdsa256.key")->GetECData().Public;

    struct TRow {
        const char* Name;
        const char* Negotiated;
        const char* KeyFile;
        // Sent in place of the public key from KeyFile. The server still needs KeyFile to sign its
        // reply.
        std::vector<uint8_t> Blob;
        TScErrorCode Code;
        // Empty for the rows that do not check the text: find returns 0 for an empty string, so
        // the check below then passes.
        const char* Detail = "";  // a part of the message
    };
    const TRow rows[] = {
        {"RSA key where Ed25519 was agreed", "ssh-ed25519", "ed25519256.key", test::RSABlob(e, n2048), seVerifyHostKeyFailed},
        {"Ed25519 key where RSA was agreed", "rsa-sha2-256", "rsa2048.key",
         HostKey("ed25519256.key")->ExportSSHPublicBlob(), seVerifyHostKeyFailed},
        {"P-256 key where P-384 was agreed", "ecdsa-sha2-nistp384", "ecdsa384.key",
         HostKey("ecdsa256.key")->ExportSSHPublicBlob(), seVerifyHostKeyFailed},
        {"P-256 name with a P-384 curve identifier", "ecdsa-sha2-nistp256", "ecdsa256.key",
         test::ECDSABlob("ecdsa-sha2-nistp256", "nistp384", HostKey("ecdsa384.key")->GetECData().Public),
         seVerifyHostKeyFailed},
        // Refused for its size, before the signature is looked at.
        {"1023-bit RSA", "rsa-sha2-256", "rsa2048.key", test::RSABlob(e, n1023), seHostKeyNotVerifed, "1023 bits"},
        {"RSA with a 1 MiB e", "rsa-sha2-256", "rsa2048.key", test::RSABlob(hugeE, n2048), seBrokenKey},
        {"RSA with an even e", "rsa-sha2-256", "rsa2048.key", test::RSABlob(TBigInteger::CreateFromInt64(65536), n2048),
         seBrokenKey},
        {"ssh-dss with a 20,000-bit p", "ssh-dss", "dsa1024-pem.key", test::DSABlob(p20000, q160, e, e), seBrokenKey},
        {"ssh-dss with a 256-bit q", "ssh-dss", "dsa1024-pem.key", test::DSABlob(dsa.P, q256, dsa.G, dsa.Y),
         seBrokenKey},
        {"P-256 blob with bytes after the point", "ecdsa-sha2-nistp256", "ecdsa256.key",
         [&] {
             auto blob = test::ECDSABlob("ecdsa-sha2-nistp256", "nistp256", p256Point);
             // The point is the real one of the fixture, so this additional byte is the only thing
             // wrong with the blob.
             blob.push_back(0);
             return blob;
         }(),
         seBrokenKey},
    };
    for (const TRow& row : rows) {
        SCOPED_TRACE(row.Name);
        TSshKexServerScript script;
        script.HostKeyAlgorithms = row.Negotiated;
        script.ForcedHostKeyBlob = row.Blob;
        TSshKexTestServer server(HostKey(row.KeyFile), script);
        // Read after the server is built, so the time limit covers the exchange and not the setup.
        // The steady clock is unaffected by changes to the system time.
        const auto started = std::chrono::steady_clock::now();
        const TOutcome outcome = RunFirst(server);
        EXPECT_EQ(outcome.Code, row.Code) << outcome.Message;
        EXPECT_NE(outcome.Message.find(row.Detail), std::string::npos) << outcome.Message;
        // Refused before any arithmetic on the oversized numbers: one modular power at 20,000
        // bits takes tens of seconds here, so 5 s leaves room for a loaded host.
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    }
}

// Messages that can be parsed but carry more than they should, or announce a guessed packet.
// Leftover bytes must count as an error and not be ignored.
TEST(SshKexFaults, MessageFormFaults) {
    struct TRow {
        const char* Name;
        std::function<void(TSshKexServerScript&)> Change;
        TScErrorCode Code;
    };
    const TRow rows[] = {
        {"first_kex_packet_follows", [](TSshKexServerScript& s) { s.FirstKexPacketFollows = true; }, seInvalidMessage},
        {"bytes after KEXINIT", [](TSshKexServerScript& s) { s.TrailingKexInit = true; }, seInvalidMessage},
        {"bytes after the reply", [](TSshKexServerScript& s) { s.TrailingReply = true; }, seInvalidMessage},
        {"bytes after the signature", [](TSshKexServerScript& s) { s.TrailingSignature = true; }, seInvalidMessage},
        {"DH reply with bytes after it",
         [](TSshKexServerScript& s) {
             // Repeats the trailing bytes with a Diffie-Hellman reply, so that this form of the
             // reply is checked as well.
             s.KexAlgorithms = "diffie-hellman-group14-sha256";
             s.TrailingReply = true;
         },
         seInvalidMessage},
    };
    for (const TRow& row : rows) {
        SCOPED_TRACE(row.Name);
        TSshKexServerScript script;
        // Applied before the server is built, since the construction already queues the KEXINIT
        // that some rows change. That is why nothing has to be queued again here.
        row.Change(script);
        TSshKexTestServer server(HostKey("ed25519256.key"), script);
        EXPECT_EQ(RunFirst(server).Code, row.Code);
    }
}

TEST(SshKexFaults, BadSignature) {
    // An RSA signature one byte longer than the modulus, and a signature of another
    // exchange (the server signs with a key other than the one it sends).
    TSshKexServerScript script;
    script.HostKeyAlgorithms = "ecdsa-sha2-nistp256";
    // Puts the public point of a freshly made P-256 key in the blob. Its type and curve match what
    // was agreed, so the key passes the earlier checks and the refusal has to come from verifying
    // the signature.
    script.ForcedHostKeyBlob = test::ECDSABlob("ecdsa-sha2-nistp256", "nistp256", [] {
        auto other = TScKey::Create();
        other->GenerateEC(secp256r1);
        return other->GetECData().Public;
    }());
    TSshKexTestServer server(HostKey("ecdsa256.key"), script);
    EXPECT_EQ(RunFirst(server).Code, seHostKeyNotVerifed);
}

TEST(SshKexFaults, UnexpectedMessages) {
    TSshKexTestServer server(HostKey("ed25519256.key"), {});
    // Sets up a finished connection, so that the exchangers below are re-exchanges on it.
    ASSERT_EQ(RunFirst(server).Code, seSuccess);
    // A NEWKEYS where the server's KEXINIT belongs.
    TKeyExchanger notKexInit(server);
    try {
        notKexInit.ProcessMessage(std::vector<uint8_t>{21});
        ADD_FAILURE() << "NEWKEYS taken for KEXINIT";
    } catch (const EScError& error) {
        EXPECT_EQ(error.ErrorCode(), seUnexpectedPacketType);
    }
    // A NEWKEYS where the reply belongs (bare and with data), and a truncated reply.
    for (const std::vector<uint8_t>& wrong :
         {std::vector<uint8_t>{21}, std::vector<uint8_t>{21, 0}, std::vector<uint8_t>{31, 0, 0}}) {
        // Each wrong message gets a new exchange and a new exchanger, because the failure ends the
        // one it was fed to.
        server.ServerStartExchange();
        TKeyExchanger rekey(server);
        rekey.ProcessMessage(server.PopPacket());  // the server's KEXINIT: the client answers
        // The client's answer has made the server queue its real reply. It is thrown away so that
        // the wrong message takes its place, and so that the next round's first packet is a new
        // KEXINIT and not a leftover.
        while (server.HasPacket()) {
            server.PopPacket();
        }
        try {
            rekey.ProcessMessage(wrong);
            ADD_FAILURE() << "message " << int(wrong[0]) << " taken for the reply";
        } catch (const EScError& error) {
            // The truncated reply has the right type, 31, but only two of the four length bytes of
            // its first string, so it can fail as an early end of data. NEWKEYS has the wrong
            // type. The check accepts either code for all three messages.
            EXPECT_TRUE(error.ErrorCode() == seUnexpectedPacketType || error.ErrorCode() == seUnexpectedEOP)
                << error.Message();
        }
    }
}

// --- values that start with a zero byte or have the top bit set ---------------------------------

TEST(SshKexEdgeValues, SecretsAndSignaturesOfEveryLength) {
    // SSH writes the shared secret as a signed number of minimal length: a leading 00 is dropped,
    // and 00 is put in front if the top bit is set, so 00 7F becomes 7F and 80 becomes 00 80.
    // Random runs seldom give a leading zero, so the script forces these cases.
    struct TRow {
        const char* Name;
        const char* Kex;
        const char* HostKeyAlgorithm;
        const char* KeyFile;
        std::function<void(TSshKexServerScript&)> Change;
    };
    const TRow rows[] = {
        {"DH K with 00", "diffie-hellman-group1-sha1", "ssh-ed25519", "ed25519256.key",
         [](TSshKexServerScript& s) { s.LeadingZeroSecret = true; }},
        {"DH K with the top bit", "diffie-hellman-group1-sha1", "ssh-ed25519", "ed25519256.key",
         [](TSshKexServerScript& s) { s.TopBitSecret = true; }},
        {"ECDH x with 00", "ecdh-sha2-nistp256", "ssh-ed25519", "ed25519256.key",
         [](TSshKexServerScript& s) { s.LeadingZeroSecret = true; }},
        {"ECDH x with the top bit", "ecdh-sha2-nistp256", "ssh-ed25519", "ed25519256.key",
         [](TSshKexServerScript& s) { s.TopBitSecret = true; }},
        {"X25519 with 00", "curve25519-sha256", "ssh-ed25519", "ed25519256.key",
         [](TSshKexServerScript& s) { s.LeadingZeroSecret = true; }},
        {"X25519 with the top bit", "curve25519-sha256", "ssh-ed25519", "ed25519256.key",
         [](TSshKexServerScript& s) { s.TopBitSecret = true; }},
        {"ECDSA r or s with 00", "curve25519-sha256", "ecdsa-sha2-nistp256", "ecdsa256.key",
         [](TSshKexServerScript& s) { s.LeadingZeroECDSA = true; }},
        {"RSA signature without its leading zero", "curve25519-sha256", "rsa-sha2-256", "rsa1024.key",
         [](TSshKexServerScript& s) { s.StripRSALeadingZero = true; }},
    };
    for (const TRow& row : rows) {
        SCOPED_TRACE(row.Name);
        TSshKexServerScript script;
        script.KexAlgorithms = row.Kex;
        script.HostKeyAlgorithms = row.HostKeyAlgorithm;
        row.Change(script);
        TSshKexTestServer server(HostKey(row.KeyFile), script);
        // A mistake in encoding the secret changes the exchange hash, so it shows up as a failed
        // signature. In the RSA row the signature arrives shorter than the 128-byte modulus and
        // must still be accepted.
        const TOutcome outcome = RunFirst(server);
        EXPECT_EQ(outcome.Code, seSuccess) << outcome.Message;
        EXPECT_TRUE(server.OutgoingKeysMatch());
        EXPECT_TRUE(server.IncomingKeysMatch());
    }
}

TEST(SshKexEdgeValues, RSASignatureLongerThanTheModulusFails) {
    // Built by hand: a valid exchange whose signature gets a zero byte in front.
    TSshKexTestServer server(HostKey("rsa1024.key"), {.HostKeyAlgorithms = "rsa-sha2-256"});
    // Driven by hand and not through Run, so that the server's reply can be altered before the
    // client sees it.
    TKeyExchanger exchanger(server);
    exchanger.ProcessMessage(server.PopPacket());  // the server's KEXINIT: the client answers
    std::vector<uint8_t> reply = server.PopPacket();
    // The reply is byte 31, string K_S, string Q_S, string signature blob; rebuild the blob.
    TSSHDataReader reader(reply);
    reader.ReadByte();
    const auto hostKey = reader.ReadString();
    const auto share = reader.ReadString();
    TSSHDataReader blob(reader.ReadStringRef());
    const std::string name = blob.ReadAString();
    std::vector<uint8_t> signature = blob.ReadString();
    // Makes 129 bytes out of 128. The zero does not change the number the bytes stand for, so a
    // verifier that looked only at the value would accept it; the length has to be checked.
    signature.insert(signature.begin(), 0);
    // The signature is a string inside a string, so the additional byte changes two length fields.
    // Both levels are written anew instead of patching the reply.
    TSSHDataStream longer;
    longer.WriteAString(name);
    longer.WriteAsString(signature);
    TSSHDataStream rebuilt;
    rebuilt.WriteByte(31);
    // Host key and share go back unchanged. Both enter the exchange hash, so altering them would
    // make the signature fail for another reason.
    rebuilt.WriteAsString(hostKey);
    rebuilt.WriteAsString(share);
    rebuilt.WriteAsString(longer.Data());
    try {
        exchanger.ProcessMessage(rebuilt.Data());
        ADD_FAILURE() << "a signature longer than the modulus was taken";
    } catch (const EScError& error) {
        EXPECT_EQ(error.ErrorCode(), seHostKeyNotVerifed);
    }
}

// --- key derivation -----------------------------------------------------------------------------

TEST(SshKexDerivation, NistSSHKdfVectors) {
    // Checks the derivation on its own, with given K, H and session identifier, so that a mistake
    // made alike by client and test server cannot go unnoticed.
    const auto cases = test::ReadVectorFile(test::VectorsDir() + "/nist/kdf/ssh.rsp");
    // The hash is told from the length of H in the record: 20 bytes mean SHA-1, 48 mean SHA-384.
    std::map<size_t, TScHashAlgorithm> byDigestSize = {
        {20, haSHA1}, {28, haSHA2_224}, {32, haSHA2_256}, {48, haSHA2_384}, {64, haSHA2_512}};
    std::map<TScHashAlgorithm, int> seen;
    for (const auto& record : cases) {
        SCOPED_TRACE("line " + std::to_string(record.Line));
        const auto k = record.Bytes("K");
        const auto h = record.Bytes("H");
        const auto sessionId = record.Bytes("session_id");
        // at() throws on a length that is not in the table, so an unknown record fails the test
        // and is not passed over.
        const TScHashAlgorithm hash = byDigestSize.at(h.size());
        ++seen[hash];
        // The value is not needed. Reading it marks the field as used, which the Unread check at
        // the end of the loop depends on.
        record.Number("COUNT");
        // The letters are those that SSH assigns to the six outputs. The letter goes into the
        // hash, which makes the outputs differ although K, H and the session identifier are the
        // same.
        const std::pair<const char*, char> outputs[] = {
            {"Initial IV (client to server)", 'A'}, {"Initial IV (server to client)", 'B'},
            {"Encryption key (client to server)", 'C'}, {"Encryption key (server to client)", 'D'},
            {"Integrity key (client to server)", 'E'}, {"Integrity key (server to client)", 'F'},
        };
        for (const auto& [field, letter] : outputs) {
            const auto expected = record.Bytes(field);
            // The length asked for is that of the expected value, so the record decides how much
            // key material is derived.
            const TSecureBytes derived = TKeyExchanger::DeriveKey(hash, k, h, letter, sessionId, expected.size());
            EXPECT_EQ(test::ToHex(std::vector<uint8_t>(derived.begin(), derived.end())), test::ToHex(expected))
                << field;
        }
        // A field left over would be a part of the record that this test did not check.
        EXPECT_TRUE(record.Unread().empty());
    }
    // Guards against a vector file that is empty or lacks a hash: the loop alone would pass
    // without having tested it.
    EXPECT_EQ(seen.size(), 5u);
}

}  // namespace
}  // namespace halvik
