#pragma once

// The driver's SSH tunnel options for a private sshd: key login as root with the checkout's
// ed25519 key, which this authorizes on the peer; host keys learned into the peer's folder.

#include "net/ScTransportOptions.h"
#include "tests/security/SshdPeer.h"
#include "tests/support/TestPaths.h"

namespace halvik::test {

inline TSSHOptions KeyLoginTunnelOptions(const TSshdPeer& sshd) {
    const std::string key = SourceDir() + "/tests/data/ssh/ed25519256.key";
    sshd.Authorize(key + ".pub");
    TSSHOptions options;
    options.Enabled = true;
    options.Hostname = "127.0.0.1";
    options.Port = sshd.Port();
    options.Username = "root";
    options.ClientKey = key;
    options.Path = sshd.Folder() + "/known";
    return options;
}

}  // namespace halvik::test
