"""Answer tokens against hand-computed bytes, and parsing of client requests."""

import unittest

from tds5 import tokens as K
from tds5 import types as T
from tds5.codec import ProtocolError


class AnswerTokenTests(unittest.TestCase):
    def test_token_bytes(self):
        int_null = T.parse_declared("int", True)
        vc = T.parse_declared("varchar(5)", True)
        cases = [
            ("DONE count", K.done(K.DONE_COUNT, 5), "fd" "1000" "0000" "05000000"),
            ("DONE in transaction", K.done(K.DONE_MORE | K.DONE_INXACT, 0, 1), "fd" "0500" "0100" "00000000"),
            ("DONEPROC", K.done(K.DONE_ERROR, 0, 0, K.TOK_DONEPROC), "fe" "0200" "0000" "00000000"),
            ("DONE attention", K.done(K.DONE_ATTN, 0), "fd" "2000" "0000" "00000000"),
            ("RETURNSTATUS", K.returnstatus(-6), "79" "faffffff"),
            ("ENVCHANGE", K.envchange(K.ENV_PACKETSIZE, "2048", "512"), "e3" "0a00" "04" "0432303438" "03353132"),
            ("LOGINACK", K.loginack(K.LOGIN_OK, program=b"ab", version=bytes([16, 0, 3, 2])),
             "ad" "0c00" "05" "05000000" "026162" "10000302"),
            ("MSG", K.msg(30), "65" "03" "01" "1e00"),
            ("CAPABILITY", K.capability(bytes(14), bytes([1]) + bytes(13)),
             "e2" "2000" "010e" + "00" * 14 + "020e" "01" + "00" * 13),
            ("EED", K.eed(2601, "dup", severity=14, state=2, server=b"S", proc=b"", line=3, sqlstate=b"23000"),
             "e5" "1900" "290a0000" "02" "0e" "053233303030" "00" "0000" "0300" "647570" "0153" "00" "0300"),
            ("ROWFMT", K.rowfmt([K.Column("a", int_null), K.Column("", vc)]),
             "ee" "1500" "0200" "0161" "20" "0d000000" "2604" "00" "00" "20" "02000000" "2705" "00"),
            ("ROWFMT2", K.rowfmt2([K.Column("a", int_null, table="t", column="c")]),
             "61" "15000000" "0100" "0161" "00" "00" "0174" "0163" "20000000" "0d000000" "2604" "00"),
            ("ROW", K.row([K.Column("a", int_null), K.Column("b", vc)], [7, None]), "d1" "0407000000" "00"),
            ("PARAMFMT", K.paramfmt([("@o", int_null, True)]), "ec" "0d00" "0100" "02406f" "01" "0d000000" "2604" "00"),
            ("PARAMS", K.params([int_null], [None]), "d7" "00"),
            ("TABNAME", K.tabname("tbl"), "a4" "0400" "0374626c"),
            ("COLINFO", K.colinfo([(1, 1, 0x08, None), (2, 0, 0x04, None), (3, 1, 0, "real")]),
             "a5" "0e00" "010108" "020004" "030120" "047265616c"),
            ("ORDERBY", K.orderby([2, 1]), "a9" "0200" "0201"),
            ("DYNAMIC ack", K.dynamic_ack("dyn1"), "e7" "0700" "20" "00" "0464796e31"),
        ]
        for name, got, expected in cases:
            with self.subTest(name):
                self.assertEqual(got.hex(), expected)

    def test_no_column_status_bit(self):
        # the 0x08 status would announce a status byte before every value
        cols = [K.Column("a", T.parse_declared(d, n), hidden=True, key=True) for d in ("int", "text") for n in (True, False)]
        for c in cols:
            self.assertFalse(c.status() & 0x08)


class RequestParsingTests(unittest.TestCase):
    def test_requests(self):
        cases = [
            ("language", "21" "09000000" "00" "73656c6563742031", "LANGUAGE select 1"),
            ("language with a parameter",
             "21" "0a000000" "01" "73656c656374204070" + "ec" "0b00" "0100" "00" "00" "07000000" "2604" "00" + "d7" "04" "05000000",
             "LANGUAGE select @p || ? INTN(4) ut=7 = 5"),
            ("language with a wide parameter format",
             "21" "01000000" "01" + "20" "0e000000" "0100" "00" "00000000" "00000000" "27" "0a" "00" + "d7" "02" "6869",
             "LANGUAGE || ? VARCHAR(10) ut=0 = 'hi'"),
            ("rpc", "e6" "0700" "0473705f78" "0200" + "ec" "0d00" "0100" "02406f" "01" "07000000" "2604" "00" + "d7" "00",
             "RPC sp_x || @o INTN(4) ut=7 out = NULL"),
            ("dynamic prepare", "e7" "0b00" "01" "00" "0264" "31" "0400" "78797a21",
             "DYNAMIC prepare d1 xyz!"),
            ("dynamic deallocate", "e7" "0500" "04" "00" "026431", "DYNAMIC deallocate d1"),
            ("password messages", "65" "03" "01" "1f00" + "ec" "0b00" "0100" "00" "00" "00000000" "2501" "00" + "d7" "01" "ab",
             "MSG 31 || ? VARBINARY(1) ut=0 = 0xab"),
            ("logout", "71" "00", "LOGOUT"),
        ]
        for name, payload, trace in cases:
            with self.subTest(name):
                req = K.parse_request(bytes.fromhex(payload))
                self.assertEqual(req.trace_line(), trace)

    def test_trace_escapes_line_breaks(self):
        req = K.parse_request(bytes.fromhex("21" "04000000" "00" "610d62"))
        self.assertEqual(req.trace_line(), "LANGUAGE a\\rb")

    def test_malformed_requests(self):
        cases = [("empty", ""), ("unknown token", "99"), ("language length past the end", "21" "ff000000" "00" "61"),
                 ("params without request", "d7" "00"), ("truncated parameter", "21" "01000000" "01" + "ec" "0c00" "0100")]
        for name, payload in cases:
            with self.subTest(name):
                with self.assertRaises(ProtocolError):
                    K.parse_request(bytes.fromhex(payload))


if __name__ == "__main__":
    unittest.main()
