"""Framing and the byte reader/writer, against hand-computed bytes."""

import unittest

from tds5 import codec as C


class FramingTests(unittest.TestCase):
    def test_frame_cases(self):
        # (payload length, packet size, expected (status, length, number) per packet)
        cases = [
            (0, 512, [(1, 8, 1)]),
            (504, 512, [(1, 512, 1)]),
            (505, 512, [(0, 512, 1), (1, 9, 2)]),
            (10, 12, [(0, 12, 1), (0, 12, 2), (1, 10, 3)]),
        ]
        for size, packet_size, expected in cases:
            with self.subTest(size=size, packet_size=packet_size):
                packets, _ = C.frame(C.PKT_RESPONSE, bytes(size),
                                     packet_size)
                got = [C.parse_header(p[:8])[1:] for p in packets]
                self.assertEqual(got, expected)
                self.assertEqual(sum(len(p) - 8 for p in packets), size)

    def test_packet_numbers_wrap_after_255(self):
        packets, nxt = C.frame(C.PKT_RESPONSE, bytes(300), 9)
        numbers = [C.parse_header(p[:8])[3] for p in packets]
        self.assertEqual(numbers[254], 255)
        self.assertEqual(numbers[255], 0)
        self.assertEqual(nxt, 301 % 256)

    def test_header_bytes(self):
        self.assertEqual(C.header(0x04, 0x01, 0x1234, 7), bytes.fromhex("0401123400000700"))

    def test_not_last_message(self):
        packets, _ = C.frame(C.PKT_RESPONSE, b"abc", 512, last=False)
        self.assertEqual(packets[0][1], 0)


class ReaderTests(unittest.TestCase):
    def test_little_endian_reads(self):
        r = C.Reader(bytes.fromhex("0102 03040506 ff 0268 69"))
        self.assertEqual(r.u16(), 0x0201)
        self.assertEqual(r.u32(), 0x06050403)
        self.assertEqual(r.u8(), 0xFF)
        self.assertEqual(r.bstr1(), b"hi")
        self.assertTrue(r.at_end())

    def test_reading_past_the_end_raises(self):
        for data, op in [(b"", "u8"), (b"\x01", "u16"), (b"\x05ab", "bstr1"), (b"\x01\x02\x03", "u32")]:
            with self.subTest(data=data, op=op):
                with self.assertRaises(C.ProtocolError):
                    getattr(C.Reader(data), op)()


if __name__ == "__main__":
    unittest.main()
