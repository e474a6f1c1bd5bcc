#!/usr/bin/python3
"""Seeds of the ssh_connection_fuzz target (tests/security/SSHConnectionFuzz.cpp).

Byte 0: bit 0 a direct-tcpip channel (else a session), bit 1 the reader takes what is buffered
after each payload. Byte 1: the server's window (times 256) and maximum packet (times 4). Then
payloads, each two bytes of length and the bytes. The client's channel is number 1.
Run: /usr/bin/python3 make_seeds.py (writes the seed files here).
"""

import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
CHANNEL = 1


def u32(value):
    return struct.pack(">I", value)


def text(value):
    data = value.encode() if isinstance(value, str) else value
    return u32(len(data)) + data


def boolean(value):
    return b"\x01" if value else b"\x00"


def data(count, fill=b"x"):
    return bytes([94]) + u32(CHANNEL) + text(fill * count)


def extended(count):
    return bytes([95]) + u32(CHANNEL) + u32(1) + text(b"e" * count)


def adjust(count):
    return bytes([93]) + u32(CHANNEL) + u32(count)


def request(name, want_reply, fields=b""):
    return bytes([98]) + u32(CHANNEL) + text(name) + boolean(want_reply) + fields


def global_request(name, want_reply, fields=b""):
    return bytes([80]) + text(name) + boolean(want_reply) + fields


def channel_open(kind, fields=b""):
    return bytes([90]) + text(kind) + u32(9) + u32(65536) + u32(16384) + fields


def kexinit():
    names = ["curve25519-sha256", "ssh-ed25519", "aes128-ctr", "aes128-ctr", "hmac-sha2-256",
             "hmac-sha2-256", "none", "none", "", ""]
    return bytes([20]) + bytes(16) + b"".join(text(n) for n in names) + b"\x00" + u32(0)


def seed(flags, window_byte, payloads):
    out = bytes([flags, window_byte])
    for payload in payloads:
        out += struct.pack(">H", len(payload)) + payload
    return out


SEEDS = {
    # Data within the window, read back (adjusts go out), then EOF and CLOSE.
    "data-read": seed(2, 64, [data(1000), data(1000), data(1500), bytes([96]) + u32(CHANNEL),
                              bytes([97]) + u32(CHANNEL)]),
    # Data past the granted window with nobody reading: the connection ends.
    "window-overrun": seed(0, 64, [data(1000)] * 5),
    # stderr counts against the window and is granted back at once.
    "stderr": seed(2, 64, [extended(1000)] * 6 + [data(10)]),
    # The server's window grows past 2^32 - 1.
    "adjust-overflow": seed(0, 255, [adjust(0xffffff00), adjust(0x200)]),
    # Exit status and signal, flow control and an unknown request with want-reply, the
    # server-only session requests.
    "requests": seed(0, 64, [
        request("exit-status", False, u32(3)),
        request("exit-signal", False, text("KILL") + boolean(False) + text("") + text("")),
        request("xon-xoff", True, boolean(True)),
        request("no-such-request@example.org", True),
        request("exec", True, text("ls")),
        request("pty-req", True, text("vt100") + u32(80) + u32(24) + u32(0) + u32(0) + text("")),
        bytes([99]) + u32(CHANNEL),
        bytes([100]) + u32(CHANNEL),
    ]),
    # Global requests (keep-alive style, forwarding) and replies with nothing pending.
    "global": seed(1, 64, [
        global_request("keepalive@openssh.com", True),
        global_request("tcpip-forward", True, text("0.0.0.0") + u32(2222)),
        global_request("cancel-tcpip-forward", True, text("0.0.0.0") + u32(2222)),
        bytes([81]), bytes([82]),
    ]),
    # Channel opens from the server: each refused.
    "opens": seed(0, 64, [
        channel_open("session"),
        channel_open("forwarded-tcpip", text("127.0.0.1") + u32(80) + text("127.0.0.1") + u32(5000)),
        channel_open("x11", text("127.0.0.1") + u32(6000)),
        channel_open("unknown@example.org"),
    ]),
    # Transport messages, an unknown type, a second open answer and a message for a channel
    # that does not exist.
    "transport": seed(0, 64, [
        bytes([2]) + text("ignored"),
        bytes([4]) + boolean(True) + text("debug") + text(""),
        bytes([3]) + u32(5),
        bytes([91]) + u32(CHANNEL) + u32(8) + u32(1024) + u32(512),
        bytes([94]) + u32(77) + text("lost"),
        bytes([200]),
    ]),
    # A server-started re-exchange, then data before it completes.
    "rekey": seed(2, 64, [kexinit(), data(100)]),
    # The server ends the connection mid-transfer.
    "disconnect": seed(2, 64, [data(500), bytes([1]) + u32(11) + text("bye") + text(""), data(10)]),
}


def main():
    for name, content in SEEDS.items():
        with open(os.path.join(HERE, name), "wb") as out:
            out.write(content)


if __name__ == "__main__":
    main()
