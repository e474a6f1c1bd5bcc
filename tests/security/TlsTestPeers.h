#pragma once

// TLS test servers: a test CA with an RSA and a P-256 leaf for DNS:localhost, and openssl
// s_server on a free loopback port, stopped when the object goes.

#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "crypto/ScError.h"
#include "security/keystore/ScStorage.h"
#include "security/tls/ScSSLClient.h"

#include "security/keys/ScKey.h"
#include "security/x509/ScCertificate.h"
#include "tests/net/ProxyPeers.h"
#include "tests/support/ProgramRunner.h"

namespace halvik::test {

// A test CA with an RSA and a P-256 leaf for DNS:localhost, made anew in a private folder
// (removed afterwards).
class TServerCerts {
public:
    TServerCerts() {
        Dir = std::filesystem::temp_directory_path() /
              ("halvik-tlsclient-" + std::to_string(::getpid()) + "-" + std::to_string(++Sets()));
        std::filesystem::create_directories(Dir);
        const std::string d = Dir.string() + "/";
        // Each set's CA has a name of its own: another set's CA is unknown, not a namesake.
        CaName = "halvik-test-ca-" + std::to_string(Sets());
        Ok = Run("openssl req -x509 -newkey rsa:2048 -nodes -keyout " + d + "ca.key -out " + d +
                 "ca.pem -subj /CN=" + CaName +
                 " -days 2 -addext basicConstraints=critical,CA:TRUE "
                 "-addext keyUsage=critical,keyCertSign,cRLSign") &&
             Leaf(d, "rsa", "-newkey rsa:2048") &&
             Leaf(d, "ec", "-newkey ec -pkeyopt ec_paramgen_curve:P-256");
    }
    // Client leaves (clientAuth) of this CA: RSA, an RSA key whose certificate the CA signed
    // with PSS, P-256 and P-384.
    bool MakeClientLeaves() {
        const std::string d = Dir.string() + "/";
        return Leaf(d, "client-rsa", "-newkey rsa:2048", "clientAuth") &&
               Leaf(d, "client-rsapss", "-newkey rsa:2048", "clientAuth",
                    "-sigopt rsa_padding_mode:pss -sigopt rsa_pss_saltlen:32 -sha256") &&
               Leaf(d, "client-p256", "-newkey ec -pkeyopt ec_paramgen_curve:P-256", "clientAuth") &&
               Leaf(d, "client-p384", "-newkey ec -pkeyopt ec_paramgen_curve:P-384", "clientAuth");
    }
    // The certificate with its private key attached.
    std::shared_ptr<TScCertificate> WithKey(const std::string& name) const {
        auto certificate = TScCertificate::Create();
        certificate->ImportFromFile(Path(name + ".pem"));
        certificate->GetKey()->ImportFromFile(Path(name + ".key"));
        return certificate;
    }
    ~TServerCerts() {
        std::error_code ignored;
        std::filesystem::remove_all(Dir, ignored);
    }
    std::string Path(const std::string& name) const { return (Dir / name).string(); }

    // One more RSA leaf signed by the CA for the names given (subjectAltName entries), for
    // the extended key usage given, with extension lines of its own (printf text, e.g.
    // "crlDistributionPoints=URI:http://x/ca.crl\\n").
    bool AddLeaf(const std::string& name, const std::string& extraExtensions, const std::string& usage = "serverAuth",
                 const std::string& names = "DNS:localhost") const {
        return Leaf(Dir.string() + "/", name, "-newkey rsa:2048", usage, "", extraExtensions, names);
    }
    // Revokes the named leaf (none: revokes nothing) and writes the CA's CRL, DER, as
    // crlName.
    bool WriteCRL(const std::string& crlName, const std::string& revokedLeaf = {}) const {
        const std::string d = Dir.string() + "/";
        const bool setUp =
            Run("test -f " + d + "index.txt || touch " + d + "index.txt") &&
            Run("test -f " + d + "crlnumber || echo 01 > " + d + "crlnumber") &&
            Run("printf '[ca]\\ndefault_ca=d\\n[d]\\ndatabase=" + d + "index.txt\\ncrlnumber=" + d +
                "crlnumber\\ndefault_md=sha256\\ndefault_crl_days=2\\n' > " + d + "ca.cnf");
        return setUp &&
               (revokedLeaf.empty() || Run("openssl ca -config " + d + "ca.cnf -keyfile " + d + "ca.key -cert " + d +
                                           "ca.pem -revoke " + d + revokedLeaf + ".pem")) &&
               Run("openssl ca -gencrl -config " + d + "ca.cnf -keyfile " + d + "ca.key -cert " + d + "ca.pem -out " +
                   d + crlName + ".pem") &&
               Run("openssl crl -in " + d + crlName + ".pem -outform DER -out " + d + crlName);
    }

    std::filesystem::path Dir;
    std::string CaName;  // the CA's common name
    bool Ok = false;

private:
    static int& Sets() {
        static int sets = 0;
        return sets;
    }
    // The command's own output is dropped; redirections inside it stand.
    static bool Run(const std::string& command) {
        return RunCommand("(" + command + ") >/dev/null 2>&1", {}).ExitStatus == 0;
    }
    static bool Leaf(const std::string& d, const std::string& name, const std::string& keyArgs,
                     const std::string& usage = "serverAuth", const std::string& signArgs = "",
                     const std::string& extraExtensions = "", const std::string& names = "DNS:localhost") {
        const std::string ext = d + name + ".ext";
        return Run("printf 'subjectAltName=" + names + "\\nextendedKeyUsage=" + usage + "\\n" + extraExtensions +
                   "' > " + ext) &&
               Run("openssl req -new " + keyArgs + " -nodes -keyout " + d + name + ".key -out " + d + name +
                   ".csr -subj /CN=localhost") &&
               Run("openssl x509 -req -in " + d + name + ".csr -CA " + d + "ca.pem -CAkey " + d +
                   "ca.key -CAcreateserial -days 2 " + signArgs + " -extfile " + ext + " -out " + d + name + ".pem");
    }
};

// openssl s_server on a free loopback port with the leaf `leaf` ("rsa" or "ec"; empty: no
// certificate, for the anonymous suites). Mode "-rev"
// answers each line reversed; "-WWW" serves the files of the certificates' folder (the
// server runs there) for "GET /name".
struct TServer {
    TServer(const TServerCerts& certs, const std::string& leaf, const std::vector<std::string>& extra,
            const std::string& mode = "-rev")
        : Port(FreePort()) {
        std::vector<std::string> argv{"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(Port), mode,
                                      "-quiet"};
        if (leaf.empty()) {
            argv.emplace_back("-nocert");  // anonymous suites
        } else {
            argv.insert(argv.end(), {"-cert", certs.Path(leaf + ".pem"), "-key", certs.Path(leaf + ".key")});
        }
        argv.insert(argv.end(), extra.begin(), extra.end());
        if (mode == "-WWW") {
            std::string command = "cd '" + certs.Dir.string() + "' && exec";
            for (const auto& a : argv) {
                command += " '" + a + "'";
            }
            argv = {"sh", "-c", command};
        }
        Process =
            std::make_unique<TPeerProcess>(argv, certs.Dir / ("s_server-" + std::to_string(Port) + ".log"));
        Up = Process->WaitForPort(Port);
    }
    int Port;
    std::unique_ptr<TPeerProcess> Process;
    bool Up = false;
};

inline std::span<const uint8_t> Bytes(const std::string& text) {
    return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// One line there and its reversal back (s_server -rev answers line by line): send writes,
// read returns what has arrived (0 or less at the end).
template <class TSend, class TRead>
std::string Exchange(TSend send, TRead read, const std::string& line) {
    send(Bytes(line + "\n"));
    std::string answer;
    std::vector<uint8_t> buffer(4096);
    while (answer.find('\n') == std::string::npos) {
        const int32_t n = read(std::span(buffer));
        if (n <= 0) {
            break;
        }
        answer.append(reinterpret_cast<const char*>(buffer.data()), static_cast<size_t>(n));
    }
    return answer;
}

// The same exchange through a TLS client component.
inline std::string Exchange(TScSSLClient& client, const std::string& line) {
    return Exchange([&](std::span<const uint8_t> b) { return client.WriteBuffer(b); },
                    [&](std::span<uint8_t> b) { return client.ReadNoWait(b); }, line);
}

// The error an action raised; none when it succeeded.
inline std::optional<TScErrorCode> CodeOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const EScError& e) {
        return e.ErrorCode();
    } catch (...) {
        return seInternalError;
    }
    return std::nullopt;
}

// A client to host and port on loopback that trusts the test CA through a memory storage
// (named "ca"), offering TLS 1.2.
inline std::unique_ptr<TScSSLClient> MakeClient(const TServerCerts& certs, int port, const std::string& host,
                                                const std::string& serverName = {}) {
    auto client = std::make_unique<TScSSLClient>();
    auto storage = TScMemoryStorage::Create();
    auto ca = TScCertificate::Create();
    ca->ImportFromFile(certs.Path("ca.pem"));
    ca->SetName("ca");
    storage->GetCertificates()->Add(ca);
    client->SetStorage(storage);
    client->SetCACertName("ca");
    client->SetHostName(host);
    client->SetPort(port);
    client->SetProtocols({spTls12});
    TScSSLSecurityOptions security;
    security.ServerName = serverName;
    client->SetSecurityOptions(security);
    return client;
}

// Tests against openssl s_server: skipped without openssl; the test CA and its leaves are
// made for each test.
class TPeerTest : public testing::Test {
protected:
    void SetUp() override {
        if (!HaveProgram("openssl")) {
            GTEST_SKIP() << "openssl is not installed";
        }
        ASSERT_TRUE(FCerts.Ok);
    }
    TServerCerts FCerts;
};

}  // namespace halvik::test
