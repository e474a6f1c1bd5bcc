"""The server checks requests and logins the way a real ASE server does: a malformed request
gets an EED naming the fault and a DONE with the error bit, and the session goes on; a login
for another TDS version or another byte order is refused. Every request and login here is
built byte by byte (struct), never with the server's own encoders."""

import struct
import unittest

import servercase
from rawreq import dbrpc, entry, language, paramfmt, params
from rawreq import login_record as raw_login_record
from tdsclient import Client
from tds5 import tokens as K

REQUEST, LOGIN, RESPONSE, LANGUAGE_BUFFER, RPC_BUFFER = 0x0F, 0x02, 0x04, 0x01, 0x03
LAST = 0x01
MALFORMED = 7200


def packet(ptype, status, payload, number=0):
    """One packet; the number byte is 0 as FreeTDS sends it."""
    return struct.pack(">BBHHBB", ptype, status, len(payload) + 8, 0, number, 0) + payload


def split(ptype, payload, size=512):
    """A message in packets of at most size bytes."""
    room = size - 8
    chunks = [payload[i:i + room] for i in range(0, len(payload), room)] or [b""]
    return b"".join(packet(ptype, LAST if i == len(chunks) - 1 else 0, c) for i, c in enumerate(chunks))


def one_param(tds, declared, value, usertype=0, four_byte=False):
    """LANGUAGE 'select @p' with its has-parameters bit, one parameter @p of a one-byte (or
    four-byte) declared length, and its value (length prefix included)."""
    length = struct.pack("<I", declared) if four_byte else bytes([declared])
    return language("select @p", status=1) + paramfmt([fmt("@p", tds, length, usertype)]) + params([value])


def fmt(name, tds, length_bytes, usertype=0):
    """One PARAMFMT entry: the type byte and its length bytes, status 0."""
    return entry(name, usertype, bytes([tds]) + length_bytes)


def b1(data):
    return bytes([len(data)]) + data


def b4(data):
    return struct.pack("<I", len(data)) + data


INTN, UINTN, FLTN, MONEYN, DATETIMN, DATEN, TIMEN, BITN = 0x26, 0x44, 0x6D, 0x6E, 0x6F, 0x7B, 0x93, 0x68
CHAR, VARCHAR, BINARY, VARBINARY, LONGCHAR, LONGBINARY, NUMN = 0x2F, 0x27, 0x2D, 0x25, 0xAF, 0xE1, 0x6C

# (name, request payload, what the error text names)
BAD_REQUESTS = [
    ("INTN declared 4 carries 8", one_param(INTN, 4, b1(struct.pack("<q", 7))), "INTN value of 8 bytes"),
    ("INTN declared 8 carries 4", one_param(INTN, 8, b1(struct.pack("<i", 7))), "INTN value of 4 bytes"),
    ("UINTN declared 2 carries 4", one_param(UINTN, 2, b1(struct.pack("<I", 7)), 44), "UINTN value of 4 bytes"),
    ("FLTN declared 8 carries 4", one_param(FLTN, 8, b1(struct.pack("<f", 1.5))), "FLTN value of 4 bytes"),
    ("MONEYN declared 4 carries 8", one_param(MONEYN, 4, b1(struct.pack("<iI", 0, 10000))), "MONEYN value of 8"),
    ("DATETIMN declared 4 carries 8", one_param(DATETIMN, 4, b1(struct.pack("<iI", 1, 0))), "DATETIMN value of 8"),
    ("DATEN declared 4 carries 8", one_param(DATEN, 4, b1(struct.pack("<ii", 1, 0)), 37), "DATEN value of 8"),
    ("TIMEN declared 4 carries 2", one_param(TIMEN, 4, b1(b"\x01\x00"), 38), "TIMEN value of 2"),
    ("BITN declared 1 carries 2", one_param(BITN, 1, b1(b"\x01\x00"), 16), "BITN value of 2"),
    ("INTN format declares 3", one_param(INTN, 3, b1(b"\x01\x00\x00")), "INTN format of parameter @p declares length 3"),
    ("DATEN format declares 8", one_param(DATEN, 8, b1(bytes(8)), 37), "DATEN format of parameter @p declares length 8"),
    ("varchar(3) carries 10", one_param(VARCHAR, 3, b1(b"abcdefghij"), 2), "VARCHAR value of 10 bytes"),
    ("char(3) carries 10", one_param(CHAR, 3, b1(b"abcdefghij"), 1), "CHAR value of 10 bytes"),
    ("binary(3) carries 4", one_param(BINARY, 3, b1(b"\x01\x02\x03\x04"), 3), "BINARY value of 4 bytes"),
    ("varbinary(3) carries 4", one_param(VARBINARY, 3, b1(b"\x01\x02\x03\x04"), 4), "VARBINARY value of 4"),
    ("LONGCHAR 3 carries 10", one_param(LONGCHAR, 3, b4(b"abcdefghij"), 2, True), "LONGCHAR value of 10"),
    ("LONGBINARY 3 carries 4", one_param(LONGBINARY, 3, b4(b"\x01\x02\x03\x04"), 4, True), "LONGBINARY value of 4"),
    ("NUMN declared 3 carries 5", language("select @p", status=1) + paramfmt([fmt("@p", NUMN, b"\x03\x03\x00")])
     + params([b1(b"\x00\x00\x00\x00\x07")]), "NUMN value of 5 bytes"),
    ("parameters without the has-parameters bit", language("select @p", status=0) + paramfmt([fmt("@p", INTN, b"\x04")])
     + params([b1(struct.pack("<i", 7))]), "lacks the has-parameters bit"),
    ("two LANGUAGE tokens", language("select 1") + language("select 2"), "LANGUAGE token after LANGUAGE"),
    ("LANGUAGE then DBRPC", language("select 1") + dbrpc("sp_halvik_rows"), "DBRPC token after LANGUAGE"),
    ("bytes left over in PARAMFMT", language("select @p", status=1) + paramfmt([fmt("@p", INTN, b"\x04")], b"\x00\x00")
     + params([b1(struct.pack("<i", 7))]), "2 bytes left over"),
]

# (name, request payload, rows of the answer): the edges the checks must let through
GOOD_REQUESTS = [
    ("INTN declared 4 carries 4", one_param(INTN, 4, b1(struct.pack("<i", -7))), [[-7]]),
    ("INTN declared 8 carries NULL", one_param(INTN, 8, b"\x00"), [[None]]),
    ("FLTN declared 4 carries 4", one_param(FLTN, 4, b1(struct.pack("<f", 1.5))), [[1.5]]),
    ("varchar(3) carries 3", one_param(VARCHAR, 3, b1(b"abc"), 2), [["abc"]]),
    ("LONGCHAR 10 carries 3", one_param(LONGCHAR, 10, b4(b"abc"), 2, True), [["abc"]]),
    ("varbinary(3) carries 1", one_param(VARBINARY, 3, b1(b"\x05"), 4), [[b"\x05"]]),
]


class RequestCheckTests(servercase.SharedServerCase):
    def setUp(self):
        self.client = Client(self.server.host, self.server.port)
        self.client.sock.sendall(split(LOGIN, login_record()))
        self.assertEqual(self.client.read_answer().loginack, K.LOGIN_OK)

    def tearDown(self):
        self.client.close()

    def send(self, data):
        self.client.sock.sendall(data)
        return self.client.read_answer()

    def assert_refused(self, answer, fragment):
        self.assertEqual(len(answer.eeds), 1, answer.eeds)
        number, severity, text = answer.eeds[0]
        self.assertEqual((number, severity), (MALFORMED, 16), text)
        self.assertIn(fragment, text)
        self.assertEqual(answer.tokens, [K.TOK_EED, K.TOK_DONE])
        self.assertTrue(answer.dones[-1][1] & K.DONE_ERROR)
        self.assertTrue(self.server.trace_lines()[-1].startswith("BAD "), self.server.trace_lines()[-1])
        # the session goes on
        self.assertEqual(self.send(split(REQUEST, language("select 1"))).rows, [[1]])

    def test_malformed_requests_are_refused_and_the_session_goes_on(self):
        for name, payload, fragment in BAD_REQUESTS:
            with self.subTest(name):
                self.assert_refused(self.send(split(REQUEST, payload)), fragment)

    def test_formats_seen_before_are_checked_again(self):
        # the server keeps the formats of a PARAMFMT it has read for the next one of the same
        # bytes: the values are still checked against them, and a malformed one stays refused
        good = one_param(INTN, 4, b1(struct.pack("<i", -7)))
        bad = one_param(INTN, 4, b1(struct.pack("<q", 7)))
        for payload, fragment in ((good, None), (bad, "INTN value of 8 bytes"), (good, None)):
            answer = self.send(split(REQUEST, payload))
            if fragment is None:
                self.assertEqual((answer.eeds, answer.rows), ([], [[-7]]))
            else:
                self.assert_refused(answer, fragment)
        for name, payload, fragment in BAD_REQUESTS:
            with self.subTest(name):
                for _ in range(2):
                    self.assert_refused(self.send(split(REQUEST, payload)), fragment)

    def test_well_formed_edges_are_answered(self):
        for name, payload, rows in GOOD_REQUESTS:
            with self.subTest(name):
                answer = self.send(split(REQUEST, payload))
                self.assertEqual(answer.eeds, [])
                self.assertEqual(answer.rows, rows)

    def test_packet_framing(self):
        text = language("select 1")
        padded = language("select 1" + " " * (600 - 8 - 5 - 1 - 8))
        cases = [
            ("continuation of another type", packet(REQUEST, 0, text[:4]) + packet(LOGIN, LAST, text[4:]),
             "packet of type 0x02 continues a message of type 0x0F"),
            ("continuation of the response type", packet(REQUEST, 0, text[:4]) + packet(RESPONSE, LAST, text[4:]),
             "packet of type 0x04 continues a message of type 0x0F"),
            ("packet larger than granted", packet(REQUEST, LAST, padded),
             "packet of 600 bytes, larger than the packet size 512 granted at login"),
            ("a later packet larger than granted", packet(REQUEST, 0, padded[:4]) + packet(REQUEST, LAST, padded[4:]),
             "packet of 596 bytes, larger than the packet size 512"),
        ]
        for name, data, fragment in cases:
            with self.subTest(name):
                self.assert_refused(self.send(data), fragment)

    def test_language_buffers_run_as_language_requests(self):
        # The text alone in packets of type 0x01, which ASE runs (FreeTDS sends a parameter
        # array's later sets so); the older protocol's RPC buffer stays refused.
        text = b"select 1 select 'a'"
        self.assertEqual(self.send(packet(LANGUAGE_BUFFER, LAST, text)).rows, [[1], ["a"]])
        self.assertEqual(self.send(packet(LANGUAGE_BUFFER, 0, text[:5]) + packet(LANGUAGE_BUFFER, LAST, text[5:])).rows,
                         [[1], ["a"]])
        self.assert_refused(self.send(packet(LANGUAGE_BUFFER, 0, text[:5]) + packet(REQUEST, LAST, text[5:])),
                            "packet of type 0x0F continues a message of type 0x01")
        self.assert_refused(self.send(packet(RPC_BUFFER, LAST, b"\x00")), "Packet type 0x03 where a request was expected")
        self.assertEqual(self.send(packet(REQUEST, LAST, language("select 2"))).rows, [[2]])

    def test_packets_numbered_zero_and_a_packet_of_the_granted_size_are_read(self):
        text = language("select 'x'" + " " * (512 - 8 - 5 - 1 - 10))
        self.assertEqual(len(packet(REQUEST, LAST, text)), 512)
        self.assertEqual(self.send(packet(REQUEST, LAST, text)).rows, [["x"]])
        short = language("select 2")
        self.assertEqual(self.send(packet(REQUEST, 0, short[:3]) + packet(REQUEST, 0, short[3:7])
                                   + packet(REQUEST, LAST, short[7:])).rows, [[2]])


def login_record(**fields):
    """The login of these tests; fields as rawreq.login_record takes them."""
    return raw_login_record(host="strict", app="test_strict", lib="strict", **fields)


class LoginCheckTests(servercase.SharedServerCase):
    def login(self, **fields):
        c = Client(self.server.host, self.server.port)
        try:
            c.sock.sendall(split(LOGIN, login_record(**fields)))
            return c.read_answer()
        finally:
            c.close()

    def test_other_versions_and_byte_orders_are_refused(self):
        cases = [
            ("TDS 4.2", {"tds": (4, 2, 0, 0)}, "TDS version 4.2.0.0"),
            ("TDS 7.0", {"tds": (7, 0, 0, 0)}, "TDS version 7.0.0.0"),
            ("big-endian int2", {"int2": 2}, "int2 field (byte 124) of the login record declares big-endian 2-byte"),
            ("big-endian int4", {"int4": 0}, "int4 field (byte 125) of the login record declares big-endian 4-byte"),
            ("big-endian flt8", {"flt8": 4}, "flt8 field (byte 127) of the login record declares big-endian IEEE"),
            ("VAX flt8", {"flt8": 5}, "flt8 field (byte 127) of the login record declares VAX D"),
            ("big-endian flt4", {"flt4": 12}, "flt4 field (byte 478) of the login record declares big-endian IEEE"),
            ("unknown int2", {"int2": 0}, "int2 field (byte 124) of the login record declares an unknown format"),
            ("all big-endian", {"int2": 2, "int4": 0, "flt8": 4, "flt4": 12}, "int2 field"),
        ]
        for name, fields, fragment in cases:
            with self.subTest(name):
                answer = self.login(**fields)
                self.assertEqual(answer.loginack, K.LOGIN_FAIL)
                self.assertEqual(len(answer.eeds), 1)
                number, severity, text = answer.eeds[0]
                self.assertEqual((number, severity), (4002, 14))
                self.assertIn(fragment, text)
                self.assertTrue(answer.dones[-1][1] & K.DONE_ERROR)
                self.assertIn("BAD Login failed: ", self.server.trace_lines()[-1])
        # and a little-endian login on the same server is let in, also with the 4-byte float
        # field left 0 (it then follows the 8-byte one) or a later TDS 5.0 minor version
        for fields in ({}, {"flt4": 0}, {"tds": (5, 0, 0, 1)}):
            with self.subTest(accepted=fields):
                answer = self.login(**fields)
                self.assertEqual(answer.loginack, K.LOGIN_OK)
                self.assertEqual(answer.eeds[0][0], 5701)
                self.assertFalse(answer.dones[-1][1] & K.DONE_ERROR)


if __name__ == "__main__":
    unittest.main()
