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


class PacketStreamTests(unittest.TestCase):
    def setUp(self):
        import socket
        import threading
        self.a, self.b = socket.socketpair()
        self.b.settimeout(0.05)
        self.stop = threading.Event()
        self.stream = C.PacketStream(self.b, self.stop, stall_seconds=0.5)

    def tearDown(self):
        self.a.close()
        self.b.close()

    def test_reassembles_packets_split_anywhere(self):
        packets, _ = C.frame(C.PKT_REQUEST, bytes(range(200)), 60)
        wire = b"".join(packets)
        for i in range(0, len(wire), 7):   # written in pieces that cut headers and bodies
            self.a.sendall(wire[i:i + 7])
        self.assertEqual(self.stream.read_message(), (C.PKT_REQUEST, bytes(range(200))))

    def test_attention_inside_a_message_wins(self):
        first, _ = C.frame(C.PKT_REQUEST, b"abc", 512, last=False)
        attn, _ = C.frame(C.PKT_ATTENTION, b"", 512)
        self.a.sendall(first[0] + attn[0])
        self.assertEqual(self.stream.read_message(), (C.PKT_ATTENTION, b""))

    def test_attention_without_last_bit_is_complete(self):
        self.a.sendall(C.header(C.PKT_ATTENTION, 0x04, 8, 1))
        self.assertEqual(self.stream.read_message(), (C.PKT_ATTENTION, b""))

    def test_bad_and_stalled_input(self):
        self.a.sendall(bytes.fromhex("0f01000700000100"))
        with self.assertRaises(C.ProtocolError):
            self.stream.read_message()
        self.a.sendall(bytes.fromhex("0f01001000000100") + b"abc")   # 5 body bytes never come
        with self.assertRaises(C.PeerClosed):
            self.stream.read_message()

    def test_idle_limit(self):
        with self.assertRaises(C.PeerClosed):
            self.stream.read_message(idle_seconds=0.2)

    def test_stop_request_ends_an_idle_read(self):
        self.stop.set()
        with self.assertRaises(C.PeerClosed):
            self.stream.read_message()

    def test_poll_attention_keeps_other_bytes(self):
        req, _ = C.frame(C.PKT_REQUEST, b"xyz", 512)
        self.a.sendall(req[0])
        import time
        time.sleep(0.05)
        self.assertFalse(self.stream.poll_attention())
        self.assertEqual(self.stream.read_message(), (C.PKT_REQUEST, b"xyz"))
        attn, _ = C.frame(C.PKT_ATTENTION, b"", 512)
        self.a.sendall(attn[0])
        time.sleep(0.05)
        self.assertTrue(self.stream.poll_attention())
