// sctlsserver: the stack's TLS server end on loopback, for tests and benchmarks.
//
//   sctlsserver -cert FILE -key FILE [options]
//
//   -accept PORT   the loopback port (default 0: a free one); "ACCEPT <port>" is printed
//                  on standard output once the server listens
//   -tls1 -tls1_1 -tls1_2 -tls1_3
//                  the versions to speak (each adds one; none given: all four)
//   -cipher NAME   a suite to allow, by our name or the registry's (repeatable; none
//                  given: the default list)
//   -verify        ask for a client certificate, checked against -CAfile
//   -CAfile FILE   the CA of client certificates
//   -naccept N     connections to serve one after another (default 1)
//   -send N        send N bytes (a fixed pattern) after the handshake, then close
//   -recv N        read N bytes after the handshake, answer "ok <N>\n", then close
//                  (neither: echo every byte back until the client closes)
//
// One line per connection on standard error: the version and suite, or the failure.
// Exit status: 0 when every connection succeeded, 1 otherwise, 2 on a bad argument.

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "crypto/ScError.h"
#include "net/CRVioTcp.h"
#include "security/keys/ScKey.h"
#include "security/tls/ScSecureSocket.h"
#include "security/x509/ScCertificate.h"

using namespace halvik;

namespace {

struct TSettings {
    int Port = 0;
    int Connections = 1;
    long long Send = -1;
    long long Receive = -1;
    TScSecurityOptions Options;
};

const char* VersionName(TScSSLProtocol protocol) {
    switch (protocol) {
        case spSsl3: return "SSLv3";
        case spTls1: return "TLSv1";
        case spTls11: return "TLSv1.1";
        case spTls12: return "TLSv1.2";
        default: return "TLSv1.3";
    }
}

// One connection: the handshake, then the mode's data.
void Serve(TCRVioTcp& listener, const TSettings& settings) {
    auto [handle, remote] = listener.Accept();
    TSecureSocket socket(listener.CreateFromAccepted(handle, remote));
    socket.SetSecurityOptions(settings.Options);
    socket.SetIsSecure(true);
    const auto session = socket.GetSessionInfo();
    std::fprintf(stderr, "%s %s\n", VersionName(session->Protocol),
                 std::string(TCipherSuites::CipherSuiteToName(session->CipherSuite)).c_str());
    std::vector<uint8_t> buffer(65536);
    if (settings.Send >= 0) {
        for (size_t i = 0; i < buffer.size(); ++i) {
            buffer[i] = static_cast<uint8_t>('a' + i % 26);
        }
        for (long long left = settings.Send; left > 0;) {
            const auto n = static_cast<size_t>(std::min<long long>(left, static_cast<long long>(buffer.size())));
            socket.Write(std::span(buffer).first(n));
            left -= static_cast<long long>(n);
        }
    } else if (settings.Receive >= 0) {
        long long got = 0;
        while (got < settings.Receive) {
            const int32_t n = socket.ReadNoWait(buffer);
            if (n <= 0) {
                break;
            }
            got += n;
        }
        const std::string answer = "ok " + std::to_string(got) + "\n";
        socket.Write(std::span(reinterpret_cast<const uint8_t*>(answer.data()), answer.size()));
    } else {
        for (int32_t n; (n = socket.ReadNoWait(buffer)) > 0;) {
            socket.Write(std::span(buffer).first(static_cast<size_t>(n)));
        }
    }
    socket.Shutdown();
    socket.Disconnect();
}

}  // namespace

int main(int argc, char** argv) {
    TSettings settings;
    std::string certFile, keyFile, caFile;
    try {
        for (int i = 1; i < argc; ++i) {
            const std::string arg = argv[i];
            auto value = [&]() -> std::string {
                if (i + 1 >= argc) {
                    throw std::invalid_argument(arg + " needs a value");
                }
                return argv[++i];
            };
            if (arg == "-accept") {
                settings.Port = std::stoi(value());
            } else if (arg == "-cert") {
                certFile = value();
            } else if (arg == "-key") {
                keyFile = value();
            } else if (arg == "-CAfile") {
                caFile = value();
            } else if (arg == "-verify") {
                settings.Options.RequestClientCertificate = true;
            } else if (arg == "-tls1") {
                settings.Options.Protocols.Include(spTls1);
            } else if (arg == "-tls1_1") {
                settings.Options.Protocols.Include(spTls11);
            } else if (arg == "-tls1_2") {
                settings.Options.Protocols.Include(spTls12);
            } else if (arg == "-tls1_3") {
                settings.Options.Protocols.Include(spTls13);
            } else if (arg == "-cipher") {
                settings.Options.CipherAlgorithms.push_back(TCipherSuites::NameToCipherSuite(value()));
            } else if (arg == "-naccept") {
                settings.Connections = std::stoi(value());
            } else if (arg == "-send") {
                settings.Send = std::stoll(value());
            } else if (arg == "-recv") {
                settings.Receive = std::stoll(value());
            } else {
                throw std::invalid_argument("unknown option " + arg);
            }
        }
        if (certFile.empty() || keyFile.empty()) {
            throw std::invalid_argument("-cert and -key are needed");
        }
    } catch (const std::exception& e) {
        std::cerr << "sctlsserver: " << e.what() << "\n";
        return 2;
    }
    int failures = 0;
    try {
        auto certificate = TScCertificate::Create();
        certificate->ImportFromFile(certFile);
        auto key = TScKey::Create();
        key->ImportFromFile(keyFile);
        certificate->GetKey()->Assign(*key);
        certificate->GetKey()->SaveToStorage();
        settings.Options.ConnectionEnd = ceServer;
        settings.Options.Timeout = 60000;
        settings.Options.OnCertificateRequest = [certificate](const auto&, auto& list) { list = {certificate}; };
        if (!caFile.empty()) {
            settings.Options.CACertificate = TScCertificate::Create();
            settings.Options.CACertificate->ImportFromFile(caFile);
        }
        TCRVioTcp listener(nullptr, "", "", settings.Port, TIPVersion::ivIPv4);
        listener.SetBindAddress("127.0.0.1");
        listener.Bind();
        listener.Listen(16);
        std::printf("ACCEPT %d\n", listener.GetLocalPort());
        std::fflush(stdout);
        for (int i = 0; i < settings.Connections; ++i) {
            try {
                Serve(listener, settings);
            } catch (const std::exception& e) {
                std::fprintf(stderr, "failed: %s\n", e.what());
                ++failures;
            }
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "sctlsserver: %s\n", e.what());
        return 1;
    }
    return failures == 0 ? 0 : 1;
}
