"""Login: plain, the encrypted-password exchange (checked with openssl as the independent
encryptor), refusals, packet sizes of the login answer."""

import os
import shutil
import subprocess
import tempfile
import unittest

from rawreq import login_record
from serverproc import ServerProcess, HERE
from tdsclient import Client
from tds5 import rsa
from tds5 import tokens as K

KEYS = os.path.join(HERE, "keys")
HAVE_OPENSSL = shutil.which("openssl") is not None


def openssl_oaep(public_key_bytes, message):
    """RSA-OAEP (SHA-1) by openssl pkeyutl, with the public key exactly as the server sent it."""
    with tempfile.TemporaryDirectory() as d:
        key_path = os.path.join(d, "key")
        with open(key_path, "wb") as f:
            f.write(public_key_bytes)
        args = ["openssl", "pkeyutl", "-encrypt", "-pubin", "-inkey", key_path,
                "-pkeyopt", "rsa_padding_mode:oaep", "-pkeyopt", "rsa_oaep_md:sha1"]
        if not public_key_bytes.startswith(b"-----"):
            args[4:4] = ["-keyform", "DER"]
        return subprocess.run(args, input=message, capture_output=True, check=True, timeout=30).stdout


class PlainLoginTests(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = ServerProcess(extra=["--auth", "plain"])

    @classmethod
    def tearDownClass(cls):
        cls.server.__exit__()

    def login(self, user, password, packet_size="512"):
        c = Client(self.server.host, self.server.port)
        try:
            return c.login(user, password, packet_size)
        finally:
            c.close()

    def test_right_and_wrong_credentials(self):
        cases = [("right", "halvik", "halvik-pw", K.LOGIN_OK),
                 ("wrong password", "halvik", "halvik-p", K.LOGIN_FAIL),
                 ("wrong user", "other", "halvik-pw", K.LOGIN_FAIL),
                 ("empty password", "halvik", "", K.LOGIN_FAIL)]
        for name, user, password, status in cases:
            with self.subTest(name):
                answer = self.login(user, password)
                self.assertEqual(answer.loginack, status)
                if status == K.LOGIN_FAIL:
                    self.assertEqual(answer.eeds, [(4002, 14, "Login failed.")])
                    self.assertTrue(answer.dones[-1][1] & K.DONE_ERROR)
                else:
                    self.assertFalse(answer.dones[-1][1] & K.DONE_ERROR)

    def test_success_answer_has_each_environment_change_in_its_own_token(self):
        answer = self.login("halvik", "halvik-pw")
        kinds = [k for k, _n, _o in answer.envchanges]
        self.assertEqual(kinds, [K.ENV_DATABASE, K.ENV_LANGUAGE, K.ENV_CHARSET, K.ENV_PACKETSIZE])
        self.assertEqual(answer.envchanges[0][1], "halvik")
        self.assertEqual(answer.tokens.count(K.TOK_ENVCHANGE), 4)
        self.assertIn(K.TOK_CAPABILITY, answer.tokens)
        self.assertEqual(answer.tokens[-1], K.TOK_DONE)

    def test_packet_size_is_granted_and_login_packets_stay_small(self):
        for requested, granted in [("512", "512"), ("4096", "4096"), ("100", "512"), ("junk", "512")]:
            with self.subTest(requested=requested):
                answer = self.login("halvik", "halvik-pw", requested)
                self.assertEqual([n for k, n, _o in answer.envchanges if k == K.ENV_PACKETSIZE], [granted])
                self.assertTrue(all(length <= 512 for _s, length, _n in answer.packets))


@unittest.skipUnless(HAVE_OPENSSL, "openssl not installed")
class EncryptedLoginTests(unittest.TestCase):
    def run_login(self, extra, password, user="halvik", seclogin=None):
        with ServerProcess(extra=extra) as server:
            c = Client(server.host, server.port)
            sent = {}

            def encrypt(first):
                kind = first.msgs[0]
                key = first.params[1]
                sent["kind"], sent["key"] = kind, key
                message = password.encode()
                if kind == 30:
                    sent["nonce"] = first.params[2]
                    message = first.params[2] + message
                return openssl_oaep(key, message), kind

            try:
                first, answer = c.login_encrypted(user, encrypt, **({"seclogin": seclogin} if seclogin else {}))
            finally:
                c.close()
            return first, answer, sent, server.trace_lines()

    def test_kinds_and_key_forms(self):
        cases = [
            ("kind 30, SubjectPublicKeyInfo PEM", [], 30, "rsa2048.pub.spki.pem"),
            ("kind 30, PKCS#1 PEM", ["--key-form", "pkcs1"], 30, "rsa2048.pub.pkcs1.pem"),
            ("kind 30, DER", ["--key-form", "der"], 30, "rsa2048.pub.der"),
            ("kind 30, PKCS#1 DER", ["--key-form", "pkcs1-der"], 30, "rsa2048.pub.pkcs1.der"),
            ("kind 14, 1024-bit key", ["--encrypt-kind", "14", "--key", os.path.join(KEYS, "rsa1024.key.pem")],
             14, "rsa1024.pub.spki.pem"),
        ]
        for name, extra, kind, fixture in cases:
            with self.subTest(name):
                first, answer, sent, trace = self.run_login(extra, "halvik-pw")
                self.assertEqual(first.loginack, K.LOGIN_NEGOTIATE)
                self.assertEqual(sent["kind"], kind)
                with open(os.path.join(KEYS, fixture), "rb") as f:
                    self.assertEqual(sent["key"], f.read())
                if kind == 30:
                    self.assertEqual(len(sent["nonce"]), 32)
                self.assertEqual(answer.loginack, K.LOGIN_OK)
                self.assertIn(("MSG %d,%d" % ((15, 22) if kind == 14 else (31, 32))), trace[1])

    def test_declared_key_and_nonce_lengths(self):
        # flags 0xA0 without 0x01 (what FreeTDS sends): PKCS#1 PEM and the values' own lengths, as a
        # real server answers; the driver's flags keep the configured form and the largest length
        cases = [
            ("FreeTDS flags", [], 0xA0, "rsa2048.pub.pkcs1.pem", "real"),
            ("FreeTDS flags, form given", ["--key-form", "der"], 0xA0, "rsa2048.pub.der", "real"),
            ("FreeTDS flags, PKCS#1 DER given", ["--key-form", "pkcs1-der"], 0xA0, "rsa2048.pub.pkcs1.der", "real"),
            ("driver flags, PKCS#1 DER given", ["--key-form", "pkcs1-der"], 0xA1, "rsa2048.pub.pkcs1.der", "max"),
            ("driver flags", [], 0xA1, "rsa2048.pub.spki.pem", "max"),
            ("driver flags, real lengths", ["--declared-lengths", "real"], 0xA1, "rsa2048.pub.spki.pem", "real"),
            ("FreeTDS flags, largest lengths", ["--declared-lengths", "max"], 0xA0, "rsa2048.pub.pkcs1.pem", "max"),
        ]
        for name, extra, flags, fixture, lengths in cases:
            with self.subTest(name):
                first, answer, sent, _trace = self.run_login(extra, "halvik-pw", seclogin=flags)
                with open(os.path.join(KEYS, fixture), "rb") as f:
                    self.assertEqual(sent["key"], f.read())
                declared = [f.length for f in first.param_formats[1:]]
                self.assertEqual(declared, [len(sent["key"]), 32] if lengths == "real" else [0x7FFFFFFF] * 2)
                self.assertEqual(answer.loginack, K.LOGIN_OK)

    def test_wrong_password_is_refused(self):
        _first, answer, _sent, _trace = self.run_login([], "not-the-password")
        self.assertEqual(answer.loginack, K.LOGIN_FAIL)
        self.assertEqual(answer.eeds, [(4002, 14, "Login failed.")])

    def test_unknown_user_is_refused_after_the_exchange(self):
        _first, answer, _sent, _trace = self.run_login([], "halvik-pw", user="nobody")
        self.assertIsNotNone(answer)
        self.assertEqual(answer.loginack, K.LOGIN_FAIL)

    def test_negotiate_only_server_refuses_a_password_in_the_record(self):
        with ServerProcess(extra=["--auth", "negotiate"]) as server:
            c = Client(server.host, server.port)
            answer = c.login("halvik", "halvik-pw")
            c.close()
        self.assertEqual(answer.loginack, K.LOGIN_FAIL)
        self.assertEqual(answer.eeds, [(4002, 14, "Login failed.")])

    def test_plain_only_server_refuses_a_client_that_sends_no_password(self):
        first, answer, _sent, _trace = self.run_login(["--auth", "plain"], "halvik-pw")
        self.assertIsNone(answer)
        self.assertEqual(first.loginack, K.LOGIN_FAIL)


@unittest.skipUnless(HAVE_OPENSSL, "openssl not installed")
class OaepTests(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        with open(os.path.join(KEYS, "rsa2048.key.pem"), "rb") as f:
            cls.key = rsa.load_private_key(f.read())
        with open(os.path.join(KEYS, "rsa2048.pub.spki.pem"), "rb") as f:
            cls.public = f.read()

    def test_openssl_ciphertexts_decrypt(self):
        for message in [b"", b"x", b"halvik-pw", bytes(range(200))]:
            with self.subTest(length=len(message)):
                self.assertEqual(rsa.oaep_decrypt(self.key, openssl_oaep(self.public, message)), message)

    def test_damaged_ciphertexts_are_refused(self):
        good = openssl_oaep(self.public, b"halvik-pw")
        damaged = [good[:-1], good + b"\x00", bytes([good[0] ^ 0x01]) + good[1:], good[:100] + bytes([good[100] ^ 0x80]) + good[101:],
                   b"\xff" * len(good)]
        for i, c in enumerate(damaged):
            with self.subTest(case=i):
                with self.assertRaises(rsa.KeyError_):
                    rsa.oaep_decrypt(self.key, c)

    def test_own_encryption_with_a_fixed_seed_round_trips(self):
        n, e = rsa.load_public_key(self.public)
        self.assertEqual((n, e), (self.key.n, self.key.e))
        c = rsa.oaep_encrypt(n, e, b"nonce+pw", bytes(20))
        self.assertEqual(rsa.oaep_decrypt(self.key, c), b"nonce+pw")

    def test_public_forms_equal_the_openssl_fixtures(self):
        for form, fixture in [("spki", "rsa2048.pub.spki.pem"), ("pkcs1", "rsa2048.pub.pkcs1.pem"),
                              ("der", "rsa2048.pub.der"), ("pkcs1-der", "rsa2048.pub.pkcs1.der")]:
            with self.subTest(form):
                with open(os.path.join(KEYS, fixture), "rb") as f:
                    self.assertEqual(self.key.public_form(form), f.read())



@unittest.skipUnless(HAVE_OPENSSL, "openssl not installed")
class DriverShapedLoginTests(unittest.TestCase):
    """The login exactly as the driver lays it out (568-byte record requesting the exchange, its
    capability maps) and its kind-30 reply (LONGBINARY with a 4-byte length, a null VARCHAR of
    status 0x20 in the second message)."""

    @staticmethod
    def record(user):
        return login_record(user, "", host="buildhost", hostproc="5064", app="DBISQL", lib="HalvikTds",
                            lib_version=(1, 0, 0, 0), seclogin=0xA1,
                            response_caps=bytes.fromhex("0000000000004000010240000000"))

    def test_driver_login_and_reply(self):
        import struct
        from tds5 import codec as C
        with ServerProcess() as server:
            c = Client(server.host, server.port)
            payload = self.record("halvik")
            self.assertEqual(len(payload), 603)
            c.send(C.PKT_LOGIN, payload)   # 512 + 107 bytes
            first = c.read_answer()
            self.assertEqual(first.loginack, K.LOGIN_NEGOTIATE)
            self.assertEqual(first.msgs, [30])
            key, nonce = first.params[1], first.params[2]
            cipher = openssl_oaep(key, nonce + b"halvik-pw")
            lob_fmt = bytes([0, 0]) + struct.pack("<I", 0) + bytes([0xE1]) + struct.pack("<I", 0x7FFFFFFF) + bytes([0])
            char_fmt = bytes([0, 0x20]) + struct.pack("<I", 0) + bytes([0x27, 255, 0])
            lob_val = struct.pack("<I", len(cipher)) + cipher
            reply = bytes([0x65, 3, 1]) + struct.pack("<H", 31)
            reply += bytes([0xEC]) + struct.pack("<HH", len(lob_fmt) + 2, 1) + lob_fmt + bytes([0xD7]) + lob_val
            reply += bytes([0x65, 3, 1]) + struct.pack("<H", 32)
            reply += bytes([0xEC]) + struct.pack("<HH", len(char_fmt) + len(lob_fmt) + 2, 2) + char_fmt + lob_fmt
            reply += bytes([0xD7, 0]) + lob_val
            c.send(C.PKT_REQUEST, reply)
            answer = c.read_answer()
            self.assertEqual(answer.loginack, K.LOGIN_OK)
            # what the connection sends next
            a = c.language("SET TEXTSIZE 2147483647\rSET QUOTED_IDENTIFIER OFF\r")
            self.assertEqual([d[1] for d in a.dones], [K.DONE_MORE, 0])
            self.assertEqual(c.language("SELECT @@unicharsize, @@ncharsize").rows, [[2, 1]])
            c.close()
            trace = server.trace_lines()
        self.assertTrue(trace[0].startswith("LOGIN user=halvik app=DBISQL host=buildhost prog=HalvikTds "
                                            "tds=5.0.0.0 packetsize=512 seclogin=0xA1"), trace[0])
        self.assertTrue(trace[1].startswith("MSG 31,32 || ? LONGBINARY(2147483647) ut=0 = 0x"), trace[1])


if __name__ == "__main__":
    unittest.main()
