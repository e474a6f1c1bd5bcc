#!/usr/bin/python3
"""A scripted SSH-2 server on 127.0.0.1 that sends one fault a hostile server or a man in the
middle could: broken packets, odd identification lines, bad key-exchange values and host
keys, a changed host key in a re-exchange, and values that start with a zero byte. Built on
python3-cryptography, so that the framing, the exchange hash and the key derivation are an
independent peer's.

Usage: ssh_fault_server.py --fault NAME (see FAULTS; "none" is a plain server).

Prints the port it listens on, serves one connection, then prints one line
"RESULT key=value ..." with what it saw of the client:
  kex=done          the client's NEWKEYS arrived
  service=accepted  the client's SERVICE_REQUEST was answered
  quiet=1|0         (CBC faults) the client kept silent while it should (up to one byte
                    short of 256 KiB from the faulty packet's start)
  answer=disconnect reason=N text=...   the client's DISCONNECT, decrypted
  answer=closed     the client closed without a DISCONNECT
  answer_ms=N       (CBC faults) milliseconds from the byte that must end it to the answer
and exits. The client side chooses the algorithms; the server follows its fault's method.
"""

import argparse
import hashlib
import hmac
import os
import select
import socket
import struct
import time

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import ec, ed25519, padding, rsa, x25519
from cryptography.hazmat.primitives.asymmetric.utils import decode_dss_signature
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives import serialization

# The 1024-bit MODP group of RFC 2409 section 6.2 (Oakley group 2), g = 2.
GROUP1_P = int(
    "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74"
    "020BBEA63B139B22514A08798E3404DDEF9519B3CD3A431B302B0A6DF25F1437"
    "4FE1356D6D51C245E485B576625E7EC6F44C42E9A637ED6B0BFF5CB6F406B7ED"
    "EE386BFB5A899FA5AE9F24117C4B1FE649286651ECE65381FFFFFFFFFFFFFFFF", 16)

# The 2048-bit MODP group of RFC 3526 section 3, g = 2.
GROUP14_P = int(
    "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74"
    "020BBEA63B139B22514A08798E3404DDEF9519B3CD3A431B302B0A6DF25F1437"
    "4FE1356D6D51C245E485B576625E7EC6F44C42E9A637ED6B0BFF5CB6F406B7ED"
    "EE386BFB5A899FA5AE9F24117C4B1FE649286651ECE45B3DC2007CB8A163BF05"
    "98DA48361C55D39A69163FA8FD24CF5F83655D23DCA3AD961C62F356208552BB"
    "9ED529077096966D670C354E4ABC9804F1746C08CA18217C32905E462E36CE3B"
    "E39E772C180E86039B2783A2EC07A28FB5C55DF06F4C52C9DE2BCBF695581718"
    "3995497CEA956AE515D2261898FA051015728E5A8AACAA68FFFFFFFFFFFFFFFF", 16)

DISCARD_LENGTH = 256 * 1024

# name -> (key exchange, host-key algorithm, cipher, MAC)
CURVE = ("curve25519-sha256", "ssh-ed25519", "aes128-ctr", "hmac-sha2-256")


def method(kex=None, host=None, cipher=None, mac=None):
    return (kex or CURVE[0], host or CURVE[1], cipher or CURVE[2], mac or CURVE[3])


ETM = "hmac-sha2-256-etm@openssh.com"
FAULTS = {
    "none": method(),
    # framing, before any keys (the server's first packet)
    "length_0_plain": method(),
    "length_133121_plain": method(),
    "length_off_block_plain": method(),
    "padding_3_plain": method(),
    "padding_ge_length_plain": method(),
    # framing under keys (the answer to the service request)
    "length_0_etm": method(mac=ETM),
    "length_133121_etm": method(mac=ETM),
    "length_off_block_etm": method(mac=ETM),
    "padding_3": method(),
    "padding_ge_length_etm": method(mac=ETM),
    "mac_bit": method(),
    "ciphertext_bit_etm": method(mac=ETM),
    # identification
    "lines_before": method(),
    "utf8_line_before": method(),
    "non_ascii_comment": method(),
    "split_identification": method(),
    "version_1_99": method(),
    "version_1_5": method(),
    # delivery: every byte of the identification and KEXINIT in its own segment; an IGNORE
    # of the largest packet_length in front of KEXINIT
    "drip_feed": method(),
    "ignore_max_length": method(),
    # key exchange messages
    "first_kex_packet_follows": method(),
    "trailing_kexinit": method(),
    "trailing_reply": method(),
    "trailing_signature": method(),
    "f_0": method(kex="diffie-hellman-group14-sha256"),
    "f_1": method(kex="diffie-hellman-group14-sha256"),
    "f_p_minus_1": method(kex="diffie-hellman-group14-sha256"),
    "f_p": method(kex="diffie-hellman-group14-sha256"),
    "gex_512": method(kex="diffie-hellman-group-exchange-sha256"),
    "gex_2048": method(kex="diffie-hellman-group-exchange-sha256"),
    "x25519_zero": method(),
    "p256_off_curve": method(kex="ecdh-sha2-nistp256"),
    # host keys
    "host_key_wrong_type": method(),
    "rsa_1023": method(host="rsa-sha2-256"),
    "rsa_huge_e": method(host="rsa-sha2-256"),
    "rsa_1mib_e": method(host="rsa-sha2-256"),
    "dss_20000": method(host="ssh-dss"),
    "rekey_changed_key": method(),
    # authentication: an EXT_INFO right before USERAUTH_SUCCESS
    "ext_info_before_success": method(),
    # channels: see Server.channel_fault
    "chan_window_overrun": method(),
    "chan_adjust_overflow": method(),
    "chan_max_packet_0": method(),
    "chan_requests": method(),
    "chan_disconnect_mid": method(),
    "chan_during_rekey": method(),
    "chan_data_after_eof": method(),
    "chan_flood": method(),
    "chan_forward_flood": method(),
    # authentication: every request refused, the offered key names recorded
    "refuse_rsa_key": method(),
    "rsa_stripped_zero": method(host="rsa-sha2-256"),
    # values that start with a zero byte or have the top bit set
    "dh_k_zero": method(kex="diffie-hellman-group1-sha1"),
    "dh_k_top": method(kex="diffie-hellman-group1-sha1"),
    "gex_k_zero": method(kex="diffie-hellman-group-exchange-sha1"),
    "ecdh_x_zero": method(kex="ecdh-sha2-nistp256"),
    "ecdh_x_top": method(kex="ecdh-sha2-nistp256"),
    "x25519_k_zero": method(),
    "x25519_k_top": method(),
    "ecdsa_rs_zero": method(host="ecdsa-sha2-nistp256"),
    # the CBC counter-measure, observed: each fault followed by input up to 256 KiB from the
    # packet start, or by the server's close ("_close")
    "cbc_mac_bit": method(cipher="aes128-cbc"),
    "cbc_mac_bit_close": method(cipher="aes128-cbc"),
    "cbc_length": method(cipher="aes128-cbc"),
    "cbc_length_close": method(cipher="aes128-cbc"),
    "cbc_padding": method(cipher="aes128-cbc"),
    "cbc_spliced": method(cipher="aes128-cbc"),
}


# --- wire data --------------------------------------------------------------------------------

def u32(n):
    return struct.pack(">I", n)


def string(b):
    if isinstance(b, str):
        b = b.encode()
    return u32(len(b)) + b


def mpint(n):
    if n == 0:
        return u32(0)
    return string(n.to_bytes(n.bit_length() // 8 + 1, "big"))


class Reader:
    def __init__(self, data):
        self.data = data
        self.pos = 0

    def take(self, n):
        if self.pos + n > len(self.data):
            raise ValueError("message too short")
        out = self.data[self.pos:self.pos + n]
        self.pos += n
        return out

    def byte(self):
        return self.take(1)[0]

    def u32(self):
        return struct.unpack(">I", self.take(4))[0]

    def string(self):
        return self.take(self.u32())

    def mpint(self):
        return int.from_bytes(self.string(), "big")


# --- framing ----------------------------------------------------------------------------------

class Direction:
    def __init__(self):
        self.cipher = None  # an encryptor or decryptor that keeps its state
        self.mac_key = None
        self.etm = False
        self.block = 8
        self.seq = 0

    def set_keys(self, cipher_name, key, iv, mac_key, mac_name, encrypt):
        mode = modes.CTR(iv) if cipher_name.endswith("-ctr") else modes.CBC(iv)
        c = Cipher(algorithms.AES(key), mode)
        self.cipher = c.encryptor() if encrypt else c.decryptor()
        self.mac_key = mac_key
        self.etm = mac_name.endswith("-etm@openssh.com")
        self.block = 16

    def mac(self, data):
        return hmac.new(self.mac_key, u32(self.seq) + data, hashlib.sha256).digest()

    def crypt(self, data):
        return self.cipher.update(data) if self.cipher else data


class Disconnected(Exception):
    def __init__(self, reason, text):
        super().__init__(text)
        self.reason = reason
        self.text = text


class Connection:
    def __init__(self, sock):
        self.sock = sock
        self.buffer = b""
        self.out = Direction()
        self.inp = Direction()

    def recv_exact(self, n):
        while len(self.buffer) < n:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise EOFError("client closed")
            self.buffer += chunk
        out, self.buffer = self.buffer[:n], self.buffer[n:]
        return out

    def recv_line(self):
        line = b""
        while not line.endswith(b"\n"):
            line += self.recv_exact(1)
        return line.rstrip(b"\r\n")

    def frame(self, payload, padding_length=None, length=None, mac_over=None):
        """The bytes of one packet under the outgoing keys. padding_length / length replace
        the true values in what is sent; mac_over is the plain packet the MAC covers
        (default: the one sent)."""
        d = self.out
        head = 1 if d.etm else 5
        pad = d.block - (head + len(payload)) % d.block
        if pad < 4:
            pad += d.block
        true_length = 1 + len(payload) + pad
        plain = u32(true_length) + bytes([pad]) + payload + os.urandom(pad)
        sent = u32(true_length if length is None else length) + \
            bytes([pad if padding_length is None else padding_length]) + plain[5:]
        covered = sent if mac_over is None else mac_over(plain)
        if d.mac_key is None:
            packet = sent
        elif d.etm:
            encrypted = sent[:4] + d.crypt(sent[4:])
            packet = encrypted + d.mac(encrypted)
        else:
            packet = d.crypt(sent) + d.mac(covered)
        d.seq = (d.seq + 1) & 0xFFFFFFFF
        return packet

    def send(self, payload, **faults):
        self.sock.sendall(self.frame(payload, **faults))

    def receive(self):
        d = self.inp
        if d.mac_key is None:
            length = struct.unpack(">I", self.recv_exact(4))[0]
            body = self.recv_exact(length)
        elif d.etm:
            head = self.recv_exact(4)
            length = struct.unpack(">I", head)[0]
            encrypted = self.recv_exact(length)
            tag = self.recv_exact(32)
            if not hmac.compare_digest(tag, d.mac(head + encrypted)):
                raise ValueError("bad MAC from the client")
            body = d.crypt(encrypted)
        else:
            first = d.crypt(self.recv_exact(d.block))
            length = struct.unpack(">I", first[:4])[0]
            rest = d.crypt(self.recv_exact(4 + length - d.block))
            plain = first + rest
            tag = self.recv_exact(32)
            if not hmac.compare_digest(tag, d.mac(plain)):
                raise ValueError("bad MAC from the client")
            body = plain[4:]
        d.seq = (d.seq + 1) & 0xFFFFFFFF
        return body[1:len(body) - body[0]]

    def receive_skipping(self):
        """The next payload that is not IGNORE or DEBUG; a DISCONNECT raises Disconnected."""
        while True:
            payload = self.receive()
            if payload[0] == 1:
                r = Reader(payload[1:])
                reason = r.u32()
                raise Disconnected(reason, r.string().decode("utf-8", "replace"))
            if payload[0] not in (2, 4):
                return payload


# --- host keys --------------------------------------------------------------------------------

class HostKey:
    def __init__(self, algorithm, bits=2048):
        self.algorithm = algorithm
        if algorithm == "ssh-ed25519":
            self.key = ed25519.Ed25519PrivateKey.generate()
            raw = self.key.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
            self.blob = string("ssh-ed25519") + string(raw)
        elif algorithm.startswith("rsa-") or algorithm in ("ssh-rsa", "ssh-dss"):
            # ssh-dss is only ever sent as a forced blob: an RSA key stands behind it.
            self.key = rsa.generate_private_key(public_exponent=65537, key_size=bits)
            numbers = self.key.public_key().public_numbers()
            self.blob = string("ssh-rsa") + mpint(numbers.e) + mpint(numbers.n)
        elif algorithm == "ecdsa-sha2-nistp256":
            self.key = ec.generate_private_key(ec.SECP256R1())
            point = self.key.public_key().public_bytes(serialization.Encoding.X962,
                                                       serialization.PublicFormat.UncompressedPoint)
            self.blob = string(algorithm) + string("nistp256") + string(point)
        else:
            raise ValueError(algorithm)

    def sign(self, data):
        """The signature blob and the raw signature (for the leading-zero checks)."""
        if self.algorithm == "ssh-ed25519":
            raw = self.key.sign(data)
            return string("ssh-ed25519") + string(raw), raw
        if self.algorithm == "rsa-sha2-256" or self.algorithm == "ssh-dss":
            raw = self.key.sign(data, padding.PKCS1v15(), hashes.SHA256())
            return string("rsa-sha2-256") + string(raw), raw
        r, s = decode_dss_signature(self.key.sign(data, ec.ECDSA(hashes.SHA256())))
        raw = r.to_bytes(32, "big") + s.to_bytes(32, "big")
        return string(self.algorithm) + string(mpint(r) + mpint(s)), raw


def rsa_blob(e, n):
    return string("ssh-rsa") + mpint(e) + mpint(n)


def dss_blob(p, q, g, y):
    return string("ssh-dss") + mpint(p) + mpint(q) + mpint(g) + mpint(y)


# --- key exchange -----------------------------------------------------------------------------

def kexinit(kex, host, cipher, mac, first_follows=False, trailing=False):
    out = bytes([20]) + os.urandom(16)
    for names in (kex, host, cipher, cipher, mac, mac, "none", "none", "", ""):
        out += string(names)
    out += bytes([1 if first_follows else 0]) + u32(0)
    return out + (b"\0" if trailing else b"")


def derive(hash_name, k, h, letter, session_id, length):
    hf = getattr(hashlib, hash_name)
    out = hf(k + h + letter + session_id).digest()
    while len(out) < length:
        out += hf(k + h + out).digest()
    return out[:length]


class Server:
    def __init__(self, fault):
        self.c = None  # the connection, once accepted
        self.fault = fault
        self.kex, self.host_name, self.cipher, self.mac = FAULTS[fault]
        self.hash = "sha1" if self.kex.endswith("sha1") else "sha256"
        self.host = HostKey(self.host_name, 1024 if fault == "rsa_stripped_zero" else 2048)
        # Keys made before the port is printed, so that the client's time is the exchange's.
        self.wrong_type_key = HostKey("rsa-sha2-256") if fault == "host_key_wrong_type" else None
        self.rekey_key = HostKey(self.host_name) if fault == "rekey_changed_key" else None
        self.session_id = None
        self.result = {}

    # identification and the server's KEXINIT, sent together where the fault allows
    def identify(self):
        comment = b"SSH-2.0-HalvikFault_1.0"
        before = b""
        if self.fault == "lines_before":
            before = b"Welcome\r\nauthorised use only\n"
        elif self.fault == "utf8_line_before":
            before = "Grüß dich €\r\n".encode()
        elif self.fault == "non_ascii_comment":
            comment += b" comm\xc3\xa9nt \xff"
        elif self.fault == "version_1_99":
            comment = b"SSH-1.99-HalvikFault_1.0"
        elif self.fault == "version_1_5":
            comment = b"SSH-1.5-HalvikFault_1.0"
        self.v_s = comment
        self.i_s = kexinit(self.kex, self.host_name, self.cipher, self.mac,
                           first_follows=self.fault == "first_kex_packet_follows",
                           trailing=self.fault == "trailing_kexinit")
        first = self.first_packet()
        wire = before + comment + b"\r\n" + first
        if self.fault == "drip_feed":
            self.c.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            for i in range(len(wire)):
                self.c.sock.sendall(wire[i:i + 1])
                time.sleep(0.001)
        elif self.fault == "split_identification":
            cut = len(before) + len(comment)
            for piece in (wire[:2], wire[2:9], wire[9:cut + 1], wire[cut + 1:]):
                self.c.sock.sendall(piece)
                time.sleep(0.02)
        else:
            self.c.sock.sendall(wire)
        self.v_c = self.c.recv_line()

    def first_packet(self):
        """The server's first binary packet: its KEXINIT, or a broken one."""
        body = {
            "length_0_plain": u32(0) + bytes(12),
            "length_133121_plain": u32(133121) + bytes(12),
            "length_off_block_plain": u32(13) + bytes([4]) + bytes(12),
            "padding_3_plain": u32(12) + bytes([3]) + bytes(11),
            "padding_ge_length_plain": u32(12) + bytes([12]) + bytes(11),
        }.get(self.fault)
        if body is not None:
            return body
        if self.fault == "ignore_max_length":
            # packet_length 133116: with its length field 133120 bytes, whole 8-byte blocks.
            ignore = self.c.frame(bytes([2]) + string(bytes(133106)))
            assert struct.unpack(">I", ignore[:4])[0] == 133116
            return ignore + self.c.frame(self.i_s)
        return self.c.frame(self.i_s)

    def exchange(self, host):
        """One key exchange after both KEXINITs; host signs."""
        payload = self.c.receive_skipping()
        gex = None
        if self.kex.startswith("diffie-hellman-group-exchange"):
            if payload[0] != 34:
                raise ValueError("expected GEX_REQUEST")
            r = Reader(payload[1:])
            gex = (r.u32(), r.u32(), r.u32())
            p = GROUP14_P
            if self.fault == "gex_512":
                p = (GROUP1_P >> 512) | 1
            elif self.fault == "gex_k_zero":
                p = GROUP1_P
            g = 2
            self.c.send(bytes([31]) + mpint(p) + mpint(g))
            payload = self.c.receive_skipping()
            if payload[0] != 32:
                raise ValueError("expected GEX_INIT")
        elif payload[0] != 30:
            raise ValueError("expected the client's share, got %d" % payload[0])
        if self.kex.startswith("diffie-hellman"):
            if gex is None:
                p = GROUP1_P if "group1-" in self.kex else GROUP14_P
                g = 2
            e = Reader(payload[1:]).mpint()
        else:
            share = Reader(payload[1:]).string()
        for _ in range(100000):
            if self.kex.startswith("diffie-hellman"):
                y = int.from_bytes(os.urandom(64), "big") | 1
                f = pow(g, y, p)
                k_value = pow(e, y, p)
                size = (p.bit_length() + 7) // 8
                k_raw = k_value.to_bytes(size, "big")
                f = {"f_0": 0, "f_1": 1, "f_p_minus_1": p - 1, "f_p": p}.get(self.fault, f)
                server_share = mpint(f)
                client_share = mpint(e)
            elif self.kex.startswith("ecdh"):
                private = ec.generate_private_key(ec.SECP256R1())
                q_s = private.public_key().public_bytes(serialization.Encoding.X962,
                                                        serialization.PublicFormat.UncompressedPoint)
                if self.fault == "p256_off_curve":
                    q_s = bytes([4]) + bytes([0x11]) * 64
                    k_raw = bytes(32)
                else:
                    peer = ec.EllipticCurvePublicKey.from_encoded_point(ec.SECP256R1(), share)
                    k_raw = private.exchange(ec.ECDH(), peer)
                server_share, client_share = string(q_s), string(share)
            else:
                private = x25519.X25519PrivateKey.generate()
                q_s = private.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
                if self.fault == "x25519_zero":
                    q_s = bytes(32)
                    k_raw = bytes(32)
                else:
                    k_raw = private.exchange(x25519.X25519PublicKey.from_public_bytes(share))
                server_share, client_share = string(q_s), string(share)
            if self.fault.endswith("_k_zero") or self.fault == "ecdh_x_zero":
                if k_raw[0] != 0:
                    continue
            if self.fault.endswith("_k_top") or self.fault == "ecdh_x_top":
                if k_raw[0] < 0x80:
                    continue
            k = mpint(int.from_bytes(k_raw, "big"))
            blob = self.host_blob(host)
            hashed = string(self.v_c) + string(self.v_s) + string(self.i_c) + string(self.i_s) + string(blob)
            if gex is not None:
                hashed += u32(gex[0]) + u32(gex[1]) + u32(gex[2]) + mpint(p) + mpint(g)
            hashed += client_share + server_share + k
            h = getattr(hashlib, self.hash)(hashed).digest()
            signature, raw = host.sign(h)
            if self.fault == "rsa_stripped_zero":
                if raw[0] != 0:
                    continue
                signature = string("rsa-sha2-256") + string(raw[1:])
            if self.fault == "ecdsa_rs_zero" and raw[0] != 0 and raw[32] != 0:
                continue
            break
        else:
            raise RuntimeError("no value of the wanted form")
        if self.fault == "trailing_signature":
            signature = signature + b"\0"
        reply = bytes([33 if gex is not None else 31]) + string(blob) + server_share + string(signature)
        if self.fault == "trailing_reply":
            reply += b"\0"
        self.c.send(reply)
        self.c.send(bytes([21]))
        if self.session_id is None:
            self.session_id = h
        self.install(k, h)
        payload = self.c.receive_skipping()
        if payload[0] != 21:
            raise ValueError("expected NEWKEYS, got %d" % payload[0])
        self.install_incoming()
        self.result["kex"] = "done"

    def host_blob(self, host):
        if self.fault == "host_key_wrong_type":
            return self.wrong_type_key.blob
        if self.fault == "rsa_1023":
            return rsa_blob(65537, (1 << 1022) + 12345)
        if self.fault == "rsa_huge_e":
            # e of 2^20 bits: about the largest that fits a packet with the rest of the reply.
            return rsa_blob((1 << (1 << 20) - 1) + 1, host.key.public_key().public_numbers().n)
        if self.fault == "rsa_1mib_e":
            # e of 1 MiB: its reply is far longer than any packet may be.
            return rsa_blob((1 << (8 << 20) - 1) + 1, host.key.public_key().public_numbers().n)
        if self.fault == "dss_20000":
            return dss_blob((1 << 19999) + 1, (1 << 159) + 1, 65537, 65537)
        return host.blob

    def install(self, k, h):
        sid = self.session_id
        self.keys = {letter: derive(self.hash, k, h, letter.encode(), sid, 32 if letter in "EF" else 16)
                     for letter in "ABCDEF"}
        self.c.out.set_keys(self.cipher, self.keys["D"], self.keys["B"], self.keys["F"], self.mac, True)

    def install_incoming(self):
        self.c.inp.set_keys(self.cipher, self.keys["C"], self.keys["A"], self.keys["E"], self.mac, False)

    def run(self):
        self.identify()
        self.i_c = self.c.receive()
        if self.i_c[0] != 20:
            raise ValueError("expected the client's KEXINIT")
        self.exchange(self.host)
        request = self.c.receive_skipping()
        if request[0] != 5:
            raise ValueError("expected SERVICE_REQUEST")
        accept = bytes([6]) + string("ssh-userauth")
        f = self.fault
        if f.startswith("cbc_"):
            self.cbc(accept)
            return
        faulty = {
            "length_0_etm": dict(length=0),
            "length_133121_etm": dict(length=133121),
            "length_off_block_etm": dict(length=20),
            "padding_3": dict(padding_length=3),
            "padding_ge_length_etm": dict(padding_length=200),
        }.get(f)
        if faulty is not None:
            self.c.send(accept, **faulty)
        elif f in ("mac_bit", "ciphertext_bit_etm"):
            packet = bytearray(self.c.frame(accept))
            packet[-1 if f == "mac_bit" else 10] ^= 0x01
            self.c.sock.sendall(packet)
        else:
            self.c.send(accept)
            self.result["service"] = "accepted"
            if f == "rekey_changed_key":
                self.rekey(self.rekey_key)
            elif f == "ext_info_before_success":
                self.ext_info_before_success()
            elif f.startswith("chan_"):
                self.channel_fault()
            elif f == "refuse_rsa_key":
                self.refuse_every_key()
        self.await_answer(5.0)

    def channel_fault(self):
        """Lets the client in on "none", confirms its first channel open, then misbehaves:
          chan_window_overrun   DATA beyond the 1 MiB window the client granted
          chan_adjust_overflow  a window of 2^32 - 10, then an adjust of 100
          chan_max_packet_0     a confirmation with maximum packet 0 (records the CLOSE)
          chan_requests         channel requests, a global request and channel opens a client
                                must refuse, each wanting an answer (records the answers)
          chan_disconnect_mid   some DATA, then DISCONNECT
          chan_during_rekey     during a client-started re-exchange, messages the client must
                                answer only after its NEWKEYS (records the answers' order)
          chan_data_after_eof   1000 bytes "b", EOF, 500 bytes "a" (which RFC 4254 section
                                5.3 forbids), then CLOSE (records the client's answer)
          chan_flood            once the client sends DATA, never reads again and floods
                                want-reply global requests until its own sends stall for a
                                second (both socket buffers small), prints "STALLED", and
                                holds the connection until the client goes
          chan_forward_flood    a direct-tcpip channel carried to its destination until the
                                client's DATA holds "halvik-flood"; then as chan_flood
        """
        f = self.fault
        if self.c.receive_skipping()[0] != 50:
            raise ValueError("expected USERAUTH_REQUEST")
        self.c.send(bytes([52]))
        request = self.next_answering_keepalives()
        if request[0] != 90:
            raise ValueError("expected CHANNEL_OPEN")
        r = Reader(request[1:])
        r.string()
        client = r.u32()
        if f == "chan_forward_flood":
            self.forward(client, r)
            return
        window = 0xFFFFFFF6 if f == "chan_adjust_overflow" else 1 << 20
        max_packet = 0 if f == "chan_max_packet_0" else 32768
        self.c.send(bytes([91]) + u32(client) + u32(0) + u32(window) + u32(max_packet))
        if f == "chan_window_overrun":
            for _ in range(33):
                self.c.send(bytes([94]) + u32(client) + string(bytes(32768)))
        elif f == "chan_adjust_overflow":
            self.c.send(bytes([93]) + u32(client) + u32(100))
        elif f == "chan_max_packet_0":
            self.result["client"] = "message-%d" % self.c.receive_skipping()[0]
            return
        elif f == "chan_requests":
            for name in ("xon-xoff", "shell", "exec", "env", "pty-req", "subsystem", "unknown@example.org",
                         "keepalive@openssh.com"):
                self.c.send(bytes([98]) + u32(client) + string(name) + bytes([1]))
            self.c.send(bytes([80]) + string("tcpip-forward") + bytes([1]) + string("127.0.0.1") + u32(2222))
            self.c.send(bytes([80]) + string("cancel-tcpip-forward") + bytes([1]) + string("127.0.0.1") + u32(2222))
            opens = [("session", b""), ("forwarded-tcpip", string("127.0.0.1") + u32(2222) + string("1.2.3.4") + u32(5)),
                     ("x11", string("127.0.0.1") + u32(6000)), ("halvik-unknown", b"")]
            for number, (kind, extra) in enumerate(opens, start=7):
                self.c.send(bytes([90]) + string(kind) + u32(number) + u32(1 << 20) + u32(32768) + extra)
            answers = []
            for _ in range(8 + 2 + len(opens)):
                payload = self.c.receive_skipping()
                if payload[0] == 92:
                    answers.append("92:%d:%d" % (struct.unpack(">I", payload[1:5])[0],
                                                 struct.unpack(">I", payload[5:9])[0]))
                else:
                    answers.append(str(payload[0]))
            self.result["answers"] = ",".join(answers)
        elif f == "chan_during_rekey":
            # The client starts a re-exchange; its reply held back, the server sends data, a
            # global request, a channel request and CHANNEL_CLOSE, each wanting an answer that
            # must wait for the client's NEWKEYS.
            self.i_c = self.c.receive_skipping()
            if self.i_c[0] != 20:
                raise ValueError("expected the client's KEXINIT")
            self.i_s = kexinit(self.kex, self.host_name, self.cipher, self.mac)
            self.c.send(self.i_s)
            for _ in range(20):
                self.c.send(bytes([94]) + u32(client) + string(bytes(32768)))
            self.c.send(bytes([80]) + string("keepalive@openssh.com") + bytes([1]))
            self.c.send(bytes([98]) + u32(client) + string("xon-xoff") + bytes([1]) + bytes([0]))
            self.c.send(bytes([97]) + u32(client))
            self.exchange(self.host)
            answers = []
            while "97" not in answers:
                answers.append(str(self.c.receive_skipping()[0]))
            self.result["after_newkeys"] = ",".join(answers)
        elif f == "chan_data_after_eof":
            self.c.send(bytes([94]) + u32(client) + string(b"b" * 1000))
            self.c.send(bytes([96]) + u32(client))
            self.c.send(bytes([94]) + u32(client) + string(b"a" * 500))
            self.c.send(bytes([97]) + u32(client))
            self.result["client"] = "message-%d" % self.c.receive_skipping()[0]
            return
        elif f == "chan_flood":
            self.flood()
            return
        elif f == "chan_disconnect_mid":
            self.c.send(bytes([94]) + u32(client) + string(bytes(1000)))
            self.c.send(bytes([1]) + u32(11) + string("going away") + string(""))
            self.result["client"] = "disconnected"
            return

    def next_answering_keepalives(self):
        """The client's next message but its global requests: those that want a reply (its
        keep-alives) get REQUEST_FAILURE, as a server answers a request it does not know."""
        while True:
            payload = self.c.receive_skipping()
            if payload[0] != 80:
                return payload
            r = Reader(payload[1:])
            r.string()
            if r.byte():
                self.c.send(bytes([82]))

    def forward(self, client, r):
        """Connects the direct-tcpip channel (the rest of its open request in r) to its
        destination and carries the bytes both ways, within the client's window, until the
        client's DATA holds b"halvik-flood": then floods (see flood)."""
        window = r.u32()
        max_packet = min(r.u32(), 32768)
        destination = socket.create_connection((r.string().decode(), r.u32()))
        granted = 1 << 20
        self.c.send(bytes([91]) + u32(client) + u32(0) + u32(granted) + u32(32768))
        pending = b""
        taken = 0
        while True:
            if not self.c.buffer and not (pending and window > 0):
                wanted = [self.c.sock] + ([destination] if not pending else [])
                readable = select.select(wanted, [], [], 60)[0]
                if not readable:
                    raise socket.timeout()
                if destination in readable:
                    pending = destination.recv(65536)
                    if not pending:
                        self.c.send(bytes([96]) + u32(client))
                        self.c.send(bytes([97]) + u32(client))
                        return
            if pending and window > 0:
                piece = pending[:min(window, max_packet)]
                pending = pending[len(piece):]
                window -= len(piece)
                self.c.send(bytes([94]) + u32(client) + string(piece))
                continue
            if not self.c.buffer and self.c.sock not in readable:
                continue
            payload = self.c.receive_skipping()
            p = Reader(payload[1:])
            if payload[0] == 94:
                p.u32()
                data = p.string()
                if b"halvik-flood" in data:
                    self.flood(False)
                    return
                destination.sendall(data)
                taken += len(data)
                if taken >= granted // 2:
                    self.c.send(bytes([93]) + u32(client) + u32(taken))
                    taken = 0
            elif payload[0] == 93:
                p.u32()
                window += p.u32()
            elif payload[0] in (96, 97):
                return
            elif payload[0] == 80 and payload[-1] == 1:
                self.c.send(bytes([82]))

    def flood(self, wait_for_data=True):
        """Skips what the client sends (a session's requests) up to its first DATA, then
        stops reading for good and sends GLOBAL_REQUESTs that want a reply: the client's
        answers fill its send buffer and ours, so whatever thread of the client sends next
        blocks. Prints STALLED once our own sends have made no progress for a second, then
        waits (reading nothing) until the client's socket is gone."""
        while wait_for_data and self.next_answering_keepalives()[0] != 94:
            pass
        request = bytes([80]) + string("halvik-flood@example.org") + bytes([1])
        self.c.sock.settimeout(1.0)
        try:
            while True:
                self.c.sock.sendall(b"".join(self.c.frame(request) for _ in range(64)))
        except socket.timeout:
            pass
        print("STALLED", flush=True)
        watch = select.poll()
        watch.register(self.c.sock, select.POLLRDHUP | select.POLLHUP | select.POLLERR)
        watch.poll(120000)
        self.result["client"] = "gone"

    def refuse_every_key(self):
        """Sends no server-sig-algs and refuses every authentication request, recording the
        signature names of the public keys offered, until the client gives up."""
        offered = []
        while True:
            try:
                request = self.c.receive_skipping()
            except EOFError:
                break
            if request[0] != 50:
                raise ValueError("expected USERAUTH_REQUEST")
            r = Reader(request[1:])
            r.string()
            r.string()
            if r.string() == b"publickey":
                r.byte()
                offered.append(r.string().decode())
            self.c.send(bytes([51]) + string("publickey") + bytes([0]))
        self.result["offered"] = ",".join(offered)

    def ext_info_before_success(self):
        """Takes the client's first authentication request ("none") and answers it with an
        EXT_INFO, then USERAUTH_SUCCESS (RFC 8308 section 2.4 allows the EXT_INFO there)."""
        request = self.c.receive_skipping()
        if request[0] != 50:
            raise ValueError("expected USERAUTH_REQUEST")
        self.c.send(bytes([7]) + struct.pack(">I", 1) + string(b"server-sig-algs") + string(b"rsa-sha2-512"))
        self.c.send(bytes([52]))
        self.result["auth"] = "success"

    def rekey(self, host):
        self.i_s = kexinit(self.kex, self.host_name, self.cipher, self.mac)
        self.c.send(self.i_s)
        self.i_c = self.c.receive_skipping()
        self.exchange(host)

    def cbc(self, accept):
        """A flipped MAC bit, a corrupted packet_length, a corrupted padding_length or a
        spliced first block whose packet_length lands in range (27580), then input up to one
        byte short of 256 KiB from the packet start; after half a second of the client's
        silence the last byte, or (for "_close") the close after 20000 bytes."""
        f = self.fault
        fault = f[:-len("_close")] if f.endswith("_close") else f
        if fault == "cbc_length":
            packet = self.c.frame(accept, length=0x7FFFFFF0)
        elif fault == "cbc_padding":
            # The padding_length byte changed on the way: the MAC covers the true one.
            packet = self.c.frame(accept, padding_length=3, mac_over=lambda plain: plain)
        elif fault == "cbc_spliced":
            # 27563 bytes of payload make packet_length 27580 with 16 bytes of padding; all
            # after the first block is foreign ciphertext.
            packet = self.c.frame(bytes([2]) + bytes(27562))
            assert len(packet) == 4 + 27580 + 32
            packet = packet[:16] + os.urandom(len(packet) - 16)
        else:
            packet = bytearray(self.c.frame(accept))
            packet[-1] ^= 0x01
            packet = bytes(packet)
        filler = os.urandom(DISCARD_LENGTH)
        end = 20000 if f.endswith("_close") else DISCARD_LENGTH - 1
        self.c.sock.sendall(packet + filler[:end - len(packet)])
        self.result["quiet"] = "0" if self.readable(0.5) else "1"
        started = time.monotonic()
        if f.endswith("_close"):
            self.c.sock.shutdown(socket.SHUT_WR)
        else:
            self.c.sock.sendall(filler[:1])
        self.await_answer(5.0)
        self.result["answer_ms"] = str(int((time.monotonic() - started) * 1000))

    def readable(self, timeout):
        return bool(select.select([self.c.sock], [], [], timeout)[0])

    def await_answer(self, timeout):
        """The client's DISCONNECT (decrypted), or its close, or nothing within timeout."""
        if not self.readable(timeout):
            self.result["answer"] = "none"
            return
        try:
            payload = self.c.receive_skipping()
            self.result["answer"] = "message-%d" % payload[0]
        except EOFError:
            self.result["answer"] = "closed"
        except Disconnected as disconnect:
            self.record(disconnect)

    def record(self, disconnect):
        self.result["answer"] = "disconnect"
        self.result["reason"] = str(disconnect.reason)
        self.result["text"] = disconnect.text.replace(" ", "_")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--fault", default="none", choices=sorted(FAULTS))
    fault = parser.parse_args().fault
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    if fault in ("chan_flood", "chan_forward_flood"):
        # Small buffers, inherited by the accepted socket: the flood stalls soon.
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 4096)
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    server = Server(fault)
    print(listener.getsockname()[1], flush=True)
    connection, _ = listener.accept()
    # A client that hangs is released: the server gives up and closes.
    connection.settimeout(10)
    server.c = Connection(connection)
    try:
        server.run()
    except EOFError:
        server.result.setdefault("answer", "closed")
    except socket.timeout:
        server.result.setdefault("answer", "none")
    except Disconnected as disconnect:
        server.record(disconnect)
    except Exception as error:  # the client refused something: what it sent says why
        server.result["error"] = type(error).__name__
    print("RESULT " + " ".join("%s=%s" % item for item in sorted(server.result.items())), flush=True)
    try:
        connection.shutdown(socket.SHUT_RDWR)
    except OSError:
        pass
    connection.close()


if __name__ == "__main__":
    main()
