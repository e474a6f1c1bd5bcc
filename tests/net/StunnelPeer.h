#pragma once

// stunnel4 as the TLS terminator of the driver tests: in the foreground of its own process,
// with a private configuration and pid file in a private folder, accepting on a free
// loopback port and forwarding to a loopback port; stopped by its process id. Server mode
// puts TLS in front of the test server; client mode (FreeTDS beside the driver) speaks TLS
// to another stunnel and offers plain TCP to its caller.

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "tests/net/ProxyPeers.h"
#include "tests/support/ProgramRunner.h"
#include "tests/support/TestPaths.h"

namespace halvik::test {

struct TStunnelOptions {
    int ConnectPort = 0;                 // where the plain (server mode) or TLS (client mode) side goes
    std::vector<std::string> CertChain;  // server mode: the leaf first, then issuers (PEM files)
    std::string Key;                     // the certificate's key
    std::string SslVersionMax;           // e.g. "TLSv1.1"; empty: stunnel's default
    std::string SslVersionMin;           // e.g. "TLSv1"; empty: stunnel's default
    std::string Ciphers;                 // e.g. "DEFAULT:@SECLEVEL=0"
    std::string Ciphersuites;            // TLS 1.3 suites, e.g. "TLS_AES_128_GCM_SHA256"
    std::string VerifyCAfile;            // set: verifyChain = yes with this CAfile (a client certificate is required)
    bool Client = false;                 // client mode: TLS towards ConnectPort
    std::string CheckHost;               // client mode: the name the server's certificate must hold
};

// The folder of the driver's TLS fixtures (tests/data/tls/driver/make-driver-certs.sh).
inline std::string DriverCertsDir() {
    return SourceDir() + "/tests/data/tls/driver";
}

inline std::string DriverCert(const std::string& name) {
    return DriverCertsDir() + "/" + name;
}

// In `folder`: a localhost leaf of the test CA whose CRL distribution point is `url`
// (leaf.pem), and the CA's CRL (ca.crl, DER) that lists it when `revoked`. Made with openssl
// at run time, as the point names a port chosen now. Empty on success, else openssl's output.
inline std::string MakeLeafWithDistributionPoint(const std::filesystem::path& folder, const std::string& url,
                                                 bool revoked) {
    const std::string d = folder.string();
    std::ofstream(folder / "ca.cnf") << "[ca]\ndefault_ca = ca_default\n[ca_default]\ndatabase = " << d
                                     << "/index.txt\nnew_certs_dir = " << d << "\nserial = " << d
                                     << "/serial\ncrlnumber = " << d
                                     << "/crlnumber\ndefault_md = sha256\npolicy = any\ncopy_extensions = none\n"
                                        "unique_subject = no\ndefault_crl_days = 30\n[any]\ncommonName = optional\n"
                                        "[leaf]\nbasicConstraints = CA:FALSE\nsubjectAltName = DNS:localhost\n"
                                        "extendedKeyUsage = serverAuth\ncrlDistributionPoints = URI:"
                                     << url << "\n";
    std::ofstream(folder / "index.txt");
    std::ofstream(folder / "serial") << "9000\n";
    std::ofstream(folder / "crlnumber") << "01\n";
    const std::string ca = " -config " + d + "/ca.cnf -keyfile " + DriverCert("ca.key") + " -cert " +
                           DriverCert("ca.pem");
    std::string script = "set -e; cd " + d + "; openssl req -new -key " + DriverCert("leaf.key") +
                         " -subj /CN=localhost -out leaf.csr; openssl ca -batch" + ca +
                         " -in leaf.csr -out leaf.pem -extensions leaf -notext -days 30;";
    if (revoked) {
        script += "openssl ca" + ca + " -revoke leaf.pem;";
    }
    script += "openssl ca" + ca + " -gencrl -out ca.crl.pem; openssl crl -in ca.crl.pem -outform DER -out ca.crl";
    const TCommandResult made = RunCommand("sh -c '" + script + "'", {});
    return made.ExitStatus == 0 ? std::string() : made.Output;
}

class TStunnelPeer {
public:
    explicit TStunnelPeer(const TStunnelOptions& options) {
        static int instances = 0;
        FDir = std::filesystem::temp_directory_path() /
               ("halvik-stunnel-" + std::to_string(::getpid()) + "-" + std::to_string(++instances));
        std::filesystem::create_directories(FDir);
        if (!HaveProgram("stunnel4")) {
            FStartError = "stunnel4 is not installed (tools/install-deps.sh)";
            return;
        }
        FPort = FreePort();
        std::string config = "foreground = yes\npid = " + (FDir / "stunnel.pid").string() + "\nsyslog = no\n";
        config += "[peer]\naccept = 127.0.0.1:" + std::to_string(FPort) + "\nconnect = 127.0.0.1:" +
                  std::to_string(options.ConnectPort) + "\n";
        if (!options.CertChain.empty()) {
            std::ofstream chain(FDir / "chain.pem");
            for (const std::string& file : options.CertChain) {
                std::ifstream in(file);
                chain << in.rdbuf();
            }
            config += "cert = " + (FDir / "chain.pem").string() + "\n";
        }
        if (!options.Key.empty()) {
            config += "key = " + options.Key + "\n";
        }
        if (options.Client) {
            config += "client = yes\n";
        }
        if (!options.SslVersionMax.empty()) {
            config += "sslVersionMax = " + options.SslVersionMax + "\n";
        }
        if (!options.SslVersionMin.empty()) {
            config += "sslVersionMin = " + options.SslVersionMin + "\n";
        }
        if (!options.Ciphers.empty()) {
            config += "ciphers = " + options.Ciphers + "\n";
        }
        if (!options.Ciphersuites.empty()) {
            config += "ciphersuites = " + options.Ciphersuites + "\n";
        }
        if (!options.VerifyCAfile.empty()) {
            config += "verifyChain = yes\nCAfile = " + options.VerifyCAfile + "\n";
        }
        if (!options.CheckHost.empty()) {
            config += "checkHost = " + options.CheckHost + "\n";
        }
        std::ofstream(FDir / "stunnel.conf") << config;
        FProcess = std::make_unique<TPeerProcess>(
            std::vector<std::string>{"stunnel4", (FDir / "stunnel.conf").string()}, FDir / "stunnel.log");
        if (!FProcess->WaitForPort(FPort)) {
            FStartError = "stunnel4 did not start: " + Log();
            FProcess.reset();
            FPort = 0;
        }
    }
    ~TStunnelPeer() {
        FProcess.reset();
        std::error_code ignored;
        std::filesystem::remove_all(FDir, ignored);
    }
    TStunnelPeer(const TStunnelPeer&) = delete;
    TStunnelPeer& operator=(const TStunnelPeer&) = delete;

    bool IsRunning() const { return FProcess != nullptr; }
    const std::string& StartError() const { return FStartError; }
    int Port() const { return FPort; }
    // What stunnel logged so far (its default level shows each connection's end, e.g.
    // "Connection closed: 0 byte(s) sent to TLS, 0 byte(s) sent to socket").
    std::string Log() const {
        std::ifstream in(FDir / "stunnel.log");
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

private:
    std::filesystem::path FDir;
    std::string FStartError;
    int FPort = 0;
    std::unique_ptr<TPeerProcess> FProcess;
};

}  // namespace halvik::test
