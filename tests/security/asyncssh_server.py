#!/usr/bin/python3
"""An asyncssh SSH server on 127.0.0.1 for the framing tests of the ciphers OpenSSH no longer
has (blowfish-cbc, cast128-cbc), offered with every MAC the client's framing shares with it.

Also the authentication peer of the SSH-2 connection's tests: a password, keyboard-interactive
prompts, a banner and users for whom "none" is enough, chosen by options.

Usage: asyncssh_server.py HOST_KEY_FILE [--password PW] [--prompts N] [--banner TEXT]
[--none-user USER] [--forward]. HOST_KEY_FILE is an OpenSSH Ed25519 private key. Without options only
public-key authentication is offered (and refused), so "none" fails. --password accepts PW
exactly (blanks at either end included); --prompts 1 asks keyboard-interactive for the
password, --prompts 2 for the password and the code "4242"; --banner sends TEXT before the
first authentication reply; --none-user lets USER in without any method; --forward opens
direct-tcpip channels to the host and port the client asks for. Prints the port it
listens on, then serves connections until it is stopped."""

import argparse
import asyncio
import warnings

warnings.simplefilter("ignore")  # cryptography's deprecation notes on Blowfish and CAST5

import asyncssh  # noqa: E402

CIPHERS = ["blowfish-cbc", "cast128-cbc", "aes128-ctr"]
MACS = ["hmac-sha2-256-etm@openssh.com", "hmac-sha2-512-etm@openssh.com", "hmac-sha1-etm@openssh.com",
        "hmac-sha2-256", "hmac-sha2-512", "hmac-sha1", "hmac-md5"]


OPTIONS = None


class Server(asyncssh.SSHServer):
    def connection_made(self, conn):
        self._conn = conn

    def begin_auth(self, username):
        if OPTIONS.banner:
            self._conn.send_auth_banner(OPTIONS.banner)
        return username != OPTIONS.none_user

    def public_key_auth_supported(self):
        return True

    def validate_public_key(self, username, key):
        return False

    def password_auth_supported(self):
        return OPTIONS.password is not None and OPTIONS.prompts == 0

    def validate_password(self, username, password):
        return password == OPTIONS.password

    def kbdint_auth_supported(self):
        return OPTIONS.prompts > 0

    def get_kbdint_challenge(self, username, lang, submethods):
        prompts = [("Password: ", False)]
        if OPTIONS.prompts == 2:
            prompts.append(("Code: ", True))
        return "Halvik test", "Answer the prompts", "", prompts

    def connection_requested(self, dest_host, dest_port, orig_host, orig_port):
        return OPTIONS.forward

    def validate_kbdint_response(self, username, responses):
        expected = [OPTIONS.password] + (["4242"] if OPTIONS.prompts == 2 else [])
        return list(responses) == expected


async def main():
    server = await asyncssh.create_server(
        Server, "127.0.0.1", 0, server_host_keys=[OPTIONS.host_key],
        kex_algs=["curve25519-sha256"], encryption_algs=CIPHERS, mac_algs=MACS,
        compression_algs=["none"])
    print(server.sockets[0].getsockname()[1], flush=True)
    await asyncio.Event().wait()


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("host_key")
    parser.add_argument("--password")
    parser.add_argument("--prompts", type=int, default=0)
    parser.add_argument("--banner")
    parser.add_argument("--none-user")
    parser.add_argument("--forward", action="store_true")
    OPTIONS = parser.parse_args()
    asyncio.run(main())
