"""Byte reader/writer (little-endian, as the login record declares) and TDS packet framing."""

import select
import socket
import struct
import time

PKT_LANGUAGE = 0x01   # a language buffer: the whole payload is the command text
PKT_LOGIN = 0x02
PKT_REQUEST = 0x0F
PKT_RESPONSE = 0x04
PKT_ATTENTION = 0x06

HEADER_SIZE = 8
MAX_MESSAGE_BYTES = 64 * 1024 * 1024  # a request larger than this is refused


# The server's character set (--charset): its name in ENVCHANGE and the Python codec of the
# 8-bit text it reads and writes (SQL text, names, messages, char/varchar/text values). The
# login record and the password exchange stay UTF-8.
CHARSETS = {"utf8": "utf-8", "iso_1": "latin-1", "cp850": "cp850", "sjis": "shift_jis"}
_charset = ["utf8"]


def set_charset(name):
    _charset[0] = name


def charset_name():
    return _charset[0]


def text_codec():
    return CHARSETS[_charset[0]]


class ProtocolError(Exception):
    """The peer sent something this server cannot parse."""


class PeerClosed(Exception):
    """The peer closed the connection (or the server is stopping)."""


class Reader:
    """Bounds-checked reader over bytes; every read past the end raises ProtocolError."""

    def __init__(self, data, pos=0):
        self.data = bytes(data)
        self.pos = pos

    def remaining(self):
        return len(self.data) - self.pos

    def at_end(self):
        return self.pos >= len(self.data)

    def take(self, n):
        if n < 0 or self.pos + n > len(self.data):
            raise ProtocolError("need %d bytes at offset %d, have %d" % (n, self.pos, self.remaining()))
        chunk = self.data[self.pos:self.pos + n]
        self.pos += n
        return chunk

    def peek_u8(self):
        if self.pos >= len(self.data):
            raise ProtocolError("need 1 byte at offset %d, have 0" % self.pos)
        return self.data[self.pos]

    def _unpack(self, fmt, size):
        return struct.unpack(fmt, self.take(size))[0]

    def u8(self):
        # read on every value of every request: indexed directly rather than through struct
        pos = self.pos
        if pos >= len(self.data):
            raise ProtocolError("need 1 bytes at offset %d, have %d" % (pos, self.remaining()))
        self.pos = pos + 1
        return self.data[pos]

    def u16(self):
        return self._unpack("<H", 2)

    def i16(self):
        return self._unpack("<h", 2)

    def u32(self):
        return self._unpack("<I", 4)

    def i32(self):
        return self._unpack("<i", 4)

    def u64(self):
        return self._unpack("<Q", 8)

    def i64(self):
        return self._unpack("<q", 8)

    def f32(self):
        return self._unpack("<f", 4)

    def f64(self):
        return self._unpack("<d", 8)

    def bstr1(self):
        return self.take(self.u8())

    def bstr2(self):
        return self.take(self.u16())


class Writer:
    """Growable little-endian byte builder."""

    def __init__(self):
        self.buf = bytearray()

    def __len__(self):
        return len(self.buf)

    def getvalue(self):
        return bytes(self.buf)

    def raw(self, b):
        self.buf += b
        return self

    def u8(self, v):
        self.buf += struct.pack("<B", v)
        return self

    def u16(self, v):
        self.buf += struct.pack("<H", v)
        return self

    def i16(self, v):
        self.buf += struct.pack("<h", v)
        return self

    def u32(self, v):
        self.buf += struct.pack("<I", v)
        return self

    def i32(self, v):
        self.buf += struct.pack("<i", v)
        return self

    def u64(self, v):
        self.buf += struct.pack("<Q", v)
        return self

    def i64(self, v):
        self.buf += struct.pack("<q", v)
        return self

    def f32(self, v):
        self.buf += struct.pack("<f", v)
        return self

    def f64(self, v):
        self.buf += struct.pack("<d", v)
        return self

    def bstr1(self, b):
        if len(b) > 255:
            raise ValueError("string of %d bytes does not fit a 1-byte length" % len(b))
        self.u8(len(b))
        self.buf += b
        return self

    def bstr2(self, b):
        self.u16(len(b))
        self.buf += b
        return self


def header(ptype, status, length, number):
    """An 8-byte packet header: length big-endian, channel 0, window 0."""
    return struct.pack(">BBHHBB", ptype, status, length, 0, number & 0xFF, 0)


def frame(ptype, payload, packet_size, last=True, first_number=1):
    """Cuts a payload into packets of at most packet_size bytes (header included).

    Returns (list of packets, next packet number). An empty payload gives one 8-byte packet.
    With last=False no packet carries the last-packet bit (the message continues).
    """
    if packet_size < HEADER_SIZE + 1:
        raise ValueError("packet size %d leaves no room for payload" % packet_size)
    room = packet_size - HEADER_SIZE
    packets = []
    number = first_number
    offset = 0
    while True:
        chunk = payload[offset:offset + room]
        offset += len(chunk)
        final = offset >= len(payload)
        status = 0x01 if (final and last) else 0x00
        packets.append(header(ptype, status, len(chunk) + HEADER_SIZE, number) + chunk)
        number = (number + 1) & 0xFF
        if final:
            break
    return packets, number


def parse_header(hdr):
    ptype, status, length, _channel, number, _window = struct.unpack(">BBHHBB", hdr)
    return ptype, status, length, number


class PacketStream:
    """Reads whole messages from a socket; the socket has a short timeout so that a stop
    request is seen within a fraction of a second, and a message that stalls half-way
    is abandoned after stall_seconds."""

    def __init__(self, sock, stop_event, stall_seconds=30.0):
        self.sock = sock
        self.stop = stop_event
        self.stall_seconds = stall_seconds
        self.pending = bytearray()
        self.packet_limit = 0   # largest packet a client may send (the size granted at login); 0: any
        self.fault = None       # what was wrong with the framing of the last message read, or None

    def _recv_exact(self, n, idle_ok, idle_seconds=None):
        started = time.monotonic()
        while len(self.pending) < n:
            if self.stop.is_set():
                raise PeerClosed("server stopping")
            try:
                chunk = self.sock.recv(65536)
            except socket.timeout:
                waited = time.monotonic() - started
                if not idle_ok or self.pending:
                    if waited > self.stall_seconds:
                        raise PeerClosed("peer stalled mid-message")
                elif idle_seconds is not None and waited > idle_seconds:
                    raise PeerClosed("peer sent nothing for %d s" % idle_seconds)
                continue
            except OSError as e:
                raise PeerClosed(str(e))
            if not chunk:
                raise PeerClosed("peer closed")
            self.pending += chunk
            started = time.monotonic()
        out = bytes(self.pending[:n])
        del self.pending[:n]
        return out

    def has_buffered(self):
        return len(self.pending) > 0

    def read_packet(self, idle_ok=True, idle_seconds=None):
        """One packet: (type, status, payload). Length below 8 is a protocol error."""
        ptype, status, length, _number = parse_header(self._recv_exact(HEADER_SIZE, idle_ok, idle_seconds))
        if length < HEADER_SIZE:
            raise ProtocolError("packet length %d below header size" % length)
        payload = self._recv_exact(length - HEADER_SIZE, False)
        return ptype, status, payload

    def read_message(self, idle_seconds=None):
        """A whole message, reassembled from its packets: (type, payload).

        An attention packet that arrives in the middle of another message is returned
        on its own (the partial message is dropped, as the client has abandoned it).
        A packet of another type than the first, or larger than packet_limit, is read all
        the same and noted in self.fault (the caller refuses the message; the session goes on).
        The packet number is not checked: FreeTDS sends 0 in every packet."""
        self.fault = None
        ptype, status, payload = self.read_packet(True, idle_seconds)
        if ptype == PKT_ATTENTION:
            return PKT_ATTENTION, b""   # complete whatever its status byte says
        self._check_packet(ptype, ptype, payload)
        parts = [payload]
        total = len(payload)
        while not status & 0x01:
            nxt_type, status, payload = self.read_packet(False)
            if nxt_type == PKT_ATTENTION:
                return PKT_ATTENTION, b""
            if self.fault is None:
                self._check_packet(ptype, nxt_type, payload)
            total += len(payload)
            if total > MAX_MESSAGE_BYTES:
                raise ProtocolError("request larger than %d bytes" % MAX_MESSAGE_BYTES)
            parts.append(payload)
        return ptype, b"".join(parts)

    def _check_packet(self, first_type, ptype, payload):
        size = len(payload) + HEADER_SIZE
        if ptype != first_type:
            self.fault = "packet of type 0x%02X continues a message of type 0x%02X" % (ptype, first_type)
        elif self.packet_limit and size > self.packet_limit:
            self.fault = "packet of %d bytes, larger than the packet size %d granted at login" % (
                size, self.packet_limit)

    def poll_attention(self):
        """Non-blocking check for an attention packet while a response is being sent.
        Returns True when one arrived. Other bytes stay buffered for the next request."""
        chunk = None
        try:
            # asked between statements: a select is one system call, the switch to non-blocking
            # mode and back three, and most polls find nothing
            if select.select([self.sock], [], [], 0)[0]:
                previous = self.sock.gettimeout()
                self.sock.setblocking(False)
                try:
                    chunk = self.sock.recv(65536)
                finally:
                    self.sock.settimeout(previous)
        except (BlockingIOError, socket.timeout):
            chunk = None
        except (OSError, ValueError):
            return False
        if chunk == b"":
            raise PeerClosed("peer closed")
        if chunk:
            self.pending += chunk
        if len(self.pending) >= HEADER_SIZE and self.pending[0] == PKT_ATTENTION:
            _t, _s, length, _n = parse_header(bytes(self.pending[:HEADER_SIZE]))
            if len(self.pending) >= max(length, HEADER_SIZE):
                del self.pending[:max(length, HEADER_SIZE)]
                return True
        return False
