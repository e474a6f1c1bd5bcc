#pragma once

// Helpers of the tests that run the SSH client against a private sshd: the server with root's
// key authorized, the processes serving its connections, the client component of root.

#include <signal.h>
#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "crypto/ScError.h"
#include "security/keys/ScKey.h"
#include "security/keystore/ScStorage.h"
#include "security/ssh/ScSSHChannel.h"
#include "security/ssh/ScSSHClient.h"
#include "tests/security/SshdPeer.h"
#include "tests/support/TestPaths.h"

namespace halvik::test {

// sshd with root's authorized key (the fixtures' Ed25519 key) and the given extra lines.
inline std::unique_ptr<TSshdPeer> StartSshd(const std::string& extraConfig) {
    auto sshd = std::make_unique<TSshdPeer>("PermitRootLogin prohibit-password\n" + extraConfig);
    if (sshd->Available()) {
        sshd->Authorize(SourceDir() + "/tests/data/ssh/ed25519256.key.pub");
    }
    return sshd;
}

// The descendants of pid (the sshd processes serving its connections).
inline std::vector<pid_t> Descendants(pid_t pid) {
    std::vector<pid_t> found;
    std::vector<pid_t> parents{pid};
    while (!parents.empty()) {
        const pid_t parent = parents.back();
        parents.pop_back();
        for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
            const std::string name = entry.path().filename();
            if (name.find_first_not_of("0123456789") != std::string::npos) {
                continue;
            }
            std::ifstream stat(entry.path() / "stat");
            std::string line;
            std::getline(stat, line);
            // pid (comm) state ppid: the command may hold blanks, so read after its ")".
            const size_t close = line.rfind(')');
            if (close == std::string::npos) {
                continue;
            }
            char state = 0;
            int ppid = 0;
            if (std::sscanf(line.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == parent) {
                found.push_back(std::stoi(name));
                parents.push_back(std::stoi(name));
            }
        }
    }
    return found;
}

inline void SignalAll(const std::vector<pid_t>& pids, int signal) {
    for (const pid_t pid : pids) {
        ::kill(pid, signal);
    }
}

inline std::shared_ptr<TScKey> FixtureKey(const std::string& name) {
    auto key = TScKey::Create();
    key->ImportFromFile(SourceDir() + "/tests/data/ssh/" + name);
    return key;
}

// The client component of root with the fixtures' Ed25519 key from a memory storage.
inline std::unique_ptr<TScSSHClient> RootClient(int port) {
    auto client = std::make_unique<TScSSHClient>();
    client->SetHostName("127.0.0.1");
    client->SetPort(port);
    client->SetUser("root");
    client->SetAuthentication(atPublicKey);
    auto storage = TScMemoryStorage::Create();
    auto key = FixtureKey("ed25519256.key");
    key->SetName("root");
    storage->GetKeys()->Add(key);
    client->SetKeyStorage(storage);
    client->OnServerKeyValidate = [](const TScKey&, bool& accept) { accept = true; };
    return client;
}

// The error code call raises (seSuccess when it returns).
template <typename TCall>
TScErrorCode ScErrorOf(TCall call) {
    try {
        call();
    } catch (const EScError& error) {
        return error.ErrorCode();
    }
    return seSuccess;
}

// Sends data through a channel component to an echo server from a writer thread while this
// thread reads it back (until the buffer is full or a read waits out the time-out): the bytes
// that came back; written is what the writer reported.
inline std::vector<uint8_t> EchoThrough(TScSSHCustomChannel& channel, const std::vector<uint8_t>& data,
                                        size_t& written) {
    auto writer = std::async(std::launch::async, [&] { return channel.WriteBuffer(data); });
    std::vector<uint8_t> received(data.size());
    size_t at = 0;
    while (at < received.size()) {
        const size_t count = channel.ReadNoWait(std::span(received).subspan(at));
        if (count == 0) {
            break;
        }
        at += count;
    }
    written = writer.get();
    received.resize(at);
    return received;
}

}  // namespace halvik::test
