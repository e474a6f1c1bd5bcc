// sctls: a small TLS client over the project's own stack, for tests and benchmarks.
//
//   sctls [OPTIONS] HOST PORT MODE
//
// MODE:
//   echo          sends standard input, then reads as many bytes back and writes them to
//                 standard output (against openssl s_server -rev, line by line)
//   send N        sends N bytes, then closes with close_notify
//   receive N     reads N bytes (or to the end when N is 0), discarding them
//   get PATH      sends "GET PATH HTTP/1.0" and reads the answer to its end, discarding it
//                 (against openssl s_server -WWW)
//   handshakes N  N full handshakes one after another, each on a new connection
//
// OPTIONS:
//   --tls1 | --tls1_1 | --tls1_2 | --tls1_3
//                                  the one version offered (default: TLS 1.0 to 1.2)
//   --suite NAME                   a suite offered (repeatable; default: the client's list)
//   --ca FILE                      the trust anchor (else the system roots)
//   --cert FILE --key FILE         the client certificate and its key
//   --servername NAME              the name verified and sent as SNI (default: HOST)
//   --trust                        no certificate check at all
//   --timeout SECONDS              default 30; 0 is no limit
//   --record-size-limit N          echo only: the hello asks the server to keep its records
//                                  to N bytes (record_size_limit), over a secure socket of
//                                  the stack's own (the client component has no such option)
//
// Moves of data print "BYTES bytes in SECONDS s, MiB/s" to standard error, handshakes
// "N handshakes in SECONDS s, PER_SECOND/s". Exit status: 0 on success, 1 on any failure (the
// error on standard error), 2 on a bad argument.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "crypto/ScCipherSuites.h"
#include "net/CRVioTcp.h"
#include "security/keystore/ScStorage.h"
#include "security/tls/ScSSLClient.h"
#include "security/tls/ScSSLExtensions.h"
#include "security/tls/ScSecureSocket.h"
#include "security/tls/ScSecurityOptions.h"
#include "security/x509/ScCertificate.h"

using namespace halvik;

namespace {

struct TBadArgument {
    std::string Message;
};

struct TSettings {
    std::string Host;
    int32_t Port = 0;
    TScSSLProtocols Protocols{spTls1, spTls11, spTls12};
    std::vector<TScSSLCipherAlgorithm> Suites;
    std::string CA, Cert, Key, ServerName;
    bool Trust = false;
    int32_t Timeout = 30;
    uint16_t RecordSizeLimit = 0;  // 0: not asked for
};

std::unique_ptr<TScSSLClient> Open(const TSettings& s) {
    auto client = std::make_unique<TScSSLClient>();
    client->SetHostName(s.Host);
    client->SetPort(s.Port);
    client->SetTimeout(s.Timeout);
    client->SetProtocols(s.Protocols);
    if (!s.Suites.empty()) {
        client->SetCipherSuites(s.Suites);
    }
    auto storage = TScMemoryStorage::Create();
    if (!s.CA.empty()) {
        auto ca = TScCertificate::Create();
        ca->ImportFromFile(s.CA);
        ca->SetName("ca");
        storage->GetCertificates()->Add(ca);
        client->SetCACertName("ca");
    }
    if (!s.Cert.empty()) {
        auto cert = TScCertificate::Create();
        cert->ImportFromFile(s.Cert);
        if (!s.Key.empty()) {
            cert->GetKey()->ImportFromFile(s.Key);
        }
        cert->SetName("cert");
        storage->GetCertificates()->Add(cert);
        client->SetCertName("cert");
    }
    client->SetStorage(storage);
    TScSSLSecurityOptions security;
    security.ServerName = s.ServerName;
    security.TrustServerCertificate = s.Trust;
    client->SetSecurityOptions(security);
    client->Connect();
    client->SetIsSecure(true);
    return client;
}

// Echo over a TSecureSocket whose hello carries record_size_limit: sends standard input,
// reads as many bytes back to standard output. True when all came back.
bool EchoWithRecordSizeLimit(const TSettings& s, const std::string& input) {
    TTLSHelloExtensions wanted;
    auto limit = std::make_unique<TTLSRecordSizeLimitExtension>();
    limit->Limit = s.RecordSizeLimit;
    wanted.Add(std::move(limit));
    TScSecurityOptions options;
    options.HostName = !s.ServerName.empty() ? s.ServerName : s.Host;
    options.Protocols = s.Protocols;
    if (!s.Suites.empty()) {
        options.CipherAlgorithms = s.Suites;
    }
    if (!s.CA.empty()) {
        options.CACertificate = TScCertificate::Create();
        options.CACertificate->ImportFromFile(s.CA);
    }
    options.TrustServerCertificate = s.Trust;
    options.Timeout = std::min(s.Timeout, int32_t{2147483}) * 1000;
    options.ClientHelloExtensions = &wanted;
    TSecureSocket socket(std::make_unique<TCRVioTcp>(nullptr, "", s.Host, s.Port, TIPVersion::ivIPv4));
    socket.SetSecurityOptions(options);
    socket.Connect(nullptr);
    socket.SetIsSecure(true);
    socket.Write(std::span(reinterpret_cast<const uint8_t*>(input.data()), input.size()));
    std::vector<uint8_t> answer(input.size());
    const int32_t n = answer.empty() ? 0 : socket.Read(answer);
    std::fwrite(answer.data(), 1, static_cast<size_t>(std::max(n, 0)), stdout);
    socket.Shutdown();
    socket.Disconnect();
    return n == static_cast<int32_t>(input.size());
}

double Since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void ReportBytes(uint64_t bytes, double seconds) {
    std::fprintf(stderr, "%llu bytes in %.3f s, %.1f MiB/s\n", static_cast<unsigned long long>(bytes), seconds,
                 seconds > 0 ? static_cast<double>(bytes) / (1024.0 * 1024.0) / seconds : 0.0);
}

// Reads to the end (or up to limit bytes when limit is not 0); returns the count.
uint64_t Drain(TScSSLClient& client, uint64_t limit) {
    std::vector<uint8_t> buffer(64 * 1024);
    uint64_t total = 0;
    while (limit == 0 || total < limit) {
        const size_t want = limit == 0 ? buffer.size() : static_cast<size_t>(std::min<uint64_t>(buffer.size(), limit - total));
        const int32_t n = client.ReadNoWait(std::span(buffer).first(want));
        if (n <= 0) {
            break;
        }
        total += static_cast<uint64_t>(n);
    }
    return total;
}

uint64_t Count(const std::string& text) {
    char* end = nullptr;
    const unsigned long long value = std::strtoull(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0') {
        throw TBadArgument{"not a count: " + text};
    }
    return value;
}

int Run(const std::vector<std::string>& args) {
    TSettings s;
    std::vector<std::string> rest;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        auto value = [&]() -> const std::string& {
            if (i + 1 >= args.size()) {
                throw TBadArgument{a + " needs a value"};
            }
            return args[++i];
        };
        if (a == "--tls1") {
            s.Protocols = {spTls1};
        } else if (a == "--tls1_1") {
            s.Protocols = {spTls11};
        } else if (a == "--tls1_2") {
            s.Protocols = {spTls12};
        } else if (a == "--tls1_3") {
            s.Protocols = {spTls13};
        } else if (a == "--suite") {
            s.Suites.push_back(TCipherSuites::NameToCipherSuite(value()));
        } else if (a == "--ca") {
            s.CA = value();
        } else if (a == "--cert") {
            s.Cert = value();
        } else if (a == "--key") {
            s.Key = value();
        } else if (a == "--servername") {
            s.ServerName = value();
        } else if (a == "--trust") {
            s.Trust = true;
        } else if (a == "--timeout") {
            s.Timeout = static_cast<int32_t>(Count(value()));
        } else if (a == "--record-size-limit") {
            const uint64_t limit = Count(value());
            if (limit < 64 || limit > 16385) {
                throw TBadArgument{"--record-size-limit lies in 64..16385"};
            }
            s.RecordSizeLimit = static_cast<uint16_t>(limit);
        } else if (a.starts_with("--")) {
            throw TBadArgument{"unknown option " + a};
        } else {
            rest.push_back(a);
        }
    }
    if (rest.size() < 3) {
        throw TBadArgument{"usage: sctls [OPTIONS] HOST PORT MODE [ARG]"};
    }
    s.Host = rest[0];
    s.Port = static_cast<int32_t>(Count(rest[1]));
    const std::string& mode = rest[2];
    const std::string argument = rest.size() > 3 ? rest[3] : std::string();
    if (mode != "echo" && argument.empty()) {
        throw TBadArgument{mode + " needs an argument"};
    }

    if (mode == "handshakes") {
        const uint64_t count = Count(argument);
        const auto start = std::chrono::steady_clock::now();
        for (uint64_t i = 0; i < count; ++i) {
            Open(s)->Disconnect();
        }
        const double seconds = Since(start);
        std::fprintf(stderr, "%llu handshakes in %.3f s, %.1f/s\n", static_cast<unsigned long long>(count), seconds,
                     seconds > 0 ? static_cast<double>(count) / seconds : 0.0);
        return 0;
    }
    if (s.RecordSizeLimit != 0) {
        if (mode != "echo") {
            throw TBadArgument{"--record-size-limit is for echo only"};
        }
        const std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
        return EchoWithRecordSizeLimit(s, input) ? 0 : 1;
    }
    auto client = Open(s);
    if (mode == "echo") {
        const std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
        client->WriteBuffer(std::span(reinterpret_cast<const uint8_t*>(input.data()), input.size()));
        std::vector<uint8_t> answer(input.size());
        const int32_t n = answer.empty() ? 0 : client->ReadBuffer(answer);
        std::fwrite(answer.data(), 1, static_cast<size_t>(std::max(n, 0)), stdout);
        client->Disconnect();
        return n == static_cast<int32_t>(input.size()) ? 0 : 1;
    }
    if (mode == "send") {
        const uint64_t count = Count(argument);
        std::vector<uint8_t> block(64 * 1024, 'x');
        const auto start = std::chrono::steady_clock::now();
        for (uint64_t sent = 0; sent < count;) {
            const size_t n = static_cast<size_t>(std::min<uint64_t>(block.size(), count - sent));
            client->WriteBuffer(std::span(block).first(n));
            sent += n;
        }
        client->Disconnect();
        ReportBytes(count, Since(start));
        return 0;
    }
    if (mode == "receive" || mode == "get") {
        const auto start = std::chrono::steady_clock::now();
        uint64_t limit = 0;
        if (mode == "get") {
            const std::string request = "GET " + argument + " HTTP/1.0\r\n\r\n";
            client->WriteBuffer(std::span(reinterpret_cast<const uint8_t*>(request.data()), request.size()));
        } else {
            limit = Count(argument);
        }
        const uint64_t total = Drain(*client, limit);
        ReportBytes(total, Since(start));
        client->Disconnect();
        return limit == 0 || total == limit ? 0 : 1;
    }
    throw TBadArgument{"unknown mode " + mode};
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return Run(std::vector<std::string>(argv + 1, argv + argc));
    } catch (const TBadArgument& e) {
        std::cerr << "sctls: " << e.Message << "\n";
        return 2;
    } catch (const std::exception& e) {
        std::cerr << "sctls: " << e.what() << "\n";
        return 1;
    }
}
