#!/usr/bin/python3
"""A client that sends one malformed hello or record to a TLS server, for refusal tests.

Usage: tls_refusal_client.py PORT CASE
Connects to 127.0.0.1:PORT and prints "alert <level> <name>" for the server's alert,
"closed" when the server closed without one, or "connected" when a line sent after the
handshake came back reversed (the server answers lines so).

TLS 1.2 cases (ECDHE_RSA_WITH_AES_128_GCM_SHA256 over x25519, as tls12_hello_request_client.py;
"and RSA" adds RSA_WITH_AES_128_GCM_SHA256 after it). An alert that came after the server's
ServerHello is followed by the line "after ServerHello".
  good12            the default hello: rsa_pss_rsae_sha256 and rsa_pkcs1_sha256 offered
  good-rsa12        the same offering RSA_WITH_AES_128_GCM_SHA256 alone
  sigalgs-none12    no signature_algorithms extension at all
  sigalgs-unknown12 signature_algorithms with pairs no one defines (0x0101, 0xfefe)
  sigalgs-unknown-rsa12
                    the same, and RSA
  sigalgs-sha1-12   signature_algorithms with rsa_pkcs1_sha1 alone
  sigalgs-md5-12    signature_algorithms with rsa_pkcs1_md5 (0x0101) alone
  sigalgs-ecdsa12   signature_algorithms with ecdsa_secp256r1_sha256 alone (the server's key is RSA)
  sigalgs-ecdsa-rsa12
                    the same, and RSA
  sigalgs-empty12   signature_algorithms with an empty list
  sni-empty-list12  server_name with an empty list
  sni-empty12       server_name with no content
  groups-empty12    supported_groups with an empty list
  point-formats-empty12
                    ec_point_formats with an empty list
  ccs-two-bytes12   our change_cipher_spec holds 01 01
  empty-records12   forty empty application_data records after the handshake
TLS 1.3 cases (TLS_AES_128_GCM_SHA256 over x25519; the server's certificate is not checked):
  good13            the handshake with the compatibility change_cipher_spec before our Finished
  ccs-two-bytes13   that change_cipher_spec holds 01 01
  finished-clear13  after the handshake, a Finished in the clear
  alert-clear13     after the handshake, a fatal alert in the clear
  ccs-after-finished13
                    after the handshake, a change_cipher_spec in the clear
  zeros13           a protected record whose inner plaintext is zeros only
  protected-ccs13   a protected change_cipher_spec
  empty-alert13     a protected alert with nothing in it
  empty-handshake13 a protected handshake record with nothing in it
  early-data13      a hello with early_data (and a PSK the server does not know), then
                    0-RTT records of 64, 1024 and 4096 bytes the server cannot read; the
                    handshake goes on as a full one
  early-data-hrr13  the same with a first hello that makes the server ask again
  early-data-too-much13, early-data-hrr-too-much13
                    the same two with 0-RTT records twice 2^14 bytes long
  early-data-again13
                    early-data-hrr13 whose second hello carries early_data again
  psk-modes-empty13 early-data13 with an empty psk_key_exchange_modes list
  split-handshake13 after the handshake, a KeyUpdate split over two records
  split-handshake-appdata13
                    the same with an application data record between its parts
  split-handshake-ccs13
                    the same with a change_cipher_spec (01, in the clear) between its parts
  split-finished-ccs13
                    the handshake with our Finished in two records and the compatibility
                    change_cipher_spec (01) between them instead of before
  split-finished-ccs02-13
                    the same with a change_cipher_spec of 02
  ccs-flood13       33 change_cipher_spec records (01) right after the hello
  early-data-1x20000-13, early-data-17x20000-13, early-data-64x400-13
                    early-data13 with 20,000 0-RTT records of 1 byte, 20,000 of 17 bytes,
                    400 of 64 bytes
  early-data-limit13
                    early-data13 with 2^14 bytes of early data in four records of 4096
                    bytes (each with its type and tag: 4113 bytes long)

Built from python3-cryptography only, independent of the driver's TLS stack.
"""
import os
import socket
import sys
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import tls12_hello_request_client as t12  # noqa: E402
import tls13_scripted_server as t13  # noqa: E402
from cryptography.hazmat.primitives.asymmetric import x25519  # noqa: E402
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat  # noqa: E402

HANDSHAKE, ALERT, CCS, APPDATA = t13.HANDSHAKE, t13.ALERT, t13.CCS, t13.APPDATA
RSA_AES_128_GCM_SHA256 = 0x009C
EXT_EARLY_DATA, KEY_UPDATE = 42, 24


# --- TLS 1.2 ------------------------------------------------------------------------------------

class Connection12(t12.Connection):
    def read_record(self):
        ctype, data = super().read_record()
        if ctype == ALERT:
            raise t13.Alerted(data)
        return ctype, data


def hello12(schemes=b"\x08\x04\x04\x01", server_name=None, groups=b"\x00\x1d", point_formats=b"\x00"):
    """A ClientHello's extension block; schemes None leaves signature_algorithms out."""
    block = (t12.extension(0xFF01, b"\x00") + t12.extension(0x0017, b"") +
             t12.extension(0x000A, t12.vector(2, groups)) + t12.extension(0x000B, t12.vector(1, point_formats)))
    if schemes is not None:
        block += t12.extension(0x000D, t12.vector(2, schemes))
    if server_name is not None:
        block += t12.extension(0x0000, server_name)
    return block


def exchange12(conn):
    conn.send_record(APPDATA, b"ping\n")
    received = b""
    while len(received) < 5:
        ctype, data = conn.read_record()
        if ctype == APPDATA:
            received += data
    if received == b"gnip\n":
        t13.say("connected")
    # close_notify both ways: the server's comes back as an alert.
    conn.send_record(ALERT, b"\x01\x00")
    while True:
        conn.read_record()


def run12(port, case):
    conn = Connection12(port)
    ecdhe_and_rsa = (t12.SUITE, RSA_AES_128_GCM_SHA256)
    hellos = {
        "good12": (hello12(), (t12.SUITE,)),
        "good-rsa12": (hello12(), (RSA_AES_128_GCM_SHA256,)),
        "sigalgs-none12": (hello12(schemes=None), (t12.SUITE,)),
        "sigalgs-unknown12": (hello12(schemes=b"\x01\x01\xfe\xfe"), (t12.SUITE,)),
        "sigalgs-unknown-rsa12": (hello12(schemes=b"\x01\x01\xfe\xfe"), ecdhe_and_rsa),
        "sigalgs-sha1-12": (hello12(schemes=b"\x02\x01"), (t12.SUITE,)),
        "sigalgs-md5-12": (hello12(schemes=b"\x01\x01"), (t12.SUITE,)),
        "sigalgs-ecdsa12": (hello12(schemes=b"\x04\x03"), (t12.SUITE,)),
        "sigalgs-ecdsa-rsa12": (hello12(schemes=b"\x04\x03"), ecdhe_and_rsa),
        "sigalgs-empty12": (hello12(schemes=b""), (t12.SUITE,)),
        "sni-empty-list12": (hello12(server_name=t12.vector(2, b"")), (t12.SUITE,)),
        "sni-empty12": (hello12(server_name=b""), (t12.SUITE,)),
        "groups-empty12": (hello12(groups=b""), (t12.SUITE,)),
        "point-formats-empty12": (hello12(point_formats=b""), (t12.SUITE,)),
    }
    if case in hellos:
        extensions, suites = hellos[case]
        try:
            conn.handshake_full(extensions, suites=suites)
        except t13.Alerted:
            # A refusal of the hello comes before any ServerHello.
            if conn.server_hello_seen:
                t13.say("after ServerHello")
            raise
        exchange12(conn)
    elif case == "ccs-two-bytes12":
        conn.handshake_full(hello12(), change_cipher_spec=b"\x01\x01")
    elif case == "empty-records12":
        conn.handshake_full(hello12())
        for _ in range(40):
            conn.send_record(APPDATA, b"")
        conn.read_record()
    else:
        raise ValueError("no case " + case)


# --- TLS 1.3 ------------------------------------------------------------------------------------

def server_share(server_hello):
    r = t13.Reader(server_hello[4:])
    r.take(2 + 32)
    r.vec(1)
    r.take(3)
    block = t13.Reader(r.vec(2))
    while block.pos < len(block.data):
        kind, data = block.int(2), block.vec(2)
        if kind == t13.EXT_KEY_SHARE:
            share = t13.Reader(data)
            share.int(2)
            return share.vec(2)
    raise t13.Unexpected("no key_share in the ServerHello")


def client_hello13(public, session_id, share=True, early=False, psk_modes=b"\x01"):
    """A ClientHello with our x25519 share (share False: an empty key_share, so that the
    server asks again); early: early_data with a PSK no server knows, as a client sends them
    when it resumes with 0-RTT; psk_modes: the modes sent with that PSK."""
    shares = t13.u16(t13.X25519) + t13.vec16(public) if share else b""
    block = (t13.extension(t13.EXT_SUPPORTED_VERSIONS, t13.vec8(b"\x03\x04")) +
             t13.extension(t13.EXT_SUPPORTED_GROUPS, t13.vec16(t13.u16(t13.X25519))) +
             t13.extension(13, t13.vec16(b"\x08\x04\x04\x03\x04\x01")) +
             t13.extension(t13.EXT_KEY_SHARE, t13.vec16(shares)) +
             t13.extension(0, t13.vec16(b"\x00" + t13.vec16(b"localhost"))))
    if early:
        identity = t13.vec16(os.urandom(32)) + bytes(4)
        block += (t13.extension(EXT_EARLY_DATA, b"") + t13.extension(t13.EXT_PSK_MODES, t13.vec8(psk_modes)) +
                  t13.extension(t13.EXT_PRE_SHARED_KEY, t13.vec16(identity) + t13.vec16(t13.vec8(os.urandom(32)))))
    return t13.message(t13.CLIENT_HELLO, b"\x03\x03" + os.urandom(32) + t13.vec8(session_id) +
                       t13.vec16(t13.u16(t13.AES_128_GCM_SHA256)) + b"\x01\x00" + t13.vec16(block))


def handshake13(port, change_cipher_spec=b"\x01", early=None, retry=False, psk_modes=b"\x01", early_again=False,
                split_finished=False, ccs_after_hello=0):
    """The handshake up to our Finished. early: the sizes of the 0-RTT records (of random
    bytes, as the server cannot read them anyway) sent after the first hello; retry: the
    first hello has no key share, and the second one follows the server's
    HelloRetryRequest; split_finished: our Finished goes in two records with the
    change_cipher_spec between them instead of before it; ccs_after_hello: that many
    change_cipher_spec records right after the first hello instead."""
    sock = socket.create_connection(("127.0.0.1", port), timeout=30)
    conn = t13.Connection(sock)
    key = x25519.X25519PrivateKey.generate()
    public = key.public_key().public_bytes(Encoding.Raw, PublicFormat.Raw)
    session_id = os.urandom(32)
    hello = client_hello13(public, session_id, share=not retry, early=early is not None, psk_modes=psk_modes)
    conn.send(HANDSHAKE, hello)
    transcript = hello
    ccs_sent = False
    if ccs_after_hello > 0:
        sock.sendall(bytes([CCS, 3, 3, 0, 1, 1]) * ccs_after_hello)
        ccs_sent = True
    sender = None
    if early is not None:
        sock.sendall(bytes([CCS, 3, 3, 0, 1, 1]))  # RFC 8446 D.4: right after the first hello
        ccs_sent = True
        # On a thread of their own, while this one reads the server's answer: a server that
        # refuses them closes with some unread, which resets the connection, and a send that
        # meets the reset would hide the alert that came before it. Nothing else is sent
        # until they are out.
        records = b"".join(bytes([APPDATA, 3, 3]) + t13.vec16(os.urandom(size)) for size in early)
        sender = threading.Thread(target=send_quietly, args=(sock, records), daemon=True)
        sender.start()
    if retry:
        request = conn.handshake_message()
        if request[6:38] != t13.HRR_RANDOM:
            raise t13.Unexpected("no HelloRetryRequest")
        # RFC 8446 4.4.1: the first hello enters the transcript as its hash.
        transcript = t13.message(t13.MESSAGE_HASH, t13.digest(hello)) + request
        hello = client_hello13(public, session_id, early=early_again)
        if sender is not None:
            sender.join()
        conn.send(HANDSHAKE, hello)
        transcript += hello
    server_hello = conn.handshake_message()
    transcript += server_hello
    shared = key.exchange(x25519.X25519PublicKey.from_public_bytes(server_share(server_hello)))
    early_secret = t13.extract(b"\x00" * 32, b"\x00" * 32)
    handshake_secret = t13.extract(t13.derive_secret(early_secret, b"derived", b""), shared)
    client_hs = t13.derive_secret(handshake_secret, b"c hs traffic", transcript)
    server_hs = t13.derive_secret(handshake_secret, b"s hs traffic", transcript)
    conn.read_keys = t13.RecordKeys(server_hs)
    while True:
        message = conn.handshake_message()
        transcript += message
        if message[0] == t13.FINISHED:
            break
    master = t13.extract(t13.derive_secret(handshake_secret, b"derived", b""), b"\x00" * 32)
    client_ap = t13.derive_secret(master, b"c ap traffic", transcript)
    server_ap = t13.derive_secret(master, b"s ap traffic", transcript)
    # The server writes under its application keys from its Finished on.
    conn.read_keys = t13.RecordKeys(server_ap)
    if sender is not None:
        sender.join()
    clear_ccs = bytes([CCS, 3, 3]) + t13.vec16(change_cipher_spec)
    if not ccs_sent and not split_finished:
        sock.sendall(clear_ccs)  # RFC 8446 D.4
        if change_cipher_spec != b"\x01":
            return conn
    conn.write_keys = t13.RecordKeys(client_hs)
    finished = t13.message(t13.FINISHED, t13.finished_value(client_hs, transcript))
    try:
        if split_finished:
            # RFC 8446 5: the change_cipher_spec may come between the records of a message.
            conn.send(HANDSHAKE, finished[:10])
            sock.sendall(clear_ccs)
            conn.send(HANDSHAKE, finished[10:])
        else:
            conn.send(HANDSHAKE, finished)
    except ConnectionError:
        # A server that refused our 0-RTT records has reset the connection; its alert came
        # first and is read next.
        if early is None:
            raise
    conn.write_keys = t13.RecordKeys(client_ap)
    conn.client_ap = client_ap
    return conn


def send_quietly(sock, data):
    """Sends data; a connection the server has reset meanwhile ends it quietly (what the
    server said before is read afterwards)."""
    try:
        sock.sendall(data)
    except ConnectionError:
        pass


def split_key_update(conn, between):
    """Our KeyUpdate (update_not_requested) in two records, with the records of between
    in the middle (kind None: the bytes go as they are); then our keys move on."""
    update = t13.message(KEY_UPDATE, b"\x00")
    conn.send(HANDSHAKE, update[:2])
    for kind, content in between:
        if kind is None:
            conn.sock.sendall(content)
        else:
            conn.send(kind, content)
    conn.send(HANDSHAKE, update[2:])
    conn.client_ap = t13.expand_label(conn.client_ap, b"traffic upd", b"", 32)
    conn.write_keys = t13.RecordKeys(conn.client_ap)


def seal_inner(keys, inner):
    """A protected record of this inner plaintext as it is (no content type added)."""
    header = bytes([APPDATA, 3, 3]) + t13.u16(len(inner) + 16)
    return header + keys.aead.encrypt(keys.nonce(), inner, header)


def await_answer(conn):
    """The server's next alert (raised), its close, or the answer to our line."""
    received = b""
    while True:
        kind, data = conn.record()
        if kind == ALERT:
            raise t13.Alerted(data)
        if kind == APPDATA:
            received += data
            if received == b"gnip\n":
                t13.say("connected")
                conn.send(ALERT, b"\x01\x00")  # close_notify; the server's comes back


EARLY = {
    "early-data13": ([64, 1024, 4096], False),
    "early-data-hrr13": ([64, 1024, 4096], True),
    # Two records of 12,000 bytes: more than a server skips. The second, the last one sent, is
    # the one refused, so the server closes with nothing of ours unread (unread bytes would make
    # its close a reset, which can take its alert with it).
    "early-data-too-much13": ([12000, 12000], False),
    "early-data-hrr-too-much13": ([12000, 12000], True),
    # One record as long as a protected one may be: 2^14 bytes of data, its type and tag.
    "early-data-full13": ([16384 + 17], False),
    "early-data-hrr-full13": ([16384 + 17], True),
    "early-data-again13": ([64], True),
    # Many small records: each counts with its full length (0-RTT records are bounded by
    # the bytes read, not by what they might hold).
    "early-data-1x20000-13": ([1] * 20000, False),
    "early-data-17x20000-13": ([17] * 20000, False),
    "early-data-64x400-13": ([64] * 400, False),
    # 2^14 bytes of early data in ordinary records: skipped.
    "early-data-limit13": ([4096 + 17] * 4, False),
    "psk-modes-empty13": ([], False),  # no early records: the refusal leaves nothing unread (no reset)
}


def run13(port, case):
    early, retry = EARLY.get(case, (None, False))
    ccs = {"ccs-two-bytes13": b"\x01\x01", "split-finished-ccs02-13": b"\x02"}.get(case, b"\x01")
    conn = handshake13(port, ccs, early, retry,
                       psk_modes=b"" if case == "psk-modes-empty13" else b"\x01",
                       early_again=case == "early-data-again13", split_finished=case.startswith("split-finished"),
                       ccs_after_hello=33 if case == "ccs-flood13" else 0)
    sends = {
        "good13": lambda: None,
        "early-data13": lambda: None,
        "early-data-hrr13": lambda: None,
        "early-data-full13": lambda: None,
        "early-data-hrr-full13": lambda: None,
        "early-data-too-much13": lambda: None,
        "early-data-hrr-too-much13": lambda: None,
        "split-handshake13": lambda: split_key_update(conn, []),
        "split-handshake-appdata13": lambda: split_key_update(conn, [(APPDATA, b"ping\n")]),
        "split-handshake-ccs13": lambda: split_key_update(conn, [(None, bytes([CCS, 3, 3, 0, 1, 1]))]),
        "split-finished-ccs13": lambda: None,
        "ccs-flood13": lambda: None,
        "split-finished-ccs02-13": lambda: None,
        "early-data-1x20000-13": lambda: None,
        "early-data-17x20000-13": lambda: None,
        "early-data-64x400-13": lambda: None,
        "early-data-limit13": lambda: None,
        "ccs-two-bytes13": lambda: None,
        "finished-clear13": lambda: conn.sock.sendall(
            bytes([HANDSHAKE, 3, 3]) + t13.vec16(t13.message(t13.FINISHED, bytes(32)))),
        "alert-clear13": lambda: conn.sock.sendall(bytes([ALERT, 3, 3, 0, 2, 2, 40])),
        "ccs-after-finished13": lambda: conn.sock.sendall(bytes([CCS, 3, 3, 0, 1, 1])),
        "zeros13": lambda: conn.sock.sendall(seal_inner(conn.write_keys, bytes(3))),
        "protected-ccs13": lambda: conn.send(CCS, b"\x01"),
        "empty-alert13": lambda: conn.send(ALERT, b""),
        "empty-handshake13": lambda: conn.send(HANDSHAKE, b""),
    }
    if case not in sends:
        raise ValueError("no case " + case)
    sends[case]()
    if case in ("good13", "early-data13", "early-data-hrr13", "early-data-full13", "early-data-hrr-full13",
                "early-data-limit13", "split-handshake13", "split-finished-ccs13"):
        conn.send(APPDATA, b"ping\n")
    await_answer(conn)


def main():
    port, case = int(sys.argv[1]), sys.argv[2]
    try:
        if case.endswith("13"):
            run13(port, case)
        else:
            run12(port, case)
    except t13.Alerted as alerted:
        t13.report_alert(alerted.data)
    except (EOFError, t13.Closed, ConnectionError):
        t13.say("closed")
    except TimeoutError:
        t13.say("timed out")


if __name__ == "__main__":
    main()
