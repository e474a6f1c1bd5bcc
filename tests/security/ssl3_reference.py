#!/usr/bin/python3
# An independent SSL 3.0 computation (RFC 6101) with hashlib, for the tests of the SSL 3.0
# version object. Arguments (hex unless said): premaster client_random server_random
# transcript mac_hash(md5|sha1) key_length iv_length type fragment. Prints, one per line,
# in hex: the master secret, the key block, the client write MAC of two records (sequence
# 0 and 1, the given type and fragment), the client Finished and the server Finished.
import hashlib
import sys


def expand(secret, seed, length):
    out = b""
    i = 0
    while len(out) < length:
        i += 1
        label = bytes([ord("A") + i - 1]) * i
        out += hashlib.md5(secret + hashlib.sha1(label + secret + seed).digest()).digest()
    return out[:length]


def pads(name):
    n = 48 if name == "md5" else 40
    return b"\x36" * n, b"\x5c" * n


def record_mac(name, secret, seq, kind, fragment):
    pad1, pad2 = pads(name)
    data = seq.to_bytes(8, "big") + bytes([kind]) + len(fragment).to_bytes(2, "big") + fragment
    inner = hashlib.new(name, secret + pad1 + data).digest()
    return hashlib.new(name, secret + pad2 + inner).digest()


def finished(master, transcript, sender):
    out = b""
    for name in ("md5", "sha1"):
        pad1, pad2 = pads(name)
        inner = hashlib.new(name, transcript + sender + master + pad1).digest()
        out += hashlib.new(name, master + pad2 + inner).digest()
    return out


premaster, client_random, server_random, transcript = (bytes.fromhex(a) for a in sys.argv[1:5])
mac_name = sys.argv[5]
key_length, iv_length, kind = int(sys.argv[6]), int(sys.argv[7]), int(sys.argv[8])
fragment = bytes.fromhex(sys.argv[9])
mac_length = 16 if mac_name == "md5" else 20

master = expand(premaster, client_random + server_random, 48)
block = expand(master, server_random + client_random, 2 * (mac_length + key_length + iv_length))
client_mac = block[:mac_length]
print(master.hex())
print(block.hex())
print((record_mac(mac_name, client_mac, 0, kind, fragment) + record_mac(mac_name, client_mac, 1, kind, fragment)).hex())
print(finished(master, transcript, b"CLNT").hex())
print(finished(master, transcript, b"SRVR").hex())
