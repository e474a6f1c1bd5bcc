"""The request capabilities granted at login (--grant, --no-grant): the CAPABILITY answer, the
refusal of a request that uses an ungranted type or wide token, and the downgraded answers.
Requests are built here with struct, capabilities numbered as the protocol does (bit n % 8 of
byte 13 - n // 8)."""

import datetime
import os
import struct
import subprocess
import unittest

import rawreq
from serverproc import HERE, PYTHON, ServerProcess
from tdsclient import Client, login_record
from tds5 import codec as C
from tds5 import tokens as K

USER, PASSWORD = "halvik", "halvik-pw"
LCHAR, LBIN, WIDE, UINT2, UINT4, UINT8, UINTN, DATE, TIME, UNITEXT, BIGDATETIME, BIGTIME = (
    28, 29, 59, 61, 62, 63, 64, 71, 72, 80, 93, 94)
COLUMNSTATUS = 58
OPTIONAL = {"unsigned": {UINT2, UINT4, UINT8, UINTN}, "datetime": {DATE, TIME}, "long": {LCHAR, LBIN},
            "wide": {WIDE}}
ASE150 = ["--grant", "ase150"]
BARE = ASE150 + ["--no-grant", "unsigned,datetime,long,wide"]
REFUSED = 7215


def has(caps, n):
    return bool(caps[13 - n // 8] & (1 << (n % 8)))


def without(caps, *numbers):
    out = bytearray(caps)
    for n in numbers:
        out[13 - n // 8] &= ~(1 << (n % 8)) & 0xFF
    return bytes(out)


CLIENT_CAPS = login_record(USER, PASSWORD)[568 + 5:568 + 19]    # what tdsclient asks for


def login(server, caps=CLIENT_CAPS):
    """A logged-in client whose login asks for the request capabilities caps; (client, granted map)."""
    rec = bytearray(login_record(USER, PASSWORD))
    rec[568 + 5:568 + 19] = caps
    c = Client(server.host, server.port)
    c.send(C.PKT_LOGIN, bytes(rec))
    answer = c.read_answer()
    assert answer.loginack == K.LOGIN_OK, answer.eeds
    return c, granted_map(answer.payload)


def granted_map(payload):
    """The request group of the CAPABILITY token of a login answer."""
    r = C.Reader(payload)
    while not r.at_end():
        tok = r.u8()
        if tok == K.TOK_DONE:
            r.take(8)
            continue
        body = C.Reader(r.take(r.u16()))
        if tok == K.TOK_CAPABILITY:
            assert body.u8() == 1
            return body.take(body.u8())
    raise AssertionError("no CAPABILITY in the login answer")


# ---------------------------------------------------------------- hand-built requests

def param_format(tds, tail, usertype=0, wide=False):
    """One unnamed PARAMFMT entry of the type byte and its length fields (tail)."""
    return rawreq.entry("", usertype, bytes([tds]) + tail, wide=wide)


def send(client, payload):
    client.send(C.PKT_REQUEST, payload)
    return client.read_answer()


U8 = struct.Struct("<Q")
# label, PARAMFMT entry, PARAMS value, what the refusal names
REFUSALS = [
    ("bigdatetime", param_format(0xBB, b"\x08\x06"), b"\x08" + U8.pack(63842470245000000), "BIGDATETIMEN"),
    ("bigtime", param_format(0xBC, b"\x08\x06"), b"\x08" + U8.pack(3723456789), "BIGTIMEN"),
    ("date", param_format(0x7B, b"\x04"), b"\x04" + struct.pack("<i", 36523), "DATEN"),
    ("time", param_format(0x93, b"\x04"), b"\x04" + struct.pack("<I", 300), "TIMEN"),
    ("unsigned int", param_format(0x44, b"\x04"), b"\x04" + struct.pack("<I", 4000000000), "UINTN"),
    ("unsigned smallint as INTN", param_format(0x26, b"\x02", usertype=44), b"\x02" + struct.pack("<H", 65000),
     "INTN with user type 44"),
    ("unsigned bigint fixed", param_format(0x43, b""), struct.pack("<Q", 2 ** 64 - 1), "UINT8"),
    ("longchar", param_format(0xAF, struct.pack("<I", 300)), struct.pack("<I", 300) + b"x" * 300, "LONGCHAR"),
    ("longbinary", param_format(0xE1, struct.pack("<I", 300)), struct.pack("<I", 2) + b"\x01\x02",
     "LONGBINARY"),
    ("univarchar", param_format(0xE1, struct.pack("<I", 20), usertype=35),
     struct.pack("<I", 4) + "ab".encode("utf-16-le"), "LONGBINARY"),
]


class GrantedMapTest(unittest.TestCase):
    def test_granted_map_is_what_was_asked_and_the_profile_allows(self):
        absent_all = set().union(*OPTIONAL.values()) | {BIGDATETIME, BIGTIME}
        # server options, capabilities the client asks for, capabilities granted / not granted
        cases = [
            ([], CLIENT_CAPS, absent_all, set()),
            (ASE150, CLIENT_CAPS, absent_all - {BIGDATETIME, BIGTIME}, {BIGDATETIME, BIGTIME}),
            (BARE, CLIENT_CAPS, set(), absent_all),
            (["--no-grant", "unsigned"], CLIENT_CAPS, absent_all - OPTIONAL["unsigned"], OPTIONAL["unsigned"]),
            (ASE150 + ["--no-grant", "datetime,wide"], CLIENT_CAPS, OPTIONAL["unsigned"] | OPTIONAL["long"],
             {DATE, TIME, WIDE, BIGDATETIME, BIGTIME}),
            # a full server grants nothing the client did not ask for
            ([], without(CLIENT_CAPS, BIGTIME, UNITEXT), {BIGDATETIME}, {BIGTIME, UNITEXT}),
        ]
        for extra, asked, granted, refused in cases:
            with self.subTest(extra=extra):
                with ServerProcess(extra=extra) as server:
                    c, caps = login(server, asked)
                    c.close()
                self.assertEqual(len(caps), 14)
                for n in sorted(granted):
                    self.assertTrue(has(caps, n), n)
                for n in sorted(refused):
                    self.assertFalse(has(caps, n), n)
                # what is not withheld is echoed bit for bit
                self.assertEqual(caps, without(asked, *refused))

    def test_unknown_no_grant_name_is_refused(self):
        proc = subprocess.run([PYTHON, os.path.join(HERE, "tds5server.py"), "--port", "0", "--user", USER,
                               "--password", PASSWORD, "--no-grant", "unsigned,bigdate"],
                              capture_output=True, text=True, timeout=30)
        self.assertEqual(proc.returncode, 2)
        self.assertIn("'bigdate'", proc.stderr)
        self.assertEqual(proc.stdout, "")


class RefusalTest(unittest.TestCase):
    """A request whose parameter format or token was not granted gets EED 7215 naming the type and
    DONE with the error bit; the next request on the session works. The same request is accepted
    by a server that granted it."""

    @classmethod
    def setUpClass(cls):
        cls.servers = {}

    @classmethod
    def tearDownClass(cls):
        for server in cls.servers.values():
            server.__exit__()

    def server(self, extra):
        key = tuple(extra)
        if key not in self.servers:
            self.servers[key] = ServerProcess(extra=extra)
        return self.servers[key]

    def check(self, extra, payload, named, caps=CLIENT_CAPS):
        c, _caps = login(self.server(extra), caps)
        refused = send(c, payload)
        after = c.language("select 41 + 1")
        c.close()
        self.assertEqual([e[0] for e in refused.eeds], [REFUSED], refused.eeds)
        self.assertIn(named, refused.eeds[0][2])
        self.assertEqual(refused.eeds[0][1], 16)
        self.assertTrue(refused.dones[-1][1] & K.DONE_ERROR)
        self.assertNotIn(K.TOK_ROW, refused.tokens)
        self.assertEqual(after.rows, [[42]])
        self.assertEqual(after.eeds, [])

    def accepted(self, payload, caps=CLIENT_CAPS):
        c, _caps = login(self.server([]), caps)
        answer = send(c, payload)
        c.close()
        self.assertNotIn(REFUSED, [e[0] for e in answer.eeds])
        self.assertFalse(answer.dones[-1][1] & K.DONE_ERROR, answer.eeds)
        return answer

    def test_ungranted_parameter_types(self):
        for label, entry, value, named in REFUSALS:
            with self.subTest(label):
                payload = rawreq.language("select @p", [(entry, value)])
                self.check(BARE, payload, named)
                self.assertEqual(len(self.accepted(payload).rows), 1)

    def test_bigdatetime_refused_by_ase150_in_every_request_kind(self):
        entry, value = REFUSALS[0][1], REFUSALS[0][2]
        heads = (("LANGUAGE", rawreq.language("select @p", status=1)),
                 ("DBRPC", rawreq.dbrpc("sp_halvik_echo", status=2)),
                 ("DYNAMIC", rawreq.dynamic(K.DYN_EXEC, "d1", status=1)))
        for label, head in heads:
            with self.subTest(label):
                self.check(ASE150, head + rawreq.params_bytes([(entry, value)]), "BIGDATETIMEN")

    def test_unitext_not_asked_for(self):
        # TDS_UNITEXT (0xAE) parameter from a client that did not ask for UNITEXT
        entry = param_format(0xAE, struct.pack("<I", 100) + struct.pack("<H", 0))
        text = "ab".encode("utf-16-le")
        value = bytes([16]) + bytes(16) + bytes(8) + struct.pack("<I", len(text)) + text
        payload = rawreq.language("select @p", [(entry, value)])
        self.check([], payload, "UNITEXT", caps=without(CLIENT_CAPS, UNITEXT))
        self.accepted(payload)

    def test_wide_tokens_need_the_wide_table_grant(self):
        int4 = b"\x04" + struct.pack("<i", 7)
        paramfmt2 = (rawreq.language("select @p", status=1)
                     + rawreq.params_bytes([(param_format(0x26, b"\x04", wide=True), int4)], wide=True))
        text = b"create proc d2 as select 1"
        body = bytes([K.DYN_PREPARE, 0, 2]) + b"d2" + struct.pack("<I", len(text)) + text
        dynamic2 = b"\xa3" + struct.pack("<I", len(body)) + body
        for label, payload in (("PARAMFMT2", paramfmt2), ("DYNAMIC2", dynamic2)):
            with self.subTest(label):
                self.check(["--no-grant", "wide"], payload, label)
                self.accepted(payload)


def datetime_bytes(dt, ticks=None):
    days = (dt.date() - datetime.date(1900, 1, 1)).days
    if ticks is None:
        ticks = ((dt.hour * 60 + dt.minute) * 60 + dt.second) * 300
    return struct.pack("<iI", days, ticks)


DAY_2024_02_29 = datetime.datetime(2024, 2, 29)
# label, server options, declared type, literal, TDS type of the answer, its length, row value bytes
DOWNGRADES = [
    ("bigdatetime as datetime", ASE150, "bigdatetime null", "'2024-02-29 23:59:59.123456'", 0x6F, 8,
     b"\x08" + datetime_bytes(DAY_2024_02_29, 86399 * 300 + 37)),
    # 0.9984 s is 299.52 ticks: rounded to the nearest tick, into the next day
    ("bigdatetime rounded into the next day", ASE150, "bigdatetime null", "'2024-02-29 23:59:59.998400'", 0x6F,
     8, b"\x08" + datetime_bytes(datetime.datetime(2024, 3, 1), 0)),
    ("bigdatetime not null", ASE150, "bigdatetime not null", "'1753-01-01 00:00:00.001666'", 0x3D, 8,
     datetime_bytes(datetime.datetime(1753, 1, 1), 0)),
    ("bigtime as time", ASE150, "bigtime null", "'01:02:03.456789'", 0x93, 4,
     b"\x04" + struct.pack("<I", 3723 * 300 + 137)),
    ("bigtime as datetime", BARE, "bigtime null", "'01:02:03.456789'", 0x6F, 8,
     b"\x08" + datetime_bytes(datetime.datetime(1900, 1, 1), 3723 * 300 + 137)),
    ("date as datetime", BARE, "date null", "'1999-12-31'", 0x6F, 8,
     b"\x08" + datetime_bytes(datetime.datetime(1999, 12, 31))),
    ("time as datetime", BARE, "time null", "'13:14:15.500'", 0x6F, 8,
     b"\x08" + datetime_bytes(datetime.datetime(1900, 1, 1), 47655 * 300 + 150)),
    ("unsigned smallint as int", BARE, "unsigned smallint null", "65000", 0x26, 4,
     b"\x04" + struct.pack("<i", 65000)),
    ("unsigned int as bigint", BARE, "unsigned int not null", "4000000000", 0xBF, 8, struct.pack("<q", 4000000000)),
    ("unsigned bigint as numeric(20,0)", BARE, "unsigned bigint null", "18446744073709551615", 0x6C, 10,
     b"\x0a\x00" + (2 ** 64 - 1).to_bytes(9, "big")),
    ("varchar(300) as text", BARE, "varchar(300) null", "'%s'" % ("x" * 300), 0x23, 0x7FFFFFFF,
     struct.pack("<I", 300) + b"x" * 300),
    ("char(300) as text, padded", BARE, "char(300) null", "'ab'", 0x23, 0x7FFFFFFF,
     struct.pack("<I", 300) + b"ab" + b" " * 298),
    ("varbinary(300) as image", BARE, "varbinary(300) null", "0x0102", 0x22, 0x7FFFFFFF,
     struct.pack("<I", 2) + b"\x01\x02"),
    ("univarchar(10) as varchar(40)", BARE, "univarchar(10) null", "'\u017elu'", 0x27, 40,
     b"\x04" + "\u017elu".encode("utf-8")),
    ("unichar(4) as varchar(16), padded", BARE, "unichar(4) null", "'ab'", 0x27, 16, b"\x04ab  "),
]


class DowngradeTest(unittest.TestCase):
    def test_ungranted_result_types_arrive_as_the_nearest_granted_type(self):
        servers = {}
        try:
            for i, (label, extra, declared, literal, tds, length, value) in enumerate(DOWNGRADES):
                with self.subTest(label):
                    if tuple(extra) not in servers:
                        servers[tuple(extra)] = ServerProcess(extra=extra)
                    c, _caps = login(servers[tuple(extra)])
                    setup = c.language("create table t%d (v %s)\ninsert into t%d values (%s)" % (i, declared, i, literal))
                    self.assertEqual(setup.eeds, [])
                    a = c.language("select v from t%d" % i)
                    c.close()
                    self.assertEqual(a.eeds, [])
                    self.assertEqual([(f.tds, f.length) for f in a.columns], [(tds, length)])
                    row = a.payload.index(b"\xd1")
                    # a text or image value carries a text pointer and a timestamp first
                    start = row + 1 + (1 + 16 + 8 if tds in (0x22, 0x23) else 0)
                    self.assertEqual(a.payload[start:start + len(value)], value)
        finally:
            for server in servers.values():
                server.__exit__()

    def test_the_same_columns_keep_their_types_when_granted(self):
        with ServerProcess() as server:
            c, _caps = login(server)
            c.language("create table t (a bigdatetime null, b bigtime null, d date null, u unsigned int null, "
                       "l varchar(300) null, w univarchar(4) null)")
            a = c.language("select a, b, d, u, l, w from t")
            c.close()
        self.assertEqual([f.tds for f in a.columns], [0xBB, 0xBC, 0x7B, 0x44, 0xAF, 0xE1])

    def test_out_of_range_bigdatetime_is_an_overflow_error(self):
        with ServerProcess(extra=ASE150) as server:
            c, _caps = login(server)
            c.language("create table t (v bigdatetime null)\ninsert into t values ('1000-01-01 00:00:00')")
            a = c.language("select v from t")
            after = c.language("select 1")
            c.close()
        self.assertEqual([e[0] for e in a.eeds], [247])
        self.assertTrue(a.dones[-1][1] & K.DONE_ERROR)
        self.assertEqual(after.rows, [[1]])

    def test_output_parameter_of_an_ungranted_type(self):
        # the procedure's parameter is bigdatetime; the caller passes a datetime marked output
        with ServerProcess(extra=ASE150) as server:
            c, _caps = login(server)
            made = c.language("create procedure p_bd @d bigdatetime output as select @d = '2024-02-29 23:59:59.123456'")
            self.assertEqual(made.eeds, [])
            a = send(c, rawreq.dbrpc("p_bd", [rawreq.param("@d", 0, b"\x6f\x08", b"\x00", status=1)]))
            c.close()
        self.assertEqual(a.eeds, [])
        self.assertEqual([(f.tds, f.length) for f in a.param_formats], [(0x6F, 8)])
        start = a.payload.index(b"\xd7") + 1
        self.assertEqual(a.payload[start:start + 9], b"\x08" + datetime_bytes(DAY_2024_02_29, 86399 * 300 + 37))


class WideTableTest(unittest.TestCase):
    def test_rowfmt2_only_with_the_wide_table_grant(self):
        # server options, capabilities asked for, the format token of a result
        cases = [
            ([], CLIENT_CAPS, K.TOK_ROWFMT2),
            (["--no-grant", "wide"], CLIENT_CAPS, K.TOK_ROWFMT),
            # capability 59 alone (as FreeTDS asks) is the wide-table request; 58 is column status
            ([], without(CLIENT_CAPS, COLUMNSTATUS), K.TOK_ROWFMT2),
            ([], without(CLIENT_CAPS, WIDE), K.TOK_ROWFMT),
        ]
        for extra, caps, token in cases:
            with self.subTest(extra=extra, wide=has(caps, WIDE)):
                with ServerProcess(extra=extra) as server:
                    c, _caps = login(server, caps)
                    a = c.language("select 1 as one")
                    c.close()
                self.assertIn(token, a.tokens)
                self.assertNotIn(K.TOK_ROWFMT2 if token == K.TOK_ROWFMT else K.TOK_ROWFMT, a.tokens)
                self.assertEqual(a.rows, [[1]])


if __name__ == "__main__":
    unittest.main()
