#!/usr/bin/python3
"""An asyncssh SSH server on 127.0.0.1 for the framing tests of the ciphers OpenSSH no longer
has (blowfish-cbc, cast128-cbc), offered with every MAC the client's framing shares with it.

Also the authentication peer of the SSH-2 connection's tests: a password, keyboard-interactive
prompts, a banner and users for whom "none" is enough, chosen by options.

Usage: asyncssh_server.py HOST_KEY_FILE [--password PW] [--prompts N] [--banner TEXT]
[--none-user USER] [--forward] [--keep-message BYTES [--window N]]. HOST_KEY_FILE is an
OpenSSH Ed25519 private key. Without options only public-key authentication is offered (and
refused), so "none" fails. --password accepts PW
exactly (blanks at either end included); --prompts 1 asks keyboard-interactive for the
password, --prompts 2 for the password and the code "4242"; --banner sends TEXT before the
first authentication reply; --none-user lets USER in without any method; --forward opens
direct-tcpip channels to the host and port the client asks for. Prints the port it
listens on, then serves connections until it is stopped.

For the tests of a database link whose server stops taking bytes, --keep-message opens
direct-tcpip channels that pass the client's bytes on TDS packet by packet until the first
message of at least BYTES bytes: that message is kept (the server never sees it), and from its
last byte on the channel takes nothing more, so that its window stays closed; the script then
prints "kept N" (the message's bytes). --window N is the window such a channel grants (below 8,
no TDS packet fits in what is left of it then)."""

import argparse
import asyncio
import warnings

warnings.simplefilter("ignore")  # cryptography's deprecation notes on Blowfish and CAST5

import asyncssh  # noqa: E402

CIPHERS = ["blowfish-cbc", "cast128-cbc", "aes128-ctr"]
MACS = ["hmac-sha2-256-etm@openssh.com", "hmac-sha2-512-etm@openssh.com", "hmac-sha1-etm@openssh.com",
        "hmac-sha2-256", "hmac-sha2-512", "hmac-sha1", "hmac-md5"]


OPTIONS = None
TDS_HEADER = 8


class KeepingSession(asyncssh.SSHTCPSession):
    """A forwarded connection that stops taking the client's bytes after the first large TDS
    message (see --keep-message)."""

    def __init__(self, host, port):
        self._target = (host, port)
        self._chan = None
        self._writer = None
        self._waiting = []          # whole packets read before the server's connection is up
        self._pending = bytearray()  # the start of a packet
        self._message = 0           # bytes of the message so far
        self._kept = False

    def connection_made(self, chan):
        self._chan = chan
        asyncio.ensure_future(self._pass_answers())

    async def _pass_answers(self):
        reader, writer = await asyncio.open_connection(*self._target)
        for packet in self._waiting:
            writer.write(packet)
        self._waiting = []
        self._writer = writer
        while True:
            data = await reader.read(65536)
            if not data:
                break
            self._chan.write(data)
        self._chan.close()

    def data_received(self, data, datatype):
        if self._kept:
            return
        self._pending += data
        while len(self._pending) >= TDS_HEADER:
            length = max(int.from_bytes(self._pending[2:4], "big"), TDS_HEADER)
            if len(self._pending) < length:
                return
            packet = bytes(self._pending[:length])
            del self._pending[:length]
            self._message += length
            last = packet[1] & 1
            if self._message >= OPTIONS.keep_message:
                if last:
                    self._kept = True
                    self._chan.pause_reading()
                    print(f"kept {self._message}", flush=True)
                    return
                continue
            if self._writer is None:
                self._waiting.append(packet)
            else:
                self._writer.write(packet)
            if last:
                self._message = 0

    def connection_lost(self, exc):
        if self._writer is not None:
            self._writer.close()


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
        if OPTIONS.keep_message is None:
            return OPTIONS.forward
        return (self._conn.create_tcp_channel(window=OPTIONS.window),
                KeepingSession(dest_host, dest_port))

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
    parser.add_argument("--window", type=int, default=2 * 1024 * 1024)
    parser.add_argument("--keep-message", type=int)
    OPTIONS = parser.parse_args()
    asyncio.run(main())
