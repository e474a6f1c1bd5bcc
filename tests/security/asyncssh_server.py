#!/usr/bin/python3
"""An asyncssh SSH server on 127.0.0.1 for the framing tests of the ciphers OpenSSH no longer
has (blowfish-cbc, cast128-cbc), offered with every MAC the client's framing shares with it.

Usage: asyncssh_server.py HOST_KEY_FILE (an OpenSSH Ed25519 private key). Prints the port it
listens on, then serves connections until it is stopped. Only public-key authentication is
offered, so "none" fails."""

import asyncio
import sys
import warnings

warnings.simplefilter("ignore")  # cryptography's deprecation notes on Blowfish and CAST5

import asyncssh  # noqa: E402

CIPHERS = ["blowfish-cbc", "cast128-cbc", "aes128-ctr"]
MACS = ["hmac-sha2-256-etm@openssh.com", "hmac-sha2-512-etm@openssh.com", "hmac-sha1-etm@openssh.com",
        "hmac-sha2-256", "hmac-sha2-512", "hmac-sha1", "hmac-md5"]


class Server(asyncssh.SSHServer):
    def begin_auth(self, username):
        return True

    def public_key_auth_supported(self):
        return True

    def validate_public_key(self, username, key):
        return False


async def main():
    server = await asyncssh.create_server(
        Server, "127.0.0.1", 0, server_host_keys=[sys.argv[1]],
        kex_algs=["curve25519-sha256"], encryption_algs=CIPHERS, mac_algs=MACS,
        compression_algs=["none"])
    print(server.sockets[0].getsockname()[1], flush=True)
    await asyncio.Event().wait()


if __name__ == "__main__":
    asyncio.run(main())
