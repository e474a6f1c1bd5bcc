#pragma once

// TLS test servers: a test CA with an RSA and a P-256 leaf for DNS:localhost, and openssl
// s_server on a free loopback port, stopped when the object goes.

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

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
        Ok = Run("openssl req -x509 -newkey rsa:2048 -nodes -keyout " + d + "ca.key -out " + d +
                 "ca.pem -subj /CN=halvik-test-ca-" + std::to_string(Sets()) +
                 " -days 2 -addext basicConstraints=critical,CA:TRUE "
                 "-addext keyUsage=critical,keyCertSign,cRLSign") &&
             Leaf(d, "rsa", "-newkey rsa:2048") &&
             Leaf(d, "ec", "-newkey ec -pkeyopt ec_paramgen_curve:P-256");
    }
    ~TServerCerts() {
        std::error_code ignored;
        std::filesystem::remove_all(Dir, ignored);
    }
    std::string Path(const std::string& name) const { return (Dir / name).string(); }

    std::filesystem::path Dir;
    bool Ok = false;

private:
    static int& Sets() {
        static int sets = 0;
        return sets;
    }
    static bool Run(const std::string& command) {
        return RunCommand(command + " >/dev/null 2>&1", {}).ExitStatus == 0;
    }
    static bool Leaf(const std::string& d, const std::string& name, const std::string& keyArgs) {
        const std::string ext = d + name + ".ext";
        return Run("printf 'subjectAltName=DNS:localhost\\nextendedKeyUsage=serverAuth\\n' > " + ext) &&
               Run("openssl req -new " + keyArgs + " -nodes -keyout " + d + name + ".key -out " + d + name +
                   ".csr -subj /CN=localhost") &&
               Run("openssl x509 -req -in " + d + name + ".csr -CA " + d + "ca.pem -CAkey " + d +
                   "ca.key -CAcreateserial -days 2 -extfile " + ext + " -out " + d + name + ".pem");
    }
};

// openssl s_server on a free loopback port with the leaf `leaf` ("rsa" or "ec"). Mode "-rev"
// answers each line reversed; "-WWW" serves the files of the certificates' folder (the
// server runs there) for "GET /name".
struct TServer {
    TServer(const TServerCerts& certs, const std::string& leaf, const std::vector<std::string>& extra,
            const std::string& mode = "-rev")
        : Port(FreePort()) {
        std::vector<std::string> argv{"openssl", "s_server",
                                      "-accept", "127.0.0.1:" + std::to_string(Port),
                                      "-cert",   certs.Path(leaf + ".pem"),
                                      "-key",    certs.Path(leaf + ".key"),
                                      mode,      "-quiet"};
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

}  // namespace halvik::test
