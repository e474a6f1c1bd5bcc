"""Declared types, column formats and value encodings against hand-computed bytes, with
Python's decimal, datetime and struct as the reference where a value is computed."""

import datetime
import decimal
import struct
import unittest

from tds5 import types as T
from tds5.codec import Reader

D = decimal.Decimal
DT = datetime.datetime


class DeclaredTypeTests(unittest.TestCase):
    def test_formats(self):
        # declared type, nullable, TDS type, column format bytes (hex), user type
        cases = [
            ("int", False, T.INT4, "38", T.UT_INT),
            ("int", True, T.INTN, "2604", T.UT_INTN),
            ("integer", True, T.INTN, "2604", T.UT_INTN),
            ("smallint", False, T.INT2, "34", T.UT_SMALLINT),
            ("tinyint", True, T.INTN, "2601", T.UT_INTN),
            ("bigint", False, T.INT8, "bf", T.UT_BIGINT),
            ("unsigned int", True, T.UINTN, "4404", T.UT_UINT),
            ("unsigned bigint", False, T.UINT8, "43", T.UT_UBIGINT),
            ("numeric(10,2)", True, T.NUMN, "6c060a02", T.UT_NUMERICN),
            ("decimal(38,10)", False, T.DECN, "6a11260a", T.UT_DECIMAL),
            ("numeric", True, T.NUMN, "6c091200", T.UT_NUMERICN),
            ("money", True, T.MONEYN, "6e08", T.UT_MONEYN),
            ("smallmoney", False, T.MONEY4, "7a", T.UT_SMALLMONEY),
            ("float", True, T.FLTN, "6d08", T.UT_FLOATN),
            ("real", False, T.FLT4, "3b", T.UT_REAL),
            ("float(10)", False, T.FLT4, "3b", T.UT_REAL),
            ("datetime", True, T.DATETIMN, "6f08", T.UT_DATETIMN),
            ("smalldatetime", True, T.DATETIMN, "6f04", T.UT_DATETIMN),
            ("date", True, T.DATEN, "7b04", T.UT_DATE),
            ("time", False, T.TIME, "33", T.UT_TIME),
            ("bigdatetime", True, T.BIGDATETIMEN, "bb0806", T.UT_BIGDATETIME),
            ("bigtime", False, T.BIGTIMEN, "bc0806", T.UT_BIGTIME),
            ("char(10)", False, T.CHAR, "2f0a", T.UT_CHAR),
            ("varchar(255)", True, T.VARCHAR, "27ff", T.UT_VARCHAR),
            ("varchar(300)", True, T.LONGCHAR, "af2c010000", T.UT_VARCHAR),
            ("unichar(5)", True, T.LONGBINARY, "e10a000000", T.UT_UNICHAR),
            ("univarchar(3)", True, T.LONGBINARY, "e106000000", T.UT_UNIVARCHAR),
            ("text", True, T.TEXT, "23ffffff7f0000", T.UT_TEXT),
            ("image", True, T.IMAGE, "22ffffff7f0000", T.UT_IMAGE),
            ("unitext", True, T.IMAGE, "22ffffff7f0000", T.UT_UNITEXT),
            ("binary(4)", False, T.BINARY, "2d04", T.UT_BINARY),
            ("varbinary(8)", True, T.VARBINARY, "2508", T.UT_VARBINARY),
            ("bit", False, T.BIT, "32", T.UT_BIT),
            ("bit", True, T.BITN, "6801", T.UT_BIT),
            ("sysname", False, T.VARCHAR, "271e", T.UT_SYSNAME),
        ]
        for declared, nullable, tds, fmt, usertype in cases:
            with self.subTest(declared=declared, nullable=nullable):
                spec = T.parse_declared(declared, nullable)
                self.assertEqual(spec.tds, tds)
                self.assertEqual(T.column_format(spec).hex(), fmt)
                self.assertEqual(spec.usertype, usertype)

    def test_unknown_and_invalid_declarations(self):
        self.assertIsNone(T.parse_declared("geometry"))
        for bad in ["numeric(39,0)", "numeric(5,6)", "numeric(0,0)"]:
            with self.subTest(bad):
                with self.assertRaises(T.TypeError_):
                    T.parse_declared(bad)

    def test_numeric_length_table(self):
        self.assertEqual([T.numeric_length(p) for p in range(11)], [1, 2, 2, 3, 3, 4, 4, 4, 5, 5, 6])
        self.assertEqual(T.numeric_length(38), 17)
        self.assertEqual(T.numeric_length(77), 33)


class EncodingTests(unittest.TestCase):
    def test_values(self):
        # declared type, nullable, value, expected bytes (hex)
        cases = [
            ("int", False, 5, "05000000"),
            ("int", True, -2, "04feffffff"),
            ("int", True, None, "00"),
            ("smallint", False, -2, "feff"),
            ("tinyint", False, 255, "ff"),
            ("bigint", True, 2 ** 40, "080000000000010000"),
            ("unsigned int", True, 4000000000, "0400286bee"),
            ("unsigned smallint", False, 65535, "ffff"),
            ("numeric(10,2)", True, D("-12.34"), "0601000000" + "04d2"),
            ("numeric(10,2)", True, "12.345", "0600000000" + "04d3"),   # rounded half up
            ("numeric(5,0)", True, 0, "04" + "00" + "000000"),
            ("decimal(38,0)", True, D("99999999999999999999999999999999999999"),
             "11" + "00" + "4b3b4ca85a86c47a098a223fffffffff"),
            ("money", True, D("1.0"), "08" + "00000000" + "10270000"),
            ("money", False, D("-1"), "ffffffff" + "f0d8ffff"),
            ("money", False, D("922337203685477.5807"), "ffffff7f" + "ffffffff"),
            ("smallmoney", True, D("1.5"), "04" + "983a0000"),
            ("float", True, 1.5, "08" + "000000000000f83f"),
            ("real", False, 3.25, "00005040"),
            ("datetime", False, DT(1900, 1, 1), "0000000000000000"),
            ("datetime", False, DT(2024, 2, 29, 23, 59, 59, 997000), "25b10000" + "ff818b01"),
            ("datetime", False, DT(1899, 12, 31, 12, 0), "ffffffff" + "00c1c500"),
            ("datetime", False, "2024-02-29 23:59:59.999", "26b10000" + "00000000"),  # rounds to the next day
            ("smalldatetime", True, DT(1900, 1, 2, 0, 1), "04" + "0100" + "0100"),
            ("smalldatetime", False, "1900-01-01 00:00:30", "0000" + "0100"),
            ("date", False, datetime.date(1999, 12, 31), "ab8e0000"),
            ("date", True, "1900-01-01", "04" + "00000000"),
            ("time", False, datetime.time(13, 14, 15, 500000), "4a26da00"),
            ("bigdatetime", True, DT(1, 1, 1), "08" + "0040eba9c21c0000"),
            ("bigtime", True, "01:02:03.456789", "08" + "1571efdd00000000"),
            ("char(5)", False, "ab", "05" + "6162202020"),
            ("varchar(10)", True, "", "01" + "20"),
            ("varchar(3)", True, "abcdef", "03" + "616263"),
            ("unichar(2)", True, "a", "04000000" + "61002000"),
            ("univarchar(3)", True, "\u017e", "02000000" + "7e01"),
            ("text", True, "hi", "10" + "0102030405060708090a0b0c0d0e0f10" + "0000000000000001" + "02000000" + "6869"),
            ("text", True, None, "00"),
            ("image", True, b"\x01\x02", "10" + "0102030405060708090a0b0c0d0e0f10" + "0000000000000001" + "02000000" + "0102"),
            ("binary(4)", False, b"\x01", "04" + "01000000"),
            ("varbinary(8)", True, b"", "01" + "00"),
            ("bit", False, 1, "01"),
            ("bit", True, None, "00"),
        ]
        for declared, nullable, value, expected in cases:
            with self.subTest(declared=declared, value=value):
                spec = T.parse_declared(declared, nullable)
                self.assertEqual(T.encode_value(spec, value).hex(), expected)

    def test_values_out_of_range_are_errors(self):
        cases = [("tinyint", 256, 247), ("smallint", -32769, 247), ("unsigned int", -1, 247),
                 ("numeric(3,1)", D("100.0"), 3606), ("smallmoney", D("214749"), 247),
                 ("int", None, 233), ("datetime", "not a date", 249)]
        for declared, value, number in cases:
            with self.subTest(declared=declared, value=value):
                with self.assertRaises(T.TypeError_) as ctx:
                    T.encode_value(T.parse_declared(declared, False), value)
                self.assertEqual(ctx.exception.number, number)


class DecodingTests(unittest.TestCase):
    """What a client sends in PARAMS, decoded; each value checked against Python's own type."""

    def decode(self, fmt_hex, value_hex):
        r = Reader(bytes.fromhex(fmt_hex))
        f = T.read_param_format(r, False)
        self.assertTrue(r.at_end())
        r = Reader(bytes.fromhex(value_hex))
        v = T.decode_value(r, f)
        self.assertTrue(r.at_end())
        return f, v

    def test_param_values(self):
        # format entry: name, status, user type, type and length, locale
        cases = [
            ("00" + "00" + "07000000" + "2604" + "00", "04" + "2a000000", 42),
            ("00" + "00" + "05000000" + "2601" + "00", "00", None),
            ("03406131" + "01" + "00000000" + "2608" + "00", "08" + "ffffffffffffffff", -1),
            ("00" + "00" + "00000000" + "6c" + "060a02" + "00", "06" + "01" + "00000004d2", D("-12.34")),
            ("00" + "00" + "00000000" + "6e08" + "00", "08" + "00000000" + "10270000", D("1")),
            ("00" + "00" + "00000000" + "6e04" + "00", "04" + "983a0000", D("1.5")),
            ("00" + "00" + "00000000" + "6d08" + "00", "08" + struct.pack("<d", 0.1).hex(), 0.1),
            ("00" + "00" + "00000000" + "6f08" + "00", "08" + "25b10000" + "ff818b01", DT(2024, 2, 29, 23, 59, 59, 997000)),
            ("00" + "00" + "00000000" + "6f04" + "00", "04" + "0100" + "0100", DT(1900, 1, 2, 0, 1)),
            ("00" + "00" + "00000000" + "bb0806" + "00", "08" + "0040eba9c21c0000", DT(1, 1, 1)),
            ("00" + "00" + "00000000" + "27ff" + "00", "03" + "616263", "abc"),
            ("00" + "00" + "00000000" + "afffffff7f" + "00", "02000000" + "c3a4", "\u00e4"),
            ("00" + "00" + "22000000" + "e1ffffff7f" + "00", "02000000" + "7e01", "\u017e"),
            ("00" + "00" + "00000000" + "25ff" + "00", "02" + "0102", b"\x01\x02"),
            ("00" + "00" + "00000000" + "32" + "00", "01", 1),
            ("00" + "00" + "00000000" + "1f", "", None),
            # long value in chunks: 00, class id length 0, chunks with bit 31 set, then 0
            ("00" + "00" + "00000000" + "24" + "04" + "0000" + "00", "00" + "0000" + "02000080" + "0102" + "01000080" + "03" + "00000000", b"\x01\x02\x03"),
            ("00" + "00" + "02000000" + "24" + "03" + "0000" + "00", "01", None),
            ("00" + "00" + "23000000" + "24" + "05" + "0000" + "00", "00" + "00" + "0000" + "04000080" + "61006200" + "00000000", "ab"),
        ]
        for fmt, value, expected in cases:
            with self.subTest(fmt=fmt, value=value):
                _f, v = self.decode(fmt, value)
                self.assertEqual(v, expected)
                self.assertEqual(type(v), type(expected))

    def test_wide_format_and_output_status(self):
        r = Reader(bytes.fromhex("02407001000000" + "07000000" + "2604" + "00"))
        f = T.read_param_format(r, True)
        self.assertEqual((f.name, f.is_output, f.tds, f.length), ("@p", True, T.INTN, 4))

    def test_truncated_values_raise(self):
        from tds5.codec import ProtocolError
        for fmt, value in [("00000000000026" "04" "00", "04" "2a00"), ("0000000000002f" "05" "00", "05" "6162")]:
            with self.subTest(fmt=fmt):
                f = T.read_param_format(Reader(bytes.fromhex(fmt)), False)
                with self.assertRaises(ProtocolError):
                    T.decode_value(Reader(bytes.fromhex(value)), f)


if __name__ == "__main__":
    unittest.main()


class EncoderTests(unittest.TestCase):
    def test_fast_encoders_agree_with_encode_value(self):
        values = [0, 1, -1, 127, 128, 32767, -32768, 2 ** 31 - 1, -2 ** 31, 2 ** 40, None, "x", "", "h\u00e9", "a" * 300, 1.5]
        for declared in ["int", "smallint", "bigint", "varchar(10)", "varchar(255)", "numeric(5,1)"]:
            for nullable in (True, False):
                spec = T.parse_declared(declared, nullable)
                enc = T.encoder(spec)
                for v in values:
                    with self.subTest(declared=declared, nullable=nullable, value=v):
                        try:
                            expected = T.encode_value(spec, v)
                        except (T.TypeError_, ValueError, decimal.InvalidOperation) as e:
                            with self.assertRaises(type(e)):
                                enc(v)
                            continue
                        self.assertEqual(enc(v), expected)


class ReferenceTests(unittest.TestCase):
    """Random values (fixed seed, bounded count) against encodings computed independently with
    Python's datetime, decimal and struct."""

    def setUp(self):
        import random
        self.rng = random.Random(20261212)

    def test_datetime_against_date_arithmetic(self):
        spec = T.parse_declared("datetime", False)
        base = DT(1900, 1, 1)
        for _ in range(300):
            dt = DT(1753, 1, 1) + datetime.timedelta(seconds=self.rng.randrange(0, 8000 * 365 * 86400),
                                                     milliseconds=self.rng.randrange(0, 1000))
            delta = dt - base
            seconds_of_day = decimal.Decimal(delta.seconds) + decimal.Decimal(delta.microseconds) / 10 ** 6
            ticks = int((seconds_of_day * 300).to_integral_value(rounding=decimal.ROUND_HALF_UP))
            days = delta.days
            if ticks == 300 * 86400:
                days, ticks = days + 1, 0
            with self.subTest(dt=dt):
                self.assertEqual(T.encode_value(spec, dt), struct.pack("<iI", days, ticks))

    def test_numeric_against_decimal(self):
        for _ in range(300):
            precision = self.rng.randrange(1, 39)
            scale = self.rng.randrange(0, precision + 1)
            unscaled = self.rng.randrange(-(10 ** precision) + 1, 10 ** precision)
            value = decimal.Decimal(unscaled).scaleb(-scale, context=T.DECIMALS)
            spec = T.parse_declared("numeric(%d,%d)" % (precision, scale), True)
            size = T.numeric_length(precision)
            expected = bytes([size, 1 if unscaled < 0 else 0]) + abs(unscaled).to_bytes(size - 1, "big")
            with self.subTest(value=value, precision=precision, scale=scale):
                self.assertEqual(T.encode_value(spec, value), expected)
                self.assertEqual(T.encode_value(spec, str(value)), expected)

    def test_floats_and_money_against_struct(self):
        fl = T.parse_declared("float", False)
        money = T.parse_declared("money", False)
        for _ in range(300):
            f = self.rng.uniform(-1e300, 1e300)
            units = self.rng.randrange(-2 ** 63, 2 ** 63)
            with self.subTest(f=f, units=units):
                self.assertEqual(T.encode_value(fl, f), struct.pack("<d", f))
                m = decimal.Decimal(units).scaleb(-4, context=T.DECIMALS)
                self.assertEqual(T.encode_value(money, m), struct.pack("<iI", units >> 32, units & 0xFFFFFFFF))
