#!/usr/bin/python3
"""Seeds of the ssh_packet_fuzz target (tests/security/SSHPacketFuzz.cpp).

Built mode (byte 0 bit 2 set): each suite frames three payloads, unflipped and with one bit of
a length field flipped. Raw mode: the first packets of ../framing/packets.txt for the suites
the target shares with it (no keys; aes128-ctr with hmac-sha2-256-etm), whole and cut short.
Run: /usr/bin/python3 make_seeds.py (writes the seed files here).
"""

import os

HERE = os.path.dirname(os.path.abspath(__file__))

PAYLOADS = bytes([5]) + b"\x14abcd" + bytes([0]) + bytes([40]) + bytes(range(40))


def write(name, data):
    with open(os.path.join(HERE, name), "wb") as out:
        out.write(data)


def main():
    for suite in range(4):
        write(f"built-{suite}", bytes([4 | suite, 0]) + b"\xff\xff" + PAYLOADS)
        write(f"built-{suite}-flip", bytes([4 | suite, 3]) + b"\x00\x1e" + PAYLOADS)
    packets = {}
    with open(os.path.join(HERE, "..", "framing", "packets.txt")) as rows:
        for row in rows:
            name, _sequence, _payload, packet = row.split()
            packets.setdefault(name, []).append(bytes.fromhex(packet))
    # The fixture's streams start at sequence number 7, the target's at 0: only the no-key
    # stream decodes; the keyed one exercises the MAC failure path.
    for suite, name in ((0, "none/none"), (1, "aes128-ctr/hmac-sha2-256-etm@openssh.com")):
        stream = b"".join(packets[name][:4])
        write(f"raw-{suite}", bytes([suite, 1]) + stream)
        write(f"raw-{suite}-short", bytes([suite, 0]) + stream[: len(stream) - 3])


if __name__ == "__main__":
    main()
