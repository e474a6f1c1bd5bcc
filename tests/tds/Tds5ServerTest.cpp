// The TDS 5.0 engine against the project's test server: plain and negotiated logins (the RSA
// step done by `openssl pkeyutl`, an independent peer), result shapes, messages, every value
// kind in rows, and language, dynamic and RPC requests with parameters.

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "crypto/ScCipherSuites.h"
#include "net/CRVioHandler.h"
#include "security/tls/ODBC_SSLIOHandler.h"
#include "tds/Tds5CommandContext.h"
#include "tds/Tds5Protocol.h"
#include "tds/Tds5ServerKey.h"
#include "tests/net/StunnelPeer.h"
#include "tests/support/ServerSuite.h"
#include "tests/support/TestPaths.h"
#include "tests/support/TestServer.h"

namespace halvik {
namespace {

// RSA-OAEP with SHA-1 through the openssl command line.
class TOpenSslEncryptor : public TPasswordEncryptor {
public:
    // Key and plaintext travel through two temporary files, because the openssl command takes both
    // as paths; the ciphertext comes back on its standard output. Empty output is read as a
    // refusal and becomes an Exception, so a caller that gets a return value has at least one
    // byte.
    TBytes Encrypt(std::span<const uint8_t> serverKey, std::span<const uint8_t> plaintext) override {
        // Recorded before openssl runs, so a test can count the exchanges even when the encryption
        // or the login then fails.
        Keys.emplace_back(serverKey.begin(), serverKey.end());
        // mkstemp writes the chosen name over the X's, so both paths must be writable arrays and
        // not pointers to string literals.
        char keyPath[] = "/tmp/halvik-key-XXXXXX";
        char inPath[] = "/tmp/halvik-in-XXXXXX";
        const int keyFd = mkstemp(keyPath);
        const int inFd = mkstemp(inPath);
        if (keyFd < 0 || inFd < 0) {
            throw Exception("temporary file");
        }
        (void)!write(keyFd, serverKey.data(), serverKey.size());
        (void)!write(inFd, plaintext.data(), plaintext.size());
        // The command opens the files by path, so the descriptors can go once the bytes are
        // written; write() keeps no user-space buffer that would still need flushing.
        close(keyFd);
        close(inFd);
        // PEM text opens with five dashes, while a DER key opens with a binary SEQUENCE byte and
        // so gets -keyform DER below. The size test comes first so that begin() + 5 stays inside
        // the span for a short or empty key.
        const bool pem = serverKey.size() > 5 && std::string(serverKey.begin(), serverKey.begin() + 5) == "-----";
        // With no -out option pkeyutl writes the raw ciphertext to standard output, which the pipe
        // reads. Padding and digest are spelled out because both ends must use the same OAEP
        // parameters; with another digest the peer could not unpad the block.
        const std::string command = std::string("openssl pkeyutl -encrypt -pubin -inkey ") + keyPath +
                                    (pem ? "" : " -keyform DER") +
                                    " -pkeyopt rsa_padding_mode:oaep -pkeyopt rsa_oaep_md:sha1 -in " + inPath;
        FILE* pipe = popen(command.c_str(), "r");
        TBytes out;
        if (pipe != nullptr) {
            uint8_t buffer[4096];
            size_t n;
            // Ciphertext is binary and may hold zero bytes, so it is appended by the count fread
            // returns and not as a C string. A count of 0 ends the loop.
            while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) {
                out.insert(out.end(), buffer, buffer + n);
            }
            pclose(pipe);
        }
        // Both files go before the check that may throw, so a key openssl refuses leaves nothing
        // behind in /tmp.
        unlink(keyPath);
        unlink(inPath);
        if (out.empty()) {
            throw Exception("openssl could not encrypt with the server's key");
        }
        return out;
    }
    // One entry per Encrypt call, in call order, with the bytes exactly as the engine passed them
    // on.
    std::vector<TBytes> Keys;
};

// The SSL handler a test configures itself (its Protocols, its suites) and the options the
// engine's TLS transport reads.
struct TTlsLink {
    // The protocol and the transport are given the addresses of these members. The struct
    // therefore lives behind a unique_ptr: handing it from the test to the connection moves the
    // pointer and leaves the members where they are.
    THttpOptions Http;
    TSSLOptions Ssl;
    TSSHOptions Ssh;
    TProxyOptions Proxy;
    TODBCSSLIOHandler Handler;
};

// One client connection and what the server told it. Connect (TCP) and ConnectOverTls both end in
// Login, which creates Context as its last step; Query and QueryBlocks go through Context, so they
// may run only after a login that did not throw.
struct TConnection {
    explicit TConnection(const test::TestServer& server) : Server(server) {}

    // The transport has to exist before Login uses it. Without an encryptor the login suits a
    // server that takes plain passwords; one that negotiates an encrypted password makes the
    // connect fail, as NegotiationWithoutAnEncryptorIsAClearError checks.
    void Connect(const std::string& password, std::shared_ptr<TPasswordEncryptor> encryptor = nullptr) {
        Protocol.CreateVio(Server.Host(), Server.Port());
        Login(password, std::move(encryptor));
    }

    // Logs in over TLS through `tls` (its handler, set up by the caller, and its options) to
    // the terminator at `host`:`port` instead of over TCP to the server.
    void ConnectOverTls(std::unique_ptr<TTlsLink> tls, const std::string& host, int port) {
        // Ownership is taken before anything can throw: the protocol gets pointers into the link
        // just below, and they must stay valid after a failed connect too, until Protocol itself
        // is destroyed.
        Tls = std::move(tls);
        Tls->Ssl.Enabled = true;
        Protocol.SetOptions(&Tls->Http, &Tls->Ssl, &Tls->Ssh, &Tls->Proxy);
        // The transport is built here around the caller's own handler, so the Protocols and
        // CipherSuites the test set on it are those of the handshake.
        Protocol.SetVio(std::make_unique<TCRVioHandler>(host, port, Tls->Handler, &Tls->Http, &Tls->Proxy, &Tls->Ssl,
                                                        &Tls->Ssh, TIPVersion::ivIPv4));
        // Callers use servers made with PlainOptions, whose password is empty and which ask for no
        // RSA step.
        Login("", nullptr);
    }

    // Shared end of both connects. The encryptor is set even when null, which takes away the one a
    // protocol starts with. The login-ack callback is set before Protocol.Connect, since the
    // acknowledgement arrives while that call runs.
    void Login(const std::string& password, std::shared_ptr<TPasswordEncryptor> encryptor) {
        Protocol.SetPasswordEncryptor(std::move(encryptor));
        // This lambda and two of those below capture `this`, so a TConnection must stay at its
        // address once Login has run.
        Protocol.SetOnLoginAck([this](const std::string& program, const std::string& version, int, int) {
            LoginAck = program + " " + version;
        });
        TTDSConnectionSettings settings;
        settings.UserName = Server.User();
        settings.Password = password;
        settings.AppName = "enginetest";
        // Socket errors turn into a SocketException that keeps the code. Server errors are
        // collected and not thrown from the callback, so a test can still read their numbers in
        // Errors after the connect has thrown; informational messages go to Infos.
        Protocol.Connect(
            settings, [](int32_t code, const std::string& text, void*) { throw SocketException(text, code); },
            [this](const TTDSServerErrorContextArray& messages, void*) {
                Errors.insert(Errors.end(), messages.begin(), messages.end());
            },
            [this](const TTDSServerErrorContext& message, void*) { Infos.push_back(message); });
        // Reached only when Connect returned normally. After a failed login Context is still null
        // and no query may be run.
        Context = std::make_unique<TTDS5CommandContext>(&Protocol);
    }

    // Runs a language request and collects every row of every result as variants.
    std::vector<std::vector<TVariant>> Query(const std::string& sql) {
        // Afterwards Errors holds the messages of this request alone. Infos is not cleared and
        // keeps growing from the login on.
        Errors.clear();
        Context->InitCommand();
        Context->FSQL = sql;
        // False asks for a real run with rows; true, as in BatchCountsErrorsAndSchemaOnly, asks
        // for the column formats without running the statement.
        Context->SendLanguage(false);
        std::vector<std::vector<TVariant>> rows;
        // Each pass handles one result. The cell buffer is made anew from FFieldInfos because the
        // next result may have other columns; a statement without rows, such as a create table,
        // adds nothing to `rows`.
        for (;;) {
            TTDSCellValues cells(Context->FFieldInfos.size());
            while (Context->FetchRow(cells, false)) {
                std::vector<TVariant> row;
                for (size_t i = 0; i < cells.size(); ++i) {
                    row.push_back(Context->CellToVariant(Context->FFieldInfos[i], cells[i]));
                }
                rows.push_back(std::move(row));
            }
            // Both conditions are needed to stop: the response must be finished and no received
            // bytes may be left unread. Leaving earlier would hand the rest of this answer to the
            // next request on the connection.
            if (Context->ResponseComplete() && !Context->ReadStream().HasData()) {
                break;
            }
            // The state of the finished result is reset before reading on, so that the formats of
            // the next one are in place when the loop sizes its cells again.
            Context->InitResult();
            Context->ReadNext();
        }
        return rows;
    }

    // The same through the fast row path: records of `block` rows, values read as spans.
    std::vector<std::vector<TVariant>> QueryBlocks(const std::string& sql, size_t block) {
        Errors.clear();
        Context->InitCommand();
        Context->FSQL = sql;
        Context->SendLanguage(false);
        std::vector<std::vector<TVariant>> rows;
        std::vector<uint8_t> records;
        std::vector<uint8_t> arena;
        for (;;) {
            // Taken afresh for each result, since the record size and the slots depend on its
            // columns.
            const TTDSRowLayout& layout = Context->RowLayout();
            // Room for `block` records: a RecordSize of 40 and a block of 3 give 120 bytes.
            records.resize(layout.RecordSize * block);
            size_t n;
            // A record size of 0 means the result has no row to lay out, so FetchBlock is not
            // called at all. Otherwise it returns the number of records filled, possibly fewer
            // than `block`, and 0 at the end of the rows.
            while (layout.RecordSize != 0 && (n = Context->FetchBlock(records, arena)) > 0) {
                for (size_t r = 0; r < n; ++r) {
                    const uint8_t* record = records.data() + r * layout.RecordSize;
                    std::vector<TVariant> row;
                    for (size_t col = 0; col < layout.Slots.size(); ++col) {
                        TTDSCellValue cell;
                        // A record opens with one null byte per column, indexed by column number;
                        // non-zero means null. The slot offsets count from the start of the
                        // record, not from the end of these flags.
                        cell.IsNull = record[col] != 0;
                        const TTDSColumnSlot& slot = layout.Slots[col];
                        const uint8_t* p = record + slot.Offset;
                        // A fixed slot holds the value itself, Size bytes long, at the slot's
                        // offset.
                        if (!cell.IsNull && slot.Kind == TTDSSlotKind::skFixed) {
                            cell.Value.assign(p, p + slot.Size);
                        } else if (!cell.IsNull && slot.Kind == TTDSSlotKind::skNumeric) {
                            // A numeric slot carries its own length in the first byte: with p[0] =
                            // 5 the value is p[1] to p[5].
                            cell.Value.assign(p + 1, p + 1 + p[0]);
                        } else if (!cell.IsNull) {
                            // Other kinds keep only an offset and a length in the record, while
                            // the bytes lie in the arena. memcpy is used because the slot need not
                            // be aligned for the struct. The value is copied out now, as the next
                            // FetchBlock gets the same arena again.
                            TTDSValueSpan span;
                            std::memcpy(&span, p, sizeof(span));
                            cell.Value.assign(arena.begin() + span.Offset, arena.begin() + span.Offset + span.Length);
                        }
                        // The same conversion as in Query, so a difference between the two paths
                        // points at the fetch and not at the decoding of a cell.
                        row.push_back(Context->CellToVariant(Context->FFieldInfos[col], cell));
                    }
                    rows.push_back(std::move(row));
                }
            }
            if (Context->ResponseComplete() && !Context->ReadStream().HasData()) {
                break;
            }
            Context->InitResult();
            Context->ReadNext();
        }
        return rows;
    }

    // Held by reference: the server object must outlive the connection.
    const test::TestServer& Server;
    std::unique_ptr<TTlsLink> Tls;  // outlives the protocol, whose transport uses its handler
    TTDS5Protocol Protocol;
    // Holds a pointer to Protocol and is declared after it, so it is destroyed first.
    std::unique_ptr<TTDS5CommandContext> Context;
    TTDSServerErrorContextArray Errors;
    TTDSServerErrorContextArray Infos;
    std::string LoginAck;
};

// A server that takes the password without an RSA step, so tests can log in with no encryptor.
// Trace is on because several tests read TraceLines, among them those that count logins.
test::TestServerOptions PlainOptions() {
    test::TestServerOptions options;
    options.Auth = "plain";
    options.Password = "";
    options.Trace = true;
    return options;
}

TEST(Tds5Login, PlainLoginSetsVersionPacketSizeEncodingAndCapabilities) {
    test::TestServer server(PlainOptions());
    ASSERT_TRUE(server.IsRunning()) << server.StartError();
    TConnection c(server);
    c.Connect("");
    EXPECT_EQ(c.Protocol.LoginAckStatus(), tdsloginack::Succeeded);
    EXPECT_EQ(c.Protocol.GetProtocolVersion(), 0x0500);
    EXPECT_EQ(c.Protocol.ServerEncoding().CodePage(), 65001u);
    EXPECT_EQ(c.Protocol.Database(), server.Database());
    EXPECT_GE(c.Protocol.MaxPacketSize(), 512);
    EXPECT_FALSE(c.LoginAck.empty());
    // The server echoes our request map in its request group.
    EXPECT_EQ(c.Protocol.ServerRequestCapabilities(), TTDS5Protocol::ClientRequestCapabilities());
    EXPECT_TRUE(c.Protocol.CanSendAttention());
    EXPECT_TRUE(c.Errors.empty());
    // The database and language changes come as severity-10 messages: info, not errors.
    ASSERT_FALSE(c.Infos.empty());
    EXPECT_EQ(c.Infos.front().Number, 5701);
    bool loginTraced = false;
    // The text must start the line (find returns 0), so the same words further along in another
    // trace line do not count.
    for (const std::string& line : server.TraceLines()) {
        loginTraced = loginTraced || line.find("LOGIN user=" + server.User() + " app=enginetest") == 0;
    }
    EXPECT_TRUE(loginTraced);
}

TEST(Tds5Login, WrongPlainPasswordFailsTheConnectWithTheServerMessage) {
    test::TestServerOptions options = PlainOptions();
    options.Password = "secret";
    test::TestServer server(options);
    ASSERT_TRUE(server.IsRunning()) << server.StartError();
    TConnection c(server);
    // The server expects \"secret\" and is sent an empty password. The connect throws, yet the
    // message has reached Errors by then, which is what the checks below rely on.
    EXPECT_THROW(c.Connect(""), Exception);
    ASSERT_FALSE(c.Errors.empty());
    EXPECT_EQ(c.Errors.front().Number, 4002);  // the server's number is kept
    EXPECT_EQ(c.Protocol.LoginAckStatus(), tdsloginack::Failed);
}

// One row of the negotiation table: how the server is started, the password the client sends and
// the outcome. The server's own password is the same for all rows and is set in
// RunNegotiatedLogin.
struct TNegotiateCase {
    const char* Name;
    std::vector<std::string> Args;  // "KEY:<file>" names a file of tests/server/keys
    const char* Password;
    bool Succeeds;
    // Left empty, it accepts whatever text the failure has, because searching for an empty string
    // succeeds at position 0.
    const char* Error = "";  // a text the connect error must hold
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const TNegotiateCase& tc, std::ostream* os) { *os << tc.Name; }

// An empty fixture that lets two tests share one table: with 8 rows and the encryptor of openssl
// or of the driver, that makes 16 runs.
class Tds5NegotiatedLogin : public ::testing::TestWithParam<TNegotiateCase> {};

// Starts a server for the case and logs in through `encryptor`, expecting the case's outcome.
void RunNegotiatedLogin(const TNegotiateCase& tc, std::shared_ptr<TPasswordEncryptor> encryptor) {
    test::TestServerOptions options;
    // UTF-8 with two non-ASCII letters. A row that is to succeed must repeat exactly these bytes
    // as its Password.
    options.Password = "pw-\xC3\xA9t\xC3\xA9";
    const std::string script = test::TestServer::ServerScript();
    // The key files lie in a folder beside the server script: \"/x/server/run.py\" gives
    // \"/x/server/keys/\".
    const std::string keys = script.substr(0, script.rfind('/')) + "/keys/";
    // A copy, since the argument may be rewritten while the table row is const.
    for (std::string arg : tc.Args) {
        // rfind with position 0 is a starts-with test: \"KEY:rsa1024.key.pem\" becomes the keys
        // folder plus \"rsa1024.key.pem\", and other arguments pass unchanged.
        if (arg.rfind("KEY:", 0) == 0) {
            arg = keys + arg.substr(4);
        }
        options.ExtraArgs.push_back(arg);
    }
    test::TestServer server(options);
    ASSERT_TRUE(server.IsRunning()) << server.StartError();
    TConnection c(server);
    if (tc.Succeeds) {
        c.Connect(tc.Password, encryptor);
        EXPECT_EQ(c.Protocol.LoginAckStatus(), tdsloginack::Succeeded);
        // The query shows that the session can be used after the exchange, not merely that an
        // acknowledgement arrived.
        EXPECT_EQ(c.Query("select 7").at(0).at(0).AsInt32(), 7);
    } else {
        try {
            c.Connect(tc.Password, encryptor);
            // FAIL records the failure and returns from this function; with GoogleTest's defaults
            // it throws nothing, so the handler below does not mistake it for a connect error.
            FAIL() << "connect succeeded";
        } catch (const Exception& e) {
            EXPECT_NE(std::string(e.what()).find(tc.Error), std::string::npos) << e.what();
        }
        EXPECT_NE(c.Protocol.LoginAckStatus(), tdsloginack::Succeeded);
    }
}

TEST_P(Tds5NegotiatedLogin, RsaExchange) {
    auto encryptor = std::make_shared<TOpenSslEncryptor>();
    RunNegotiatedLogin(GetParam(), encryptor);
    // This is expected of the failing rows too. For the 2048-bit key under kind 14 it means the
    // engine refuses after Encrypt was called and not before.
    ASSERT_EQ(encryptor->Keys.size(), 1u);  // one exchange, the key as the server sent it
}

// The same exchanges with the driver's own keys (the encryptor a connection starts with).
TEST_P(Tds5NegotiatedLogin, RsaExchangeWithOwnKeys) { RunNegotiatedLogin(GetParam(), DefaultPasswordEncryptor()); }

// The kind 14 rows name a 1024-bit key, except the one that leaves the server its default key in
// order to be refused. Name becomes part of the test name, so it must be unique and made of
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Kinds, Tds5NegotiatedLogin,
    ::testing::Values(TNegotiateCase{"Kind30Spki", {"--encrypt-kind", "30"}, "pw-\xC3\xA9t\xC3\xA9", true},
                      TNegotiateCase{"Kind14Spki1024", {"--encrypt-kind", "14", "--key", "KEY:rsa1024.key.pem"},
                                     "pw-\xC3\xA9t\xC3\xA9", true},
                      TNegotiateCase{"Kind14With2048BitKey", {"--encrypt-kind", "14"}, "pw-\xC3\xA9t\xC3\xA9", false,
                                     "kind 30 serves such keys"},
                      TNegotiateCase{"Kind30Pkcs1", {"--encrypt-kind", "30", "--key-form", "pkcs1"},
                                     "pw-\xC3\xA9t\xC3\xA9", true},
                      TNegotiateCase{"Kind30Der", {"--encrypt-kind", "30", "--key-form", "der"},
                                     "pw-\xC3\xA9t\xC3\xA9", true},
                      TNegotiateCase{"Kind30Pkcs1Der", {"--encrypt-kind", "30", "--key-form", "pkcs1-der"},
                                     "pw-\xC3\xA9t\xC3\xA9", true},
                      TNegotiateCase{"Kind30WrongPassword", {"--encrypt-kind", "30"}, "wrong", false},
                      TNegotiateCase{"Kind14WrongPassword", {"--encrypt-kind", "14", "--key", "KEY:rsa1024.key.pem"},
                                     "wrong", false}),
    [](const auto& info) { return std::string(info.param.Name); });

// Keeps each plaintext and the ciphertext the wrapped encryptor made of it.
class TCapturingEncryptor : public TPasswordEncryptor {
public:
    explicit TCapturingEncryptor(std::shared_ptr<TPasswordEncryptor> inner) : Inner(std::move(inner)) {}
    // The pair is stored after the inner call has returned. If that throws, neither list grows, so
    // Plaintexts[i] and Ciphertexts[i] belong together.
    TBytes Encrypt(std::span<const uint8_t> serverKey, std::span<const uint8_t> plaintext) override {
        TBytes out = Inner->Encrypt(serverKey, plaintext);
        Plaintexts.emplace_back(plaintext.begin(), plaintext.end());
        Ciphertexts.push_back(out);
        return out;
    }
    std::shared_ptr<TPasswordEncryptor> Inner;
    std::vector<TBytes> Plaintexts;
    std::vector<TBytes> Ciphertexts;
};

// `openssl pkeyutl -decrypt` (OAEP, SHA-1) of ciphertext under a private key file; empty when
// openssl refuses it.
TBytes OpenSslDecrypt(const std::string& keyFile, const TBytes& ciphertext) {
    char inPath[] = "/tmp/halvik-ct-XXXXXX";
    const int inFd = mkstemp(inPath);
    if (inFd < 0) {
        throw Exception("temporary file");
    }
    (void)!write(inFd, ciphertext.data(), ciphertext.size());
    close(inFd);
    // Error output is dropped because one caller decrypts a damaged ciphertext on purpose, and
    // openssl's complaint would only clutter the test log. The padding options mirror those used
    // to encrypt.
    const std::string command = "openssl pkeyutl -decrypt -inkey " + keyFile +
                                " -pkeyopt rsa_padding_mode:oaep -pkeyopt rsa_oaep_md:sha1 -in " + inPath +
                                " 2>/dev/null";
    FILE* pipe = popen(command.c_str(), "r");
    TBytes out;
    if (pipe != nullptr) {
        uint8_t buffer[4096];
        size_t n;
        while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) {
            out.insert(out.end(), buffer, buffer + n);
        }
        pclose(pipe);
    }
    unlink(inPath);
    return out;
}

// The password ciphertext the engine's own RSA step sends (kinds 14 and 30) decrypts with
// openssl and the server's private key to the very block the engine encrypted, which ends
// with the password's bytes; the server accepts the same ciphertext.
TEST(Tds5Login, EngineCiphertextDecryptsWithOpenSsl) {
    // KeyBytes is the expected ciphertext length. An RSA result is as long as the modulus: 2048 /
    // 8 = 256 bytes and 1024 / 8 = 128 bytes.
    struct TCase {
        const char* Kind;
        const char* KeyFile;
        size_t KeyBytes;
    };
    const std::string script = test::TestServer::ServerScript();
    const std::string keys = script.substr(0, script.rfind('/')) + "/keys/";
    const std::string password = "pw-\xC3\xA9t\xC3\xA9";  // UTF-8, the server's character set
    for (const TCase& tc : {TCase{"30", "rsa2048.key.pem", 256}, TCase{"14", "rsa1024.key.pem", 128}}) {
        SCOPED_TRACE(std::string("kind ") + tc.Kind);
        test::TestServerOptions options;
        options.Password = password;
        options.ExtraArgs = {"--encrypt-kind", tc.Kind, "--key", keys + tc.KeyFile};
        test::TestServer server(options);
        ASSERT_TRUE(server.IsRunning()) << server.StartError();
        TConnection c(server);
        // Wraps the engine's own encryptor, so the bytes sent to the server are the usual ones
        // while the test keeps a copy of both sides.
        auto capture = std::make_shared<TCapturingEncryptor>(DefaultPasswordEncryptor());
        c.Connect(password, capture);
        EXPECT_EQ(c.Protocol.LoginAckStatus(), tdsloginack::Succeeded);
        ASSERT_EQ(capture->Ciphertexts.size(), 1u);
        const TBytes& ciphertext = capture->Ciphertexts[0];
        EXPECT_EQ(ciphertext.size(), tc.KeyBytes);
        const TBytes plain = OpenSslDecrypt(keys + tc.KeyFile, ciphertext);
        ASSERT_FALSE(plain.empty()) << "openssl could not decrypt the engine's ciphertext";
        EXPECT_EQ(plain, capture->Plaintexts[0]);
        // Guards the subtraction below: without it a block shorter than the password would put the
        // iterator before the start of the buffer.
        ASSERT_GE(plain.size(), password.size());
        // Only the tail is compared, since other bytes may come before the password in the block.
        // Here the password takes 8 bytes, as each accented letter is two bytes in UTF-8.
        EXPECT_EQ(std::string(plain.end() - static_cast<std::ptrdiff_t>(password.size()), plain.end()), password);
        // A changed byte no longer decrypts: openssl checks the OAEP padding.
        TBytes broken = ciphertext;
        // Flips the lowest bit of the middle byte: index 128 of 256, or 64 of 128.
        broken[broken.size() / 2] ^= 0x01;
        EXPECT_TRUE(OpenSslDecrypt(keys + tc.KeyFile, broken).empty());
    }
}

// A server that sends a private key file (or anything but an RSA public key) as its key gets
// a clear refusal, before the importer could run a key derivation on it: the PuTTY file asks
// for Argon2 over 1 GiB, which would take seconds and the memory, so a quick refusal shows
// none ran.
TEST(Tds5Login, ServerKeyOtherThanAnRSAPublicKeyIsRefused) {
    struct TCase {
        const char* Name;
        std::string File;
    };
    const std::string script = test::TestServer::ServerScript();
    const std::string keys = script.substr(0, script.rfind('/')) + "/keys/";
    const std::string ssh = test::SourceDir() + "/tests/data/ssh/";
    const TCase cases[] = {
        {"PEM private key", keys + "rsa1024.key.pem"},
        {"OpenSSH private key", ssh + "rsa1024.key"},
        {"PuTTY v3 key, Argon2 over 1 GiB", ssh + "rsa1024-v3-argon2id-m1048576-t1-p1.ppk"},
        {"IETF SSH2 key", ssh + "rsa1024.ietf"},
        {"IETF SSH2 key with a password", ssh + "rsa1024-enc.ietf"},
    };
    for (const TCase& tc : cases) {
        SCOPED_TRACE(tc.Name);
        // Checks the fixture first, so a missing file is reported by its path and not as an odd
        // failure of the server or the login.
        ASSERT_TRUE(std::ifstream(tc.File).good()) << tc.File;
        test::TestServerOptions options;
        // Makes the server send the file's contents as its key, whatever they are.
        options.ExtraArgs = {"--encrypt-kind", "30", "--public-key", tc.File};
        test::TestServer server(options);
        ASSERT_TRUE(server.IsRunning()) << server.StartError();
        TConnection c(server);
        // Taken after the server has started, so the bound covers the connect alone. The steady
        // clock does not jump when the system time is set.
        const auto started = std::chrono::steady_clock::now();
        try {
            c.Connect(server.Password(), DefaultPasswordEncryptor());
            // Non-fatal on purpose: the remaining files are still tried, where FAIL would end the
            // test at the first one.
            ADD_FAILURE() << "connect succeeded";
        } catch (const Exception& e) {
            EXPECT_NE(std::string(e.what()).find("only an RSA public key"), std::string::npos) << e.what();
        }
        // Well under a second in a plain build; the bound leaves room for sanitizers.
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
        EXPECT_NE(c.Protocol.LoginAckStatus(), tdsloginack::Succeeded);
    }
}

TEST(Tds5Login, NegotiationWithoutAnEncryptorIsAClearError) {
    // Default options, unlike PlainOptions, give a server that asks for an encrypted password, so
    // a login without an encryptor cannot go on.
    test::TestServer server;
    ASSERT_TRUE(server.IsRunning()) << server.StartError();
    TConnection c(server);
    try {
        c.Connect(server.Password());
        FAIL() << "connect succeeded";
    } catch (const Exception& e) {
        EXPECT_NE(std::string(e.what()).find("encrypted password"), std::string::npos) << e.what();
    }
}

// ServerSuite supplies Server, started with the options of SuiteOptions, and SetUp logs a new
// connection in for each test. The tests create tables under different names (t_types, t_cnt,
// t_dyn); a new test should pick another name so as not to depend on whether the server is shared.
class Tds5Requests : public test::ServerSuite<Tds5Requests> {
public:
    static test::TestServerOptions SuiteOptions() { return PlainOptions(); }

protected:
    void SetUp() override {
        // A fatal failure in SetUp keeps the test body from running, so the bodies may use C
        // without checking it.
        ASSERT_TRUE(Server->IsRunning()) << Server->StartError();
        C = std::make_unique<TConnection>(*Server);
        C->Connect("");
    }
    std::unique_ptr<TConnection> C;
};

TEST_F(Tds5Requests, EveryColumnTypeDecodes) {
    C->Query(
        "create table t_types (i int, si smallint, ti tinyint, bi bigint, us unsigned smallint, ui unsigned int, "
        "ub unsigned bigint, n numeric(18,4), d decimal(38,10), m money, sm smallmoney, f float, r real, "
        "dt datetime, sdt smalldatetime, da date, tm time, bdt bigdatetime, bt bigtime, c char(5), vc varchar(40), "
        "uc univarchar(10), tx text, b binary(4), vb varbinary(8), bit1 bit, "
        "ni int null, nn numeric(10,2) null, nd date null, nu unsigned int null, nf float null)");
    // Many values sit at the edge of their type, such as 255 for tinyint, 65535 for unsigned
    // smallint and the largest money; the last five columns are null.
    C->Query(
        "insert into t_types values (-5, -300, 255, -9000000000, 65535, 4000000000, 18000000000000000000, "
        "12345678901234.5678, -1234567890123456789012345678.0123456789, 922337203685477.5807, -214748.3648, 1.5, "
        "2.25, '2024-02-29 13:14:15.997', '2024-02-29 13:14', '1753-01-01', '23:59:59.997', "
        "'2024-02-29 13:14:15.123456', '01:02:03.000004', 'ab', 'h\xC3\xA9llo', 'w\xC3\xA9', 'long text', "
        "0x01020304, 0xabcdef, 1, null, null, null, null, null)");
    const auto rows = C->Query("select * from t_types");
    ASSERT_EQ(rows.size(), 1u);
    const auto& r = rows[0];
    // 26 columns with a value (0 to 25) and 5 null ones (26 to 30).
    ASSERT_EQ(r.size(), 31u);
    EXPECT_EQ(r[0].AsInt64(), -5);
    EXPECT_EQ(r[1].AsInt64(), -300);
    EXPECT_EQ(r[2].AsInt64(), 255);  // tinyint is unsigned
    EXPECT_EQ(r[3].AsInt64(), -9000000000LL);
    EXPECT_EQ(r[4].AsInt64(), 65535);
    EXPECT_EQ(r[5].AsInt64(), 4000000000LL);
    // Read as unsigned, because 18000000000000000000 is above the largest signed 64-bit value,
    // about 9.22e18.
    EXPECT_EQ(r[6].AsUInt64(), 18000000000000000000ULL);
    EXPECT_EQ(BcdToStr(r[7].AsBcd()), "12345678901234.5678");
    EXPECT_EQ(BcdToStr(r[8].AsBcd()), "-1234567890123456789012345678.0123456789");
    // Currency is a count of ten-thousandths: 922337203685477.5807 is 9223372036854775807, the
    // largest 64-bit integer, and the smallmoney below, -214748.3648, is -2147483648.
    EXPECT_EQ(r[9].AsCurrency(), 9223372036854775807LL);
    EXPECT_EQ(r[10].AsCurrency(), -2147483648LL);
    // 1.5 and 2.25 have exact binary forms, so plain equality holds here, for real as well as for
    // float.
    EXPECT_EQ(r[11].AsDouble(), 1.5);
    EXPECT_EQ(r[12].AsDouble(), 2.25);
    EXPECT_EQ(FormatDateTime("yyyy-mm-dd hh:nn:ss.zzz", r[13].AsDateTime()), "2024-02-29 13:14:15.997");
    EXPECT_EQ(FormatDateTime("yyyy-mm-dd hh:nn", r[14].AsDateTime()), "2024-02-29 13:14");
    EXPECT_EQ(FormatDateTime("yyyy-mm-dd", r[15].AsDateTime()), "1753-01-01");
    EXPECT_EQ(FormatDateTime("hh:nn:ss.zzz", r[16].AsDateTime()), "23:59:59.997");
    // The value was stored as .123456; the format shows milliseconds, so the digits after .123 are
    // not compared. The bigtime below has only 4 microseconds, which its format leaves out
    // entirely.
    EXPECT_EQ(FormatDateTime("yyyy-mm-dd hh:nn:ss.zzz", r[17].AsDateTime()), "2024-02-29 13:14:15.123");
    EXPECT_EQ(FormatDateTime("hh:nn:ss", r[18].AsDateTime()), "01:02:03");
    // char(5) is padded with blanks by the server, and the engine hands the padding on.
    EXPECT_EQ(r[19].AsString(), "ab   ");
    EXPECT_EQ(r[20].AsString(), "h\xC3\xA9llo");
    EXPECT_EQ(r[21].AsString(), "w\xC3\xA9");
    EXPECT_EQ(r[22].AsString(), "long text");
    EXPECT_EQ(r[23].AsBytes(), (std::vector<uint8_t>{1, 2, 3, 4}));
    EXPECT_EQ(r[24].AsBytes(), (std::vector<uint8_t>{0xab, 0xcd, 0xef}));
    EXPECT_TRUE(r[25].AsBoolean());
    for (size_t i = 26; i < 31; ++i) {
        EXPECT_TRUE(r[i].IsNull()) << i;
    }
}

TEST_F(Tds5Requests, BatchCountsErrorsAndSchemaOnly) {
    C->Query("create table t_cnt (a int, b varchar(10))");
    // Turns on batch mode before the request. Each insert reports one row, so the sum checked
    // below is 1 + 1 = 2.
    C->Context->FStatementCount = 2;
    C->Query("insert into t_cnt values (1, 'x')\ninsert into t_cnt values (2, 'y')");
    EXPECT_EQ(C->Context->FRowsAffected, 2);  // batch mode: the counts add up
    EXPECT_TRUE(C->Errors.empty());
    // Back to 0, so that the following requests are not counted as a batch.
    C->Context->FStatementCount = 0;

    // A statement the server rejects does not make Query throw; the message with its number and
    // severity is left in Errors.
    C->Query("select nosuchcolumn from t_cnt");
    ASSERT_EQ(C->Errors.size(), 1u);
    EXPECT_EQ(C->Errors[0].Number, 207);
    EXPECT_EQ(C->Errors[0].Severity, 16);

    // Describe only: the formats arrive, no rows, and an INSERT does not run.
    C->Context->InitCommand();
    C->Context->FSQL = "select distinct a, b from t_cnt";
    C->Context->SendLanguage(true);
    EXPECT_EQ(C->Context->FFieldInfos.size(), 2u);
    EXPECT_FALSE(C->Context->FRowPending);
    // The rest of the description has to be read off before the next request goes out on this
    // connection.
    C->Context->ReadAllPackets();
    C->Context->InitCommand();
    C->Context->FSQL = "insert into t_cnt values (3, 'z')";
    C->Context->SendLanguage(true);
    C->Context->ReadAllPackets();
    // Still the two rows of the batch: had the described insert been run, the count would be 3.
    EXPECT_EQ(C->Query("select count(*) from t_cnt").at(0).at(0).AsInt32(), 2);
}

TEST_F(Tds5Requests, RpcWithOutputParameterAndReturnStatus) {
    // Serves as input and output. Index 1 is the argument read through GetValue, while the return
    // status and the output parameter are stored at 0 and 2 through SetValue.
    std::map<int, TVariant> values = {{1, TVariant(int32_t{21})}};
    auto& ctx = *C->Context;
    ctx.InitCommand();
    ctx.FParamRefs.clear();
    TTDSParamRef result;
    result.Index = 0;
    result.Direction = TTDSParamDirection::pdResult;
    result.DataType = tdstype::IntNType;
    result.UserType = 7;
    TTDSParamRef value;
    value.Index = 1;
    value.Direction = TTDSParamDirection::pdInput;
    value.DataType = tdstype::IntNType;
    value.UserType = 7;
    TTDSParamRef doubled;
    doubled.Index = 2;
    doubled.Direction = TTDSParamDirection::pdOutput;
    doubled.DataType = tdstype::IntNType;
    doubled.UserType = 7;
    // The order matters: the entry for the return status comes first, then the procedure's
    // parameters in their positions.
    ctx.FParamRefs = {result, value, doubled};
    // An index without an entry, as 2 is until the answer arrives, yields an empty variant.
    ctx.FCallbacks.GetValue = [&](int32_t index, int32_t) { return values.count(index) ? values[index] : TVariant(); };
    ctx.FCallbacks.SetValue = [&](int32_t index, int32_t, const TVariant& v) { values[index] = v; };
    ctx.FCallbacks.SetNull = [](int32_t, int32_t, bool) {};
    ctx.SendRPC("sp_halvik_double");
    // The procedure returns its input as the status, hence 21 here, and twice the input as the
    // output, 2 * 21 = 42. Both are in the map as soon as SendRPC returns.
    EXPECT_EQ(values[0].AsInt32(), 21);  // the return status
    EXPECT_EQ(values[2].AsInt32(), 42);  // the output parameter, by position
    EXPECT_TRUE(C->Errors.empty());
}

// Every parameter kind goes to the server, whose own decoder reads it and sends it back as a
// row of the same types; the output parameter comes back by position.
TEST_F(Tds5Requests, EveryParameterKindRoundTrips) {
    // Expected is the value as text in the form the loop below builds. A null Expected compares
    // with the value that was sent, used for the 300-character and the 400-byte rows, which are
    // too long to spell out.
    struct TParam {
        uint8_t Type;
        int32_t UserType;
        TVariant Value;
        const char* Expected;
    };
    // The row at index 2 doubles as the output parameter, and its value is repeated in the last
    // check, so a row added before it shifts both. The euro text is split into two literals
    // because a digit right after \\xAC would be read as part of the escape.
    const std::vector<TParam> params = {
        {tdstype::IntNType, 5, TVariant(int32_t{200}), "200"},
        {tdstype::IntNType, 6, TVariant(int32_t{-32768}), "-32768"},
        {tdstype::IntNType, 7, TVariant(int32_t{-2147483647}), "-2147483647"},
        {tdstype::IntNType, 42, TVariant(int64_t{-9000000000000LL}), "-9000000000000"},
        {tdstype::IntNType, 44, TVariant(int32_t{65535}), "65535"},
        {tdstype::IntNType, 45, TVariant(uint32_t{4000000000u}), "4000000000"},
        {tdstype::IntNType, 46, TVariant(uint64_t{18000000000000000000ULL}), "18000000000000000000"},
        {tdstype::VarCharType, 2, TVariant(std::string("caf\xC3\xA9")), "caf\xC3\xA9"},
        {tdstype::VarCharType, 35, TVariant(std::string("\xE2\x82\xAC" "1")), "\xE2\x82\xAC" "1"},
        {tdstype::LongCharType, 2, TVariant(std::string(300, 'x')), nullptr},
        // (the test server computes with 28 significant digits)
        {tdstype::NumericNType, 10, TVariant(StrToBcd("-1234567890123456789.12345678")), "-1234567890123456789.12345678"},
        {tdstype::FltNType, 8, TVariant(0.1), "0.1"},
        {tdstype::FltNType, 23, TVariant(0.5), "0.5"},
        {tdstype::MoneyNType, 17, TVariant::Currency(9223372036854775807LL), "$9223372036854775807"},
        {tdstype::DateTimNType, 12, TVariant::Date(EncodeDateTime(1999, 12, 31, 23, 59, 59, 997)), "1999-12-31 23:59:59.997"},
        {tdstype::DateTimNType, 22, TVariant::Date(EncodeDateTime(2001, 2, 3, 4, 5, 0, 0)), "2001-02-03 04:05:00.000"},
        {tdstype::DateNType, 37, TVariant::Date(EncodeDate(1753, 1, 1)), "1753-01-01 00:00:00.000"},
        {tdstype::TimeNType, 38, TVariant::Date(EncodeTime(12, 34, 56, 0)), "1899-12-30 12:34:56.000"},
        {tdstype::BigDateTimeNType, 187, TVariant::Date(EncodeDateTime(2024, 2, 29, 1, 2, 3, 4)), "2024-02-29 01:02:03.004"},
        {tdstype::BigTimeNType, 188, TVariant::Date(EncodeTime(1, 2, 3, 4)), "1899-12-30 01:02:03.004"},
        {tdstype::BitNType, 16, TVariant(true), "True"},
        {tdstype::VarBinaryType, 4, TVariant(std::vector<uint8_t>{0, 1, 0xFF}), "0x0001ff"},
        {tdstype::LongBinaryType, 4, TVariant(std::vector<uint8_t>(400, 0xAB)), nullptr},
        {tdstype::IntNType, 7, TVariant::Null(), "NULL"},
        {tdstype::VarCharType, 2, TVariant::Null(), "NULL"},
    };
    auto& ctx = *C->Context;
    ctx.InitCommand();
    ctx.FParamRefs.clear();
    std::map<int, TVariant> outputs;
    for (size_t i = 0; i < params.size(); ++i) {
        TTDSParamRef ref;
        ref.Index = static_cast<int32_t>(i);
        // One parameter goes both ways, to show that its value is handed back under its own
        // position among many inputs.
        ref.Direction = i == 2 ? TTDSParamDirection::pdInputOutput : TTDSParamDirection::pdInput;
        ref.DataType = params[i].Type;
        ref.UserType = params[i].UserType;
        ctx.FParamRefs.push_back(ref);
    }
    ctx.FCallbacks.GetValue = [&](int32_t index, int32_t) { return params[static_cast<size_t>(index)].Value; };
    ctx.FCallbacks.SetValue = [&](int32_t index, int32_t, const TVariant& v) { outputs[index] = v; };
    ctx.FCallbacks.SetNull = [](int32_t, int32_t, bool) {};
    ctx.SendRPC("sp_halvik_echo");
    ASSERT_TRUE(C->Errors.empty()) << C->Errors[0].Message;
    TTDSCellValues cells(ctx.FFieldInfos.size());
    // The echo has one column per parameter, which lets the loop use one index for the parameter,
    // its field and its cell.
    ASSERT_EQ(cells.size(), params.size());
    ASSERT_TRUE(ctx.FetchRow(cells, false));
    for (size_t i = 0; i < params.size(); ++i) {
        const TVariant got = ctx.CellToVariant(ctx.FFieldInfos[i], cells[i]);
        std::string text;
        // The stored type picks the text form, so a value that returns as another kind tends to
        // show up as a mismatch. Dates are written in full, which gives a bare time the day
        // 1899-12-30 seen in the table.
        if (got.IsNull()) {
            text = "NULL";
        } else if (const auto* d = got.Get<TVariant::TDate>()) {
            text = FormatDateTime("yyyy-mm-dd hh:nn:ss.zzz", d->Value);
        } else if (const auto* b = got.Get<TBcd>()) {
            text = BcdToStr(*b);
        } else if (const auto* c = got.Get<TVariant::TCurrency>()) {
            // The raw count of ten-thousandths behind a \"$\", so that a currency cannot pass for
            // an integer with the same digits.
            text = "$" + std::to_string(c->Value);
        } else if (const auto* bytes = got.Get<std::vector<uint8_t>>()) {
            if (params[i].Expected == nullptr) {
                EXPECT_EQ(*bytes, params[i].Value.AsBytes()) << i;
                // The long binary value has just been compared as bytes and needs no text.
                continue;
            }
            text = "0x";
            for (uint8_t x : *bytes) {
                // High half first, then the low half: 0x1f gives '1' and 'f'.
                text += "0123456789abcdef"[x >> 4];
                text += "0123456789abcdef"[x & 15];
            }
        } else if (got.Get<double>() != nullptr || got.Get<float>() != nullptr) {
            text = FloatToStr(got.AsDouble());
        } else {
            text = got.AsString();
        }
        if (params[i].Expected == nullptr) {
            EXPECT_EQ(text, params[i].Value.AsString()) << i;
        } else {
            EXPECT_EQ(text, params[i].Expected) << i;
        }
    }
    // The rest of the answer must be read before the next check, because returned parameters
    // follow the rows in the stream and reach SetValue only then.
    while (ctx.FetchRow(cells, false)) {
    }
    EXPECT_EQ(outputs[2].AsInt64(), -2147483647);
}

TEST_F(Tds5Requests, DynamicPrepareExecuteDeallocateWithParameters) {
    C->Query("create table t_dyn (a int, s varchar(20), n numeric(12,3), d datetime, u univarchar(10))");
    auto& ctx = *C->Context;
    // Parallel to `types` and `userTypes` and to the columns of t_dyn: the same index describes
    // one parameter in all of them.
    std::vector<TVariant> values = {TVariant(int32_t{9}), TVariant(std::string("caf\xC3\xA9")),
                                    TVariant(StrToBcd("-123.456")), TVariant::Date(EncodeDateTime(2020, 5, 6, 7, 8, 9, 10)),
                                    TVariant(std::string("\xE2\x82\xAC"))};
    const uint8_t types[] = {tdstype::IntNType, tdstype::VarCharType, tdstype::NumericNType, tdstype::DateTimNType,
                             tdstype::VarCharType};
    const int32_t userTypes[] = {7, 2, 10, 12, 35};
    ctx.FParamRefs.clear();
    for (int i = 0; i < 5; ++i) {
        TTDSParamRef ref;
        // Gives p0 to p4, the names the SQL text uses as @p0 to @p4.
        ref.Name = "p" + std::to_string(i);
        ref.Index = i;
        ref.Direction = TTDSParamDirection::pdInput;
        ref.DataType = types[i];
        ref.UserType = userTypes[i];
        ctx.FParamRefs.push_back(ref);
    }
    ctx.FCallbacks.GetValue = [&](int32_t index, int32_t) { return values[static_cast<size_t>(index)]; };
    ctx.FSQL = "insert into t_dyn values (@p0, @p1, @p2, @p3, @p4)";
    ctx.InitCommand();
    // The id 12 ties prepare, execute and deallocate together, and appears as dyn12 in the
    // server's trace. InitCommand comes before each step, because each is a request of its own.
    ctx.SendDynamic(tdsdynamic::Prepare, 12);
    ctx.InitCommand();
    ctx.SendDynamic(tdsdynamic::Execute, 12);
    ctx.InitCommand();
    ctx.SendDynamic(tdsdynamic::Deallocate, 12);
    EXPECT_TRUE(C->Errors.empty());
    // FParamRefs outlives a command, so it is emptied here; otherwise the plain select would be
    // sent with the five parameters.
    ctx.FParamRefs.clear();
    const auto rows = C->Query("select a, s, n, d, u from t_dyn");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][0].AsInt32(), 9);
    EXPECT_EQ(rows[0][1].AsString(), "caf\xC3\xA9");
    EXPECT_EQ(BcdToStr(rows[0][2].AsBcd()), "-123.456");
    EXPECT_EQ(FormatDateTime("yyyy-mm-dd hh:nn:ss.zzz", rows[0][3].AsDateTime()), "2020-05-06 07:08:09.010");
    EXPECT_EQ(rows[0][4].AsString(), "\xE2\x82\xAC");
    // Described at prepare: the execute sends the description form and gets formats, no rows.
    ctx.InitCommand();
    ctx.FParamRefs.clear();
    ctx.FSQL = "select a, s from t_dyn";
    // Must stay set for both the prepare and the execute; it is cleared further down so that later
    // commands fetch rows again.
    ctx.FDescribeAtPrepare = true;
    ctx.SendDynamic(tdsdynamic::Prepare, 13);
    ctx.InitCommand();
    ctx.SendDynamic(tdsdynamic::Execute, 13);
    EXPECT_TRUE(C->Errors.empty()) << (C->Errors.empty() ? "" : C->Errors[0].Message);
    EXPECT_EQ(ctx.FFieldInfos.size(), 2u);
    TTDSCellValues described(ctx.FFieldInfos.size());
    EXPECT_FALSE(ctx.FetchRow(described, false));
    ctx.FDescribeAtPrepare = false;
    bool prepared = false;
    for (const std::string& line : Server->TraceLines()) {
        // The trace shows the statement as the server got it: the names @p0, @p1 and so on have
        // been replaced by question marks.
        prepared = prepared || line.find("DYNAMIC prepare dyn12 create proc dyn12 as insert into t_dyn values (?, ?") == 0;
    }
    EXPECT_TRUE(prepared);
}

// ---------------------------------------------------------------- FreeTDS cross-check

// A column of the cross-check: its declared type, a literal and the kind its plain text takes
// (the kinds of tests/tds/freetds_rows.py).
struct TCrossColumn {
    const char* Name;
    const char* Declared;
    const char* Literal;
    const char* Kind;
};

// The order here fixes the column order in both tables, in the select list, in the kinds passed to
// the helper and in the final comparison. Literals go into the SQL unchanged, so text carries its
// own quotes. In the unichar row the literal is split because a `c` after \\xB2 would count as a
// hex digit.
const TCrossColumn kCrossColumns[] = {
    {"i", "int", "-5", "int"},
    {"si", "smallint", "-300", "int"},
    {"ti", "tinyint", "255", "int"},
    {"bi", "bigint", "-9000000000", "int"},
    {"us", "unsigned smallint", "65000", "int"},
    // FreeTDS's ODBC driver reads unsigned int as a signed integer: stay below 2^31
    {"ui", "unsigned int", "2000000000", "int"},
    {"ub", "unsigned bigint", "18000000000000000000", "int"},
    {"n", "numeric(18,4)", "12345678901234.5678", "dec"},
    {"d", "decimal(38,10)", "-1234567890123456789012345678.0123456789", "dec"},
    {"m", "money", "922337203685477.5807", "dec"},
    {"sm", "smallmoney", "-214748.3648", "dec"},
    {"f", "float", "-1.5e300", "float"},
    {"r", "real", "3.25", "float"},
    {"dt", "datetime", "'2024-02-29 23:59:59.997'", "datetime"},
    {"sdt", "smalldatetime", "'2024-02-29 12:31'", "datetime"},
    {"da", "date", "'1999-12-31'", "date"},
    {"tm", "time", "'13:14:15.500'", "time"},
    {"bdt", "bigdatetime", "'2024-02-29 23:59:59.123456'", "datetime"},
    {"bt", "bigtime", "'01:02:03.456123'", "time"},
    {"c", "char(5)", "'ab'", "text"},
    {"vc", "varchar(40)", "'h\xC3\xA9llo'", "text"},
    {"lvc", "varchar(300)", "'long value past 255 bytes'", "text"},
    {"nvc", "nvarchar(10)", "'nv'", "text"},
    {"uc", "unichar(4)", "'\xC3\xA4\xCE\xB2" "c'", "text"},
    {"uvc", "univarchar(10)", "'\xC5\xBElu\xC5\xA5'", "text"},
    {"tx", "text", "'long text'", "text"},
    {"utx", "unitext", "'uni \xE2\x98\x83'", "utext"},
    {"im", "image", "0x0102", "bin"},
    {"b", "binary(4)", "0xdeadbeef", "bin"},
    {"vb", "varbinary(8)", "0x00ff", "bin"},
    {"lvb", "varbinary(300)", "0x0a0b0c", "bin"},
    {"bit1", "bit", "1", "bit"},
};

// Trailing zeros of a fraction do not count: "1.2500" and "1.25" are the same number.
std::string TrimFraction(std::string text) {
    // Text without a point is returned as it is, so 100 keeps its zeros. With a point, the search
    // for a non-zero character stops at the point at the latest: \"5.000\" becomes \"5.\" and then
    // \"5\".
    if (text.find('.') != std::string::npos) {
        text.erase(text.find_last_not_of('0') + 1);
        if (text.back() == '.') {
            text.pop_back();
        }
    }
    return text;
}

// A value the engine decoded, in the plain form of `kind`.
std::string PlainText(const TVariant& v, const std::string& kind) {
    if (v.IsNull()) {
        return "NULL";
    }
    if (kind == "dec") {
        if (v.VarType() == TVarType::varCurrency) {
            const int64_t c = v.AsCurrency();
            // The sign is removed in unsigned arithmetic, because the smallest 64-bit value has no
            // positive signed counterpart.
            const uint64_t magnitude = c < 0 ? 0 - static_cast<uint64_t>(c) : static_cast<uint64_t>(c);
            std::string fraction = std::to_string(magnitude % 10000);
            // Restores leading zeros lost by to_string: 10050 leaves 50 as the remainder, padded
            // to \"0050\", so the text is \"1.0050\" and after trimming \"1.005\".
            fraction.insert(0, 4 - fraction.size(), '0');
            return TrimFraction((c < 0 ? "-" : "") + std::to_string(magnitude / 10000) + "." + fraction);
        }
        return TrimFraction(BcdToStr(v.AsBcd()));
    }
    if (kind == "float") {
        char buffer[64];
        // to_chars gives the shortest text that reads back as the same double. It writes no
        // terminating zero, hence the end pointer.
        const auto end = std::to_chars(buffer, buffer + sizeof(buffer), v.AsDouble()).ptr;
        std::string text(buffer, end);
        // 5 becomes \"5.0\", while 3.25 and 1e+300 stay. The `n` in the search set keeps \"inf\"
        // and \"nan\" from getting a \".0\".
        return text.find_first_of(".en") == std::string::npos ? text + ".0" : text;  // as Python's repr
    }
    if (kind == "datetime") {
        return FormatDateTime("yyyy-mm-dd hh:nn:ss.zzz", v.AsDateTime());
    }
    if (kind == "date") {
        return FormatDateTime("yyyy-mm-dd", v.AsDateTime());
    }
    if (kind == "time") {
        return FormatDateTime("hh:nn:ss.zzz", v.AsDateTime());
    }
    if (kind == "bin") {
        static const char digits[] = "0123456789abcdef";
        std::string text = "0x";
        for (uint8_t b : v.AsBytes()) {
            text += digits[b >> 4];
            text += digits[b & 15];
        }
        return text;
    }
    if (kind == "bit") {
        return v.AsBoolean() ? "1" : "0";
    }
    // Text, unitext and integer kinds need no special form.
    return v.AsString();
}

// The rows FreeTDS reads for sql, as lines of plain texts; `skipped` set when FreeTDS or
// pyodbc is not installed.
std::vector<std::string> FreeTdsRows(const test::TestServer& server, const std::string& sql, bool& skipped) {
    const std::string script = test::TestServer::ServerScript();
    const std::string helper = script.substr(0, script.rfind('/')) + "/../tds/freetds_rows.py";
    // Quotes an argument for the shell: a single quote inside closes the string, adds an escaped
    // quote and opens it again, so it's becomes 'it'\\''s'. The SQL needs this for its blanks and
    // commas.
    auto quote = [](const std::string& text) {
        std::string out = "'";
        for (char ch : text) {
            out += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
        }
        return out + "'";
    };
    std::string command = "/usr/bin/python3 " + quote(helper) + " " + server.Host() + " " +
                          std::to_string(server.Port()) + " " + quote(server.User()) + " " + quote(server.Password()) +
                          " " + quote(sql);
    // The kinds follow the SQL as one argument per column, in column order.
    for (const TCrossColumn& column : kCrossColumns) {
        command += std::string(" ") + column.Kind;
    }
    FILE* pipe = popen(command.c_str(), "r");
    std::string output;
    if (pipe != nullptr) {
        char buffer[4096];
        size_t n;
        while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) {
            output.append(buffer, n);
        }
    }
    // pclose returns a wait status, so the exit code has to be taken out with the W macros. If the
    // pipe could not be opened, -1 counts neither as a skip nor as success and ends in the failure
    // below.
    const int status = pipe != nullptr ? pclose(pipe) : -1;
    // Exit code 77 is the helper's way of saying that the driver or pyodbc is missing; other
    // non-zero codes are real failures.
    skipped = WIFEXITED(status) && WEXITSTATUS(status) == 77;
    std::vector<std::string> lines;
    std::istringstream in(output);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    if (!skipped && !(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
        ADD_FAILURE() << "freetds_rows.py failed: " << output;
    }
    return lines;
}

// Every type the server sends, in its nullable and its NOT NULL wire form, decoded by the
// engine (per row and through the fast row path) exactly as FreeTDS reads the same rows.
TEST(Tds5CrossCheck, RowsMatchFreeTds) {
    test::TestServer server;  // FreeTDS logs in with the password in its login record, we with RSA
    ASSERT_TRUE(server.IsRunning()) << server.StartError();
    TConnection c(server);
    c.Connect(server.Password(), DefaultPasswordEncryptor());
    // One pass over the table builds the two column definitions, the literals and the select list,
    // so they cannot fall out of step.
    std::string nullable, notNull, values, names;
    for (const TCrossColumn& column : kCrossColumns) {
        const bool first = values.empty();
        const std::string sep = first ? "" : ", ";
        // bit1 is declared without \"null\", which is why the second row of x_null below has to
        // supply a value for it.
        nullable += sep + column.Name + " " + column.Declared + (std::strcmp(column.Name, "bit1") == 0 ? "" : " null");
        notNull += sep + column.Name + " " + column.Declared + " not null";
        values += sep + column.Literal;
        names += sep + column.Name;
    }
    c.Query("create table x_null (k int, " + nullable + ")");
    c.Query("insert into x_null values (1, " + values + ")");
    // Leaves every cross-checked column but bit1 null, which exercises the null form of each type.
    c.Query("insert into x_null (k, bit1) values (2, 0)");
    c.Query("create table x_notnull (k int, " + notNull + ")");
    c.Query("insert into x_notnull values (1, " + values + ")");
    ASSERT_TRUE(c.Errors.empty()) << c.Errors[0].Message;
    for (const char* table : {"x_null", "x_notnull"}) {
        SCOPED_TRACE(table);
        // Ordering by k gives both clients the same row order; k itself is not selected, so the
        // columns match kCrossColumns one to one.
        const std::string sql = std::string("select ") + names + " from " + table + " order by k";
        bool skipped = false;
        const std::vector<std::string> expected = FreeTdsRows(server, sql, skipped);
        if (skipped) {
            GTEST_SKIP() << "FreeTDS's ODBC driver or pyodbc is not installed";
        }
        // x_null holds the row of values and the row of nulls, x_notnull the row of values alone.
        // This keeps an empty helper output from passing as agreement.
        ASSERT_EQ(expected.size(), std::strcmp(table, "x_null") == 0 ? 2u : 1u);
        for (int path = 0; path < 2; ++path) {
            SCOPED_TRACE(path == 0 ? "per row" : "fast row path");
            // A block of 3 is larger than either result, so the fast path is tested with a partly
            // filled block.
            const auto rows = path == 0 ? c.Query(sql) : c.QueryBlocks(sql, 3);
            ASSERT_EQ(rows.size(), expected.size());
            for (size_t r = 0; r < rows.size(); ++r) {
                std::vector<std::string> theirs;
                std::istringstream in(expected[r]);
                for (std::string cell; std::getline(in, cell, '\t');) {
                    theirs.push_back(cell);
                }
                // Both widths are asserted before the loop indexes the two rows by column.
                ASSERT_EQ(theirs.size(), std::size(kCrossColumns));
                ASSERT_EQ(rows[r].size(), std::size(kCrossColumns));
                for (size_t i = 0; i < std::size(kCrossColumns); ++i) {
                    const TCrossColumn& column = kCrossColumns[i];
                    std::string mine = PlainText(rows[r][i], column.Kind);
                    std::string other = theirs[i];
                    if (std::strcmp(column.Kind, "dec") == 0) {
                        // PlainText has trimmed our side already; the helper's decimals need the
                        // same treatment to compare as text.
                        other = TrimFraction(other);
                    }
                    EXPECT_EQ(mine, other) << column.Declared << " row " << r;
                }
            }
        }
    }
}

struct TCharsetCase {
    // Used three times: as the server's --charset value, as the name the client must report, and
    // in the test name.
    const char* Name;
    uint32_t CodePage;
    const char* Text;  // UTF-8 text the character set can hold
};

class Tds5Charsets : public ::testing::TestWithParam<TCharsetCase> {};

// With the server's 8-bit text in iso_1, cp850 or sjis, non-ASCII text round-trips in SQL
// text, rows and parameters; a non-ASCII user name and password log in through both RSA
// exchanges (kind 30 with the engine's own RSA step, kind 14 through openssl).
TEST_P(Tds5Charsets, NonAsciiTextRoundTrips) {
    const TCharsetCase& tc = GetParam();
    const std::string script = test::TestServer::ServerScript();
    const std::string key14 = script.substr(0, script.rfind('/')) + "/keys/rsa1024.key.pem";
    // This loop tests the login alone, with a new server per kind. The user name and the password
    // both contain text of the character set, so each must be converted before it is sent and
    // encrypted.
    for (const char* kind : {"14", "30"}) {
        SCOPED_TRACE(std::string("kind ") + kind);
        test::TestServerOptions options;
        options.User = std::string("u") + tc.Text;
        options.Password = std::string("p\xC3\xA4") + tc.Text;
        options.ExtraArgs = {"--charset", tc.Name, "--encrypt-kind", kind};
        // Kind 14 is refused with a 2048-bit key, as the negotiation tests check, so it gets the
        // 1024-bit one.
        if (std::strcmp(kind, "14") == 0) {
            options.ExtraArgs.insert(options.ExtraArgs.end(), {"--key", key14});
        }
        test::TestServer server(options);
        ASSERT_TRUE(server.IsRunning()) << server.StartError();
        TConnection c(server);
        c.Connect(options.Password, std::strcmp(kind, "14") == 0
                                         ? std::shared_ptr<TPasswordEncryptor>(std::make_shared<TOpenSslEncryptor>())
                                         : DefaultPasswordEncryptor());
        EXPECT_EQ(c.Protocol.LoginAckStatus(), tdsloginack::Succeeded);
    }
    test::TestServerOptions options;
    options.Password = "p\xC3\xA4ss";
    options.ExtraArgs = {"--charset", tc.Name, "--encrypt-kind", "30"};
    test::TestServer server(options);
    ASSERT_TRUE(server.IsRunning()) << server.StartError();
    TConnection c(server);
    c.Connect("p\xC3\xA4ss", std::make_shared<TOpenSslEncryptor>());
    EXPECT_EQ(c.Protocol.CharsetName(), tc.Name);
    EXPECT_EQ(c.Protocol.ServerEncoding().CodePage(), tc.CodePage);
    c.Query("create table t_cs (a varchar(40), b varchar(40))");
    const std::string text = tc.Text;
    // One value in the SQL text, one as a parameter.
    auto& ctx = *c.Context;
    TTDSParamRef ref;
    // Matches @p in the insert below. Query sends the entries of FParamRefs along with the
    // language text.
    ref.Name = "p";
    ref.Direction = TTDSParamDirection::pdInput;
    ref.DataType = tdstype::VarCharType;
    ref.UserType = 2;
    ctx.FParamRefs = {ref};
    ctx.FCallbacks.GetValue = [&](int32_t, int32_t) { return TVariant(text); };
    c.Query("insert into t_cs values ('" + text + "', @p)");
    // Emptied before the select, which has no parameter.
    ctx.FParamRefs.clear();
    EXPECT_TRUE(c.Errors.empty()) << (c.Errors.empty() ? "" : c.Errors[0].Message);
    // The text is also in the where clause, so a conversion that differs between the two requests
    // would find no row.
    const auto rows = c.Query("select a, b from t_cs where a = '" + text + "'");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][0].AsString(), text);
    EXPECT_EQ(rows[0][1].AsString(), text);
}

INSTANTIATE_TEST_SUITE_P(Names, Tds5Charsets,
                         ::testing::Values(TCharsetCase{"iso_1", 28591, "caf\xC3\xA9 \xC3\xB1\xC3\xBF"},
                                           TCharsetCase{"cp850", 850, "caf\xC3\xA9 \xC3\xB1 \xE2\x96\x91"},
                                           TCharsetCase{"sjis", 932, "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E"}),
                         [](const auto& info) { return std::string(info.param.Name); });

// ---------------------------------------------------------------------------------------
// The engine over TLS 1.3: stunnel speaking TLS 1.3 alone in front of the test server,
// reached through an SSL handler whose Protocols the test extends with spTls13 (no
// connection key does).

using test::DriverCert;

// Counts trace lines that begin with LOGIN, so the server must run with Trace on, as PlainOptions
// sets it.
size_t CountLogins(const test::TestServer& server) {
    size_t n = 0;
    for (const std::string& line : server.TraceLines()) {
        n += line.rfind("LOGIN", 0) == 0 ? 1 : 0;
    }
    return n;
}

// A TLS 1.3-only stunnel in front of `server` presenting `chain` (leaf first, fixture names).
test::TStunnelOptions Tls13InFrontOf(const test::TestServer& server, const std::vector<std::string>& chain) {
    test::TStunnelOptions options;
    options.ConnectPort = server.Port();
    for (const std::string& file : chain) {
        options.CertChain.push_back(DriverCert(file));
    }
    // One key serves the whole set of leaf fixtures, so a certificate added to them has to be made
    // for this key.
    options.Key = DriverCert("leaf.key");
    // No older version can be agreed on, so a connection that succeeds has used TLS 1.3.
    options.SslVersionMin = "TLSv1.3";
    return options;
}

constexpr const char* kTls13Suites[] = {"TLS_AES_128_GCM_SHA256", "TLS_AES_256_GCM_SHA384",
                                        "TLS_CHACHA20_POLY1305_SHA256"};

// The handler with TLS 1.3 added to its protocols and its suites: `suite` alone, or with ""
// the three TLS 1.3 suites after its default ones (the defaults hold none, and a TLS 1.3
// hello without a TLS 1.3 suite gets handshake_failure).
std::unique_ptr<TTlsLink> Tls13Link(const std::string& suite = {}) {
    auto link = std::make_unique<TTlsLink>();
    // Adds to the handler's set and leaves the versions already in it enabled.
    link->Handler.Protocols.Include(spTls13);
    if (!suite.empty()) {
        // Replaces the default list, so the handshake can settle on this suite or fail.
        link->Handler.CipherSuites = {TCipherSuites::NameToCipherSuite(suite)};
    } else {
        for (const char* name : kTls13Suites) {
            link->Handler.CipherSuites.push_back(TCipherSuites::NameToCipherSuite(name));
        }
    }
    // Trusts the fixtures' own CA. The refusal row AnotherCa depends on this, as its certificate
    // comes from a different issuer.
    link->Ssl.CA = DriverCert("ca.pem");
    return link;
}

// Every cell as text, so that two fetches compare cell by cell.
std::vector<std::vector<std::string>> AsText(const std::vector<std::vector<TVariant>>& rows) {
    std::vector<std::vector<std::string>> text;
    text.reserve(rows.size());
    for (const auto& row : rows) {
        std::vector<std::string>& cells = text.emplace_back();
        for (const TVariant& value : row) {
            // Null gets a text of its own, so that it does not compare equal to an empty string.
            cells.push_back(value.IsNull() ? std::string("<null>") : value.AsString());
        }
    }
    return text;
}

// The connect's failure text; empty when it connected.
std::string ConnectFailure(TConnection& c, std::unique_ptr<TTlsLink> link, const std::string& host, int port) {
    try {
        // The link moves into the connection even when this throws, so the handler stays alive as
        // long as `c`.
        c.ConnectOverTls(std::move(link), host, port);
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

struct TTls13Case {
    const char* Name;
    const char* Suite;        // stunnel's ciphersuites and the handler's one suite; "": every one
    bool ClientCertificate;   // stunnel requires one (verifyChain); SSL Cert and SSL Key give it
};

void PrintTo(const TTls13Case& tc, std::ostream* os) { *os << tc.Name; }

const TTls13Case kTls13Cases[] = {
    {"HandlerSuites", "", false},
    {"Aes128Gcm", "TLS_AES_128_GCM_SHA256", false},
    {"Aes256Gcm", "TLS_AES_256_GCM_SHA384", false},
    {"ChaCha20Poly1305", "TLS_CHACHA20_POLY1305_SHA256", false},
    {"ClientCertificate", "", true},
};

// A suite of TLS 1.3 rows sharing one test server with the 100,000-row table.
template <typename Case>
class TTls13Suite : public ::testing::TestWithParam<Case> {
protected:
    // Runs once per test suite. Tds5OverTls13 and Tds5Tls13ClientCertificate derive from the same
    // instantiation and so share one FServer variable, but as suites run one after another, each
    // starts its own server after the previous one was reset. The refusal suite has a variable of
    // its own.
    static void SetUpTestSuite() {
        test::TestServerOptions options = PlainOptions();
        options.ExtraArgs = {"--bench-rows", "100000"};
        FServer = std::make_unique<test::TestServer>(options);
    }
    // Stops the server when the suite ends and not at program exit, when static objects are
    // destroyed.
    static void TearDownTestSuite() { FServer.reset(); }
    void SetUp() override {
        if (!FServer->IsRunning()) {
            GTEST_SKIP() << FServer->StartError();
        }
    }
    static inline std::unique_ptr<test::TestServer> FServer;
};

class Tds5OverTls13 : public TTls13Suite<TTls13Case> {};

// Queries and a 100,000-row fetch over TLS 1.3 give what the same queries give over TCP; a
// client certificate stunnel asks for is sent from SSL Cert and SSL Key.
TEST_P(Tds5OverTls13, QueriesAndBigFetchMatchTcp) {
    const TTls13Case& tc = GetParam();
    test::TStunnelOptions options = Tls13InFrontOf(*FServer, {"localhost.pem"});
    options.Ciphersuites = tc.Suite;
    if (tc.ClientCertificate) {
        // Setting the CA file makes stunnel demand a client certificate and check it.
        options.VerifyCAfile = DriverCert("ca.pem");
    }
    test::TStunnelPeer stunnel(options);
    ASSERT_TRUE(stunnel.IsRunning()) << stunnel.StartError();

    auto link = Tls13Link(tc.Suite);
    if (tc.ClientCertificate) {
        link->Ssl.Cert = DriverCert("client.pem");
        link->Ssl.Key = DriverCert("leaf.key");
    }
    TConnection tls(*FServer);
    ASSERT_EQ(ConnectFailure(tls, std::move(link), "localhost", stunnel.Port()), "");
    // The reference: a direct connection to the very server that stands behind stunnel, so both
    // read the same data.
    TConnection tcp(*FServer);
    tcp.Connect("");
    for (const char* sql : {"select 1, 'two', 3.25, convert(numeric(20,4), 12345.6789)", "select * from bench_rows"}) {
        SCOPED_TRACE(sql);
        const auto overTcp = AsText(tcp.Query(sql));
        const auto overTls = AsText(tls.Query(sql));
        EXPECT_TRUE(tls.Errors.empty());
        // The sizes are compared on their own to give a readable message. The contents go through
        // EXPECT_TRUE, which does not try to print the 100,000 rows on a mismatch.
        EXPECT_EQ(overTls.size(), overTcp.size());
        EXPECT_TRUE(overTls == overTcp);
    }
    // Two empty results would also be equal, so this makes sure that the large table was really
    // fetched.
    EXPECT_EQ(AsText(tls.Query("select * from bench_rows")).size(), 100000u);
}

INSTANTIATE_TEST_SUITE_P(Rows, Tds5OverTls13, ::testing::ValuesIn(kTls13Cases),
                         [](const auto& info) { return std::string(info.param.Name); });


// Uses TEST_F on a parameterised base, so its test must not call GetParam.
class Tds5Tls13ClientCertificate : public TTls13Suite<TTls13Case> {};

// stunnel requires a client certificate and none is given. In TLS 1.3 its refusal comes after
// our Finished, when the login may already be on its way: the connect fails (the alert or the
// reset, whichever the timing brings first) and never hangs tearing the connection down.
TEST_F(Tds5Tls13ClientCertificate, MissingOneFailsTheConnect) {
    test::TStunnelOptions options = Tls13InFrontOf(*FServer, {"localhost.pem"});
    options.VerifyCAfile = DriverCert("ca.pem");
    test::TStunnelPeer stunnel(options);
    ASSERT_TRUE(stunnel.IsRunning()) << stunnel.StartError();
    // Repeated because which sign of the refusal arrives first depends on timing; each round uses
    // a new connection.
    for (int round = 0; round < 5; ++round) {
        TConnection c(*FServer);
        // The link has a CA but neither Ssl.Cert nor Ssl.Key, so there is nothing to answer
        // stunnel's request with.
        EXPECT_NE(ConnectFailure(c, Tls13Link(), "localhost", stunnel.Port()), "");
    }
}

struct TTls13RefusalCase {
    const char* Name;
    std::vector<std::string> Chain;  // fixtures stunnel presents, leaf first; empty: a revoked leaf made now
    const char* Host;                // the server name the handler is given
    const char* Reason;              // in the failure text, as the driver over TLS 1.2 says it
};

void PrintTo(const TTls13RefusalCase& tc, std::ostream* os) { *os << tc.Name; }

const TTls13RefusalCase kTls13Refusals[] = {
    {"AnotherCa", {"other.pem"}, "localhost", "the issuer was not found (CN=Halvik Other CA)"},
    {"HostNotInCertificate", {"localhost.pem"}, "127.0.0.1", "Invalid subject name"},
    {"Expired", {"expired.pem"}, "localhost", "Cert not validity period"},
    {"Revoked", {}, "localhost", "revoked"},
};

class Tds5Tls13Refusal : public TTls13Suite<TTls13RefusalCase> {};

// Each certificate the TLS 1.2 handshake refuses is refused over TLS 1.3 with the same text,
// before any byte of the TDS conversation leaves: stunnel forwards nothing and the server
// logs no login.
TEST_P(Tds5Tls13Refusal, FailsBeforeAnyByteWithTheTls12Text) {
    const TTls13RefusalCase& tc = GetParam();
    // Process id and case name keep the folders of parallel runs and of different rows apart.
    const std::filesystem::path folder = std::filesystem::temp_directory_path() /
                                         ("halvik-tls13-refusal-" + std::to_string(::getpid()) + "-" + tc.Name);
    std::filesystem::create_directories(folder);
    std::unique_ptr<test::TPeerProcess> crlPoint;
    test::TStunnelOptions options = Tls13InFrontOf(*FServer, tc.Chain);
    // An empty Chain left CertChain empty above; it is filled here with a certificate made for
    // this run, because the address of its CRL contains a port picked just now.
    if (tc.Chain.empty()) {
        // A leaf whose CRL, served on loopback, lists it.
        const int httpPort = test::FreePort();
        // Returns an error text, so the empty string means success and a failure prints its
        // reason.
        ASSERT_EQ(test::MakeLeafWithDistributionPoint(folder, "http://127.0.0.1:" + std::to_string(httpPort) + "/ca.crl",
                                                      true),
                  "");
        crlPoint = std::make_unique<test::TPeerProcess>(
            std::vector<std::string>{test::Python, "-m", "http.server", std::to_string(httpPort), "--bind",
                                     "127.0.0.1", "--directory", folder.string()},
            folder / "http.log");
        // The CRL must be reachable before the handshake starts, or the client could not learn
        // that the leaf is revoked.
        ASSERT_TRUE(crlPoint->WaitForPort(httpPort));
        options.CertChain = {(folder / "leaf.pem").string()};
    }
    test::TStunnelPeer stunnel(options);
    ASSERT_TRUE(stunnel.IsRunning()) << stunnel.StartError();
    // The server is shared by the rows of this suite, so the check below compares with the count
    // from before and not with zero.
    const size_t logins = CountLogins(*FServer);

    TConnection c(*FServer);
    const std::string failure = ConnectFailure(c, Tls13Link(), tc.Host, stunnel.Port());
    EXPECT_NE(failure.find(tc.Reason), std::string::npos) << failure;
    // stunnel logs its byte totals when it closes the connection, which may be after the client's
    // error. The log is polled every 50 ms for up to 3 seconds, and the checks then run on
    // whatever it holds.
    const auto waitEnd = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (stunnel.Log().find("byte(s) sent to socket") == std::string::npos &&
           std::chrono::steady_clock::now() < waitEnd) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    const std::string log = stunnel.Log();
    // The blank before the 0 matters: without it \"10 byte(s)\" would match as well.
    EXPECT_NE(log.find(" 0 byte(s) sent to socket"), std::string::npos) << log;
    // A stricter sign than the byte count: stunnel did not even open its connection to the server.
    EXPECT_EQ(log.find("s_connect: connected"), std::string::npos) << log;
    EXPECT_EQ(CountLogins(*FServer), logins);
    // The HTTP server serves this folder and logs into it, so it is stopped before the folder is
    // removed.
    crlPoint.reset();
    // With an error code remove_all reports a failure instead of throwing, so a leftover file does
    // not fail the test.
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
}

INSTANTIATE_TEST_SUITE_P(Rows, Tds5Tls13Refusal, ::testing::ValuesIn(kTls13Refusals),
                         [](const auto& info) { return std::string(info.param.Name); });

}  // namespace
}  // namespace halvik
