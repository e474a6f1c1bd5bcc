"""Parameter decoding through the running server, with PARAMFMT/PARAMS bytes written by hand
(struct, decimal and datetime compute the expected values; the server's own encoder is not used):
wide numerics, unsigned integers, dates the decoder cannot represent, '?' markers in literals."""

import datetime
import decimal
import struct
import unittest

import rawreq
import servercase
from tds5 import codec as C
from tds5 import tokens as K

D = decimal.Decimal


def param(name, usertype, fmt_hex, value_hex, status=0):
    """One parameter from hex: fmt_hex is the type byte and its length/precision/scale."""
    return rawreq.param(name, usertype, bytes.fromhex(fmt_hex), bytes.fromhex(value_hex), status)


def numeric_hex(value, precision, scale):
    """NUMN value bytes from Python's decimal: length, sign, magnitude big-endian."""
    units = int(D(value).scaleb(scale, context=decimal.Context(prec=80)))
    size = {38: 16, 18: 8, 10: 5}[precision]
    body = bytes([1 if units < 0 else 0]) + abs(units).to_bytes(size, "big")
    return "%02x" % len(body) + body.hex()


class ParameterDecodingTests(servercase.ServerTestCase):
    def test_wide_numerics_keep_every_digit(self):
        t = self.table
        self.sql("create table %s (k int, n numeric(38,0) null, d numeric(38,10) null)" % t)
        cases = [
            # key, numeric(38,0) value, numeric(38,10) value
            (1, "-99999999999999999999999999999999999999", "-1234567890123456789012345678.0123456789"),
            (2, "99999999999999999999999999999999999999", "1234567890123456789012345678.0123456789"),
            (3, "-1", "-0.0000000001"),
        ]
        for key, n, d in cases:
            with self.subTest(n):
                a = self.request(rawreq.language("insert into %s values (@k, @n, @d)" % t, [
                    param("@k", 7, "38", struct.pack("<i", key).hex()),
                    param("@n", 10, "6c112600", numeric_hex(n, 38, 0)),
                    param("@d", 10, "6c11260a", numeric_hex(d, 38, 10))]))
                self.assertEqual(a.eeds, [])
                got = self.sql("select convert(varchar(60), n), convert(varchar(60), d) from %s where k = %d"
                               % (t, key)).rows
                self.assertEqual([[D(v) for v in r] for r in got], [[D(n), D(d)]])
                self.assertIn("@n NUMN(38,0) ut=10 = %s" % n, self.server.trace_lines()[-2])

    def test_unsigned_integers_by_user_type(self):
        t = self.table
        self.sql("create table %s (us unsigned smallint null, ui unsigned int null, ub unsigned bigint null)" % t)
        cases = [
            # INTN with the unsigned user types 44, 45, 46
            (65535, 4000000000, 2 ** 64 - 1),
            (0, 2 ** 31, 2 ** 63),
            (32768, 1, 2 ** 63 - 1),
        ]
        for us, ui, ub in cases:
            with self.subTest(ub=ub):
                self.sql("delete from %s" % t)
                a = self.request(rawreq.language("insert into %s values (@a, @b, @c)" % t, [
                    param("@a", 44, "2602", "02" + struct.pack("<H", us).hex()),
                    param("@b", 45, "2604", "04" + struct.pack("<I", ui).hex()),
                    param("@c", 46, "2608", "08" + struct.pack("<Q", ub).hex())]))
                self.assertEqual(a.eeds, [])
                self.assertEqual(self.sql("select us, ui, ub from %s" % t).rows, [[us, ui, ub]])
                self.assertEqual(self.sql("select convert(varchar(30), ub) from %s" % t).rows, [[str(ub)]])
        # a literal above 2**63-1 is kept exactly too, and compares by value
        self.sql("delete from %s" % t)
        self.sql("insert into %s (ub) values (18446744073709551615)\ninsert into %s (ub) values (9)" % (t, t))
        self.assertEqual(self.sql("select ub from %s order by ub" % t).rows, [[9], [2 ** 64 - 1]])

    def test_dates_at_the_ends_of_the_range(self):
        t = self.table
        self.sql("create table %s (k int, b bigdatetime null, d datetime null)" % t)
        cases = [
            # bigdatetime: microseconds since 0000-01-01 (year 0 a leap year); datetime: days since 1900-01-01, 1/300 s
            (1, datetime.datetime(1, 1, 1, 12, 0, 0, 5), datetime.datetime(1753, 1, 1, 0, 0, 0, 3000)),
            (2, datetime.datetime(9999, 12, 31, 23, 59, 59, 999999), datetime.datetime(9999, 12, 31, 23, 59, 59, 997000)),
        ]
        for key, big, dt in cases:
            with self.subTest(big):
                micros = ((big.toordinal() + 366 - 1) * 86400 + big.hour * 3600 + big.minute * 60 + big.second) * 10 ** 6 \
                    + big.microsecond
                days = (dt.date() - datetime.date(1900, 1, 1)).days
                ticks = ((dt.hour * 60 + dt.minute) * 60 + dt.second) * 300 + round(dt.microsecond * 300 / 10 ** 6)
                a = self.request(rawreq.language("insert into %s values (@k, @b, @d)" % t, [
                    param("@k", 7, "38", struct.pack("<i", key).hex()),
                    param("@b", 187, "bb0806", "08" + struct.pack("<Q", micros).hex()),
                    param("@d", 12, "6f08", "08" + struct.pack("<iI", days, ticks).hex())]))
                self.assertEqual(a.eeds, [])
                self.assertEqual(self.sql("select b, d from %s where k = %d" % (t, key)).rows, [[big, dt]])

    def test_unrepresentable_dates_are_errors_and_the_session_goes_on(self):
        cases = [
            # name, format, value bytes
            ("bigdatetime 0", 187, "bb0806", "08" + struct.pack("<Q", 0).hex()),
            ("datetime days 2**31-1", 12, "6f08", "08" + struct.pack("<iI", 2 ** 31 - 1, 0).hex()),
            ("datetime ticks beyond a day", 12, "6f08", "08" + struct.pack("<iI", 0, 300 * 86400).hex()),
            ("date days -2**31", 37, "7b04", "04" + struct.pack("<i", -2 ** 31).hex()),
            ("time ticks beyond a day", 38, "9304", "04" + struct.pack("<I", 2 ** 32 - 1).hex()),
            ("bigtime beyond a day", 188, "bc0806", "08" + struct.pack("<Q", 2 ** 64 - 1).hex()),
        ]
        for name, usertype, fmt, value in cases:
            with self.subTest(name):
                a = self.request(rawreq.language("select @p", [param("@p", usertype, fmt, value)]))
                self.assertEqual([e[0] for e in a.eeds], [517])
                self.assertEqual(a.dones[-1][1] & K.DONE_ERROR, K.DONE_ERROR)
                self.assertEqual(self.sql("select 7").rows, [[7]])
        # the same bytes as an RPC and a dynamic execute
        bad = param("@p", 187, "bb0806", "08" + "00" * 8)
        a = self.request(rawreq.dbrpc("sp_halvik_echo", [bad]))
        self.assertEqual([e[0] for e in a.eeds], [517])
        a = self.request(rawreq.dynamic(K.DYN_EXEC, "nosuch", pairs=[bad]))
        self.assertEqual([e[0] for e in a.eeds], [517])
        self.assertEqual(self.sql("select 8").rows, [[8]])

    def test_a_message_of_another_packet_type_is_refused_alone(self):
        self.client.send(C.PKT_LOGIN, b"\x00" * 600)   # a second login in the middle of a session
        a = self.client.read_answer()
        self.assertEqual([e[0] for e in a.eeds], [7200])
        self.assertEqual(a.dones[-1][1] & K.DONE_ERROR, K.DONE_ERROR)
        self.assertEqual(self.sql("select 9").rows, [[9]])

    def test_question_marks_inside_literals_names_and_comments(self):
        t = self.table
        self.sql('create table %s (s varchar(20), "odd?" int null, i int)' % t)
        text = "insert into %s (s, \"odd?\", i) values ('what?' /* ? */, -- ?\n ?, ?)" % t
        a = self.request(rawreq.dynamic(K.DYN_PREPARE, "q1", "create proc q1 as " + text))
        self.assertEqual(a.eeds, [])
        a = self.request(rawreq.dynamic(K.DYN_EXEC, "q1", pairs=[
            param("", 7, "38", struct.pack("<i", 5).hex()), param("", 7, "38", struct.pack("<i", 6).hex())]))
        self.assertEqual(a.eeds, [])
        self.assertEqual(self.sql('select s, "odd?", i from %s' % t).rows, [["what?", 5, 6]])


if __name__ == "__main__":
    unittest.main()
