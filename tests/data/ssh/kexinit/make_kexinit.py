#!/usr/bin/python3
"""Writes the seed inputs of the KEXINIT fuzz target: server KEXINIT payloads as sshd 9.2,
paramiko and a hostile server send them (strict marker, first_kex_packet_follows, bytes after
the reserved field). Run in this folder."""

import struct


def string(text):
    data = text.encode()
    return struct.pack(">I", len(data)) + data


def kexinit(kex, hostkeys, ciphers, macs, follows=False, tail=b""):
    payload = bytes([20]) + bytes(range(16))
    payload += string(kex) + string(hostkeys)
    payload += string(ciphers) * 2 + string(macs) * 2 + string("none,zlib@openssh.com") * 2
    payload += string("") * 2 + bytes([1 if follows else 0]) + struct.pack(">I", 0)
    return payload + tail


SEEDS = {
    "sshd-strict.bin": kexinit(
        "sntrup761x25519-sha512@openssh.com,curve25519-sha256,curve25519-sha256@libssh.org,"
        "ecdh-sha2-nistp256,ecdh-sha2-nistp384,ecdh-sha2-nistp521,diffie-hellman-group-exchange-sha256,"
        "diffie-hellman-group16-sha512,diffie-hellman-group18-sha512,diffie-hellman-group14-sha256,"
        "ext-info-s,kex-strict-s-v00@openssh.com",
        "rsa-sha2-512,rsa-sha2-256,ecdsa-sha2-nistp256,ssh-ed25519",
        "chacha20-poly1305@openssh.com,aes128-ctr,aes192-ctr,aes256-ctr,aes128-gcm@openssh.com",
        "umac-64-etm@openssh.com,hmac-sha2-256-etm@openssh.com,hmac-sha2-512-etm@openssh.com,hmac-sha1"),
    "paramiko.bin": kexinit(
        "curve25519-sha256@libssh.org,ecdh-sha2-nistp256,diffie-hellman-group14-sha256,diffie-hellman-group1-sha1",
        "ssh-ed25519", "aes128-ctr,aes256-ctr,3des-cbc", "hmac-sha2-256,hmac-sha1"),
    "legacy-dss.bin": kexinit("diffie-hellman-group1-sha1,diffie-hellman-group-exchange-sha1", "ssh-dss,ssh-rsa",
                              "3des-cbc,aes256-cbc", "hmac-sha1"),
    "follows.bin": kexinit("curve25519-sha256", "ssh-ed25519", "aes128-ctr", "hmac-sha2-256", follows=True),
    "trailing.bin": kexinit("curve25519-sha256", "ssh-ed25519", "aes128-ctr", "hmac-sha2-256", tail=b"\0"),
}

for name, payload in SEEDS.items():
    with open(name, "wb") as out:
        out.write(payload)
