// A local port forwarding of the SSH client component to a target behind sshd, for
// bench/ssh-forward-speed.sh, which pushes data through it and through OpenSSH's `ssh -N -L`.
//
//   ssh_forward_bench SSHD_PORT KEY_FILE TARGET_PORT [SOCKET_BUFFER]
//
// Connects to 127.0.0.1:SSHD_PORT as root with the key file (curve25519-sha256, aes128-ctr,
// hmac-sha2-256-etm@openssh.com), forwards a local port chosen by the system to
// 127.0.0.1:TARGET_PORT, prints that port and serves until its standard input ends. The SSH
// socket's SO_RCVBUF and SO_SNDBUF are SOCKET_BUFFER bytes (default 0: the system's, as ssh
// has them); the client's default of 32768 turns the kernel's autotuning off (bench/README.md).

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/Exceptions.h"
#include "security/keys/ScKey.h"
#include "security/keystore/ScStorage.h"
#include "security/ssh/ScSSHChannel.h"
#include "security/ssh/ScSSHClient.h"

using namespace halvik;

int main(int argc, char** argv) {
    if (argc != 4 && argc != 5) {
        std::fprintf(stderr, "usage: %s SSHD_PORT KEY_FILE TARGET_PORT [SOCKET_BUFFER]\n", argv[0]);
        return 2;
    }
    try {
        TScSSHClient client;
        client.SetHostName("127.0.0.1");
        client.SetPort(std::atoi(argv[1]));
        client.SetUser("root");
        client.SetAuthentication(atPublicKey);
        for (TScSSHCiphers* ciphers : {&client.CiphersClient(), &client.CiphersServer()}) {
            ciphers->Clear();
            ciphers->Add(saAES128_ctr);
        }
        client.HMACAlgorithms().Clear();
        client.HMACAlgorithms().Add(hmacSHA2_256_etm);
        client.KeyExchangeAlgorithms().Clear();
        client.KeyExchangeAlgorithms().Add(keCurve25519Sha256);
        auto storage = TScMemoryStorage::Create();
        auto key = TScKey::Create();
        key->ImportFromFile(argv[2]);
        key->SetName("root");
        storage->GetKeys()->Add(key);
        client.SetKeyStorage(storage);
        client.OnServerKeyValidate = [](const TScKey&, bool& accept) { accept = true; };
        const int32_t buffer = argc == 5 ? std::atoi(argv[4]) : 0;
        client.Options().SetSocketReceiveBufferSize(buffer);
        client.Options().SetSocketSendBufferSize(buffer);

        TScSSHChannel forwarding;
        forwarding.SetClient(&client);
        forwarding.SetDirect(false);
        forwarding.SetDestHost("127.0.0.1");
        forwarding.SetDestPort(std::atoi(argv[3]));
        forwarding.Connect();
        std::printf("%d\n", forwarding.GetListenPort());
        std::fflush(stdout);
        while (std::getchar() != EOF) {
        }
        forwarding.Disconnect();
        client.Disconnect();
        return 0;
    } catch (const Exception& error) {
        std::fprintf(stderr, "%s\n", error.Message().c_str());
        return 1;
    }
}
