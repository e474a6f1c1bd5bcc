#!/usr/bin/python3
"""A man in the middle on 127.0.0.1 between a client and an SSH server. For the strict
key-exchange tests, while the server's packets are still in plain text, it slips one
SSH_MSG_IGNORE or SSH_MSG_DEBUG in before a chosen packet of the server's first exchange. For
the CBC counter-measure it flips a MAC bit of the server's first encrypted packet and records
when the client answers.

Usage: ssh_inject_proxy.py SERVER_PORT POSITION MESSAGE [RECORD]
  POSITION: kexinit (before the server's KEXINIT), reply (before its key-exchange reply,
            message 31), newkeys (before its NEWKEYS), none (pass everything unchanged),
            terrapin (before its NEWKEYS, and its first encrypted packet deleted: see below),
            macbit (see below), cut (see below), pause (see below)
  MESSAGE:  ignore or debug; with macbit, fill or close; with cut and pause, any word (unused)
Prints the port it listens on, then serves every connection in a thread of its own until it
is stopped. After the server's NEWKEYS the bytes pass unparsed. No thread waits on either peer
longer than IDLE_SECONDS: a peer silent that long ends its connection.

terrapin: the prefix-truncation attack on the first exchange. The message goes in before the
server's NEWKEYS, which shifts the client's receiving sequence number by one; the server's
first encrypted packet (what it sends unasked after its NEWKEYS, the EXT_INFO that carries
server-sig-algs) is deleted, which shifts it back. The client's bytes are held from the
server's NEWKEYS until the client's NEWKEYS has come and neither side has sent anything for
300 ms, so that the bytes the server sent meanwhile are that packet alone (any cipher: no
length is read). Without strict key exchange the client would go on with the EXT_INFO lost.

macbit: the server's bytes after its NEWKEYS are held while the client's bytes are held too,
so that the server has nothing to answer; once the client's NEWKEYS has come and neither side
has sent anything for 300 ms, they are the server's first encrypted packet (EXT_INFO, or
whatever it sends unasked). Their last bit, a MAC
bit, is flipped; from then on the server's bytes are dropped and the proxy sends the client
random bytes up to one byte short of 256 KiB from that packet's start, waits half a second,
then ends: it sends the last byte (fill) or closes its side after 20000 bytes (close). The
client's bytes pass on to the server (so that it sees the client's DISCONNECT), and the proxy
appends to RECORD one line per connection:
  sent=N         bytes sent to the client from the flipped packet's start at the end
  data_ms=N      the client's first bytes after the flipped packet went out, in milliseconds
                 from the end (negative: before it), or "none"
  closed_ms=N    the client's close, likewise (the proxy waits up to 5 s after the end)

terrapin with RECORD: the proxy appends "connection" to RECORD for every connection it accepts.

cut: the first connection passes unchanged up to the server's NEWKEYS, which reaches the
client; then the proxy closes both sides of it. Every later connection is accepted and held
silent: no byte to the client, none to the server, until the client closes. With RECORD, as
terrapin: "connection" for every connection accepted.

pause: the bytes pass unchanged until SIGUSR1, which holds the client's bytes (of every
connection) until SIGUSR2: none is passed on, and none read beyond the one read in progress,
so that a client sending more soon blocks in its send (the proxy's receive buffer toward the
client is small). The proxy prints "PAUSED" when it holds, "STALLED" once the client's bytes
waiting for it have stopped growing for 300 ms (a client blocked in its send), and "RELEASED"
when it lets them go.

none with RECORD: the bytes pass unchanged, and the proxy appends to RECORD one line per
connection with what the client sent after the server's key-exchange reply (message 31, or 33
of the group exchange) was on its way: each packet's message type, "encrypted" for the bytes
after the client's NEWKEYS, then "closed", e.g. "1 closed" for a DISCONNECT and the close."""

import fcntl
import os
import select
import signal
import socket
import struct
import sys
import termios
import threading
import time

POSITIONS = {"kexinit": 20, "reply": 31, "newkeys": 21, "terrapin": 21, "none": None, "macbit": None, "cut": None,
             "pause": None}
DISCARD_LENGTH = 256 * 1024
IDLE_SECONDS = 60
# The longest wait for the server's first encrypted packet once the client's NEWKEYS is in.
FIRST_ENCRYPTED_SECONDS = 10


def plain_packet(payload):
    # Block size 8 without a cipher; at least 4 bytes of padding.
    padding = 8 - (5 + len(payload)) % 8
    if padding < 4:
        padding += 8
    return struct.pack(">IB", 1 + len(payload) + padding, padding) + payload + bytes(padding)


def injected(message):
    if message == "debug":
        # always_display false, message "", language tag "".
        return plain_packet(bytes([4, 0]) + struct.pack(">I", 0) + struct.pack(">I", 0))
    return plain_packet(bytes([2]) + struct.pack(">I", 1) + b"x")


class Reader:
    def __init__(self, sock):
        self.sock = sock
        self.buffer = b""

    def exactly(self, count):
        while len(self.buffer) < count:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise EOFError
            self.buffer += chunk
        data, self.buffer = self.buffer[:count], self.buffer[count:]
        return data

    def line(self):
        while b"\n" not in self.buffer:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise EOFError
            self.buffer += chunk
        index = self.buffer.index(b"\n") + 1
        data, self.buffer = self.buffer[:index], self.buffer[index:]
        return data


class Watch:
    """What the client does once the flipped packet is on its way (macbit only): the client's
    bytes wait for `release`; the first read after `armed` is set, and the close, are noted."""

    def __init__(self):
        self.release = threading.Event()
        self.armed = threading.Event()
        self.data = None  # monotonic times
        self.closed_at = None
        self.closed = threading.Event()
        self.client_newkeys = threading.Event()
        self.last_client = time.monotonic()

    def note(self, what):
        now = time.monotonic()
        self.last_client = now
        if what == "closed":
            if self.closed_at is None:
                self.closed_at = now
            self.closed.set()
        elif self.armed.is_set() and self.data is None:
            self.data = now


def pass_on(data, target, watch):
    """The client's bytes to the server in macbit mode, once they are no longer held."""
    watch.note("data" if data else "closed")
    if not watch.release.wait(IDLE_SECONDS):
        raise OSError("the client's bytes were held too long")
    if data:
        target.sendall(data)


def client_to_server(client, server, watch):
    """macbit: the client's identification and plain packets up to its NEWKEYS, which
    `client_newkeys` reports, then the rest unparsed."""
    reader = Reader(client)
    try:
        while True:
            line = reader.line()
            pass_on(line, server, watch)
            if line.startswith(b"SSH-"):
                break
        while True:
            header = reader.exactly(5)
            body = reader.exactly(struct.unpack(">I", header[:4])[0] - 1)
            newkeys = bool(body) and body[0] == 21
            if newkeys:
                # Seen is enough: the bytes themselves may be held.
                watch.last_client = time.monotonic()
                watch.client_newkeys.set()
            pass_on(header + body, server, watch)
            if newkeys:
                break
        if reader.buffer:
            pass_on(reader.buffer, server, watch)
    except (EOFError, OSError, struct.error):
        watch.client_newkeys.set()
        watch.note("closed")
    pump(client, server, watch)


def record_after_reply(client, server, replied, record):
    """none with RECORD: the client's packets to the server, noting what follows the reply."""
    reader = Reader(client)
    seen = []
    try:
        while True:
            line = reader.line()
            server.sendall(line)
            if line.startswith(b"SSH-"):
                break
        while True:
            header = reader.exactly(5)
            body = reader.exactly(struct.unpack(">I", header[:4])[0] - 1)
            # Asked before the packet goes on: once it has, the server's answer to it (its
            # reply) may be seen by the other thread before this one looks.
            after_reply = replied.is_set()
            server.sendall(header + body)
            if after_reply:
                seen.append(str(body[0]) if body else "empty")
            if body and body[0] == 21:
                break
        data = reader.buffer
        while True:
            if data:
                seen.append("encrypted")
                server.sendall(data)
            data = client.recv(65536)
            if not data:
                break
    except (EOFError, OSError, struct.error):
        pass
    seen.append("closed")
    with open(record, "a") as out:
        out.write(" ".join(seen) + "\n")
    shut_down(server)


def shut_down(*socks):
    """Both directions of each socket, which may be shut or gone already."""
    for sock in socks:
        try:
            sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass


def pump(source, target, watch=None):
    try:
        while True:
            data = source.recv(65536)
            if watch is not None:
                pass_on(data, target, watch)
            elif data:
                target.sendall(data)
            if not data:
                break
    except OSError:
        if watch is not None:
            watch.note("closed")
    finally:
        shut_down(source, target)


def first_encrypted(server, reader, watch):
    """From just after the server's NEWKEYS, with the client's bytes held: what the server
    sends before 300 ms of quiet on both sides once the client's NEWKEYS has come."""
    packet = reader.buffer
    reader.buffer = b""
    watch.client_newkeys.wait(10.0)
    last_server = time.monotonic()
    give_up = last_server + FIRST_ENCRYPTED_SECONDS
    while time.monotonic() - max(last_server, watch.last_client) < 0.3 and time.monotonic() < give_up:
        if select.select([server], [], [], 0.05)[0]:
            chunk = server.recv(65536)
            if not chunk:
                break
            packet += chunk
            last_server = time.monotonic()
    return packet


def flip_mac_bit(server, client, reader, ending, watch, record):
    """The macbit position, from just after the server's NEWKEYS."""
    packet = first_encrypted(server, reader, watch)
    if not packet:
        watch.release.set()
        return
    packet = packet[:-1] + bytes([packet[-1] ^ 0x01])
    end = 20000 if ending == "close" else DISCARD_LENGTH - 1
    filler = os.urandom(DISCARD_LENGTH)
    sent = 0

    def send(data):
        # A client that answered at once may be gone: what it did is in the record.
        nonlocal sent
        try:
            client.sendall(data)
            sent += len(data)
        except OSError:
            pass

    watch.armed.set()
    watch.release.set()
    send(packet + filler[:end - len(packet)])
    time.sleep(0.5)
    ended = time.monotonic()
    if ending == "close":
        try:
            client.shutdown(socket.SHUT_WR)
        except OSError:
            pass
    else:
        send(filler[:1])
    watch.closed.wait(5.0)

    def since_end(moment):
        return "none" if moment is None else str(int((moment - ended) * 1000))

    with open(record, "a") as out:
        out.write("sent=%d data_ms=%s closed_ms=%s\n" % (sent, since_end(watch.data), since_end(watch.closed_at)))
    # Drain and drop what the server still sends until it closes.
    try:
        while server.recv(65536):
            pass
    except OSError:
        pass


def hold_silent(client):
    """cut: a later connection, accepted and answered with nothing until the client closes."""
    try:
        while client.recv(65536):
            pass
    except OSError:
        pass
    client.close()


def server_to_client(server, client, before_type, message, watch=None, record=None, terrapin=False, replied=None,
                     cut=False):
    reader = Reader(server)
    try:
        # The identification line (and any lines before it) pass as they are.
        while True:
            line = reader.line()
            client.sendall(line)
            if line.startswith(b"SSH-"):
                break
        pending = True
        while True:
            header = reader.exactly(5)
            length = struct.unpack(">I", header[:4])[0]
            body = reader.exactly(length - 1)
            message_type = body[0] if body else -1
            if pending and before_type is not None and message_type == before_type:
                client.sendall(injected(message))
                pending = False
            if replied is not None and message_type in (31, 33):
                # Before it goes on: the client's answer must find it set.
                replied.set()
            if message_type == 21 and watch is not None:
                # Hold the client's bytes from here: the server then sends nothing but what
                # it sends unasked after its NEWKEYS.
                watch.release.clear()
            client.sendall(header + body)
            if message_type == 21:  # NEWKEYS: what follows is encrypted
                break
        if cut:
            shut_down(server, client)
            return
        if terrapin:
            first_encrypted(server, reader, watch)  # deleted
            watch.release.set()
        elif watch is not None:
            flip_mac_bit(server, client, reader, message, watch, record)
            return
        if reader.buffer:
            client.sendall(reader.buffer)
    except (EOFError, OSError, struct.error):
        if watch is not None:
            watch.release.set()
    pump(server, client)


class Hold:
    """pause: whether the client's bytes are held, and the client sockets of the connections."""

    def __init__(self):
        self.lock = threading.Condition()
        self.held = False
        self.clients = []
        self.output = threading.Lock()

    def say(self, line):
        with self.output:
            print(line, flush=True)

    def start(self):
        with self.lock:
            self.held = True
        self.say("PAUSED")
        threading.Thread(target=self.watch, daemon=True).start()

    def stop(self):
        with self.lock:
            self.held = False
            self.lock.notify_all()
        self.say("RELEASED")

    def wait_while_held(self):
        with self.lock:
            while self.held:
                self.lock.wait()

    def waiting(self):
        """The client bytes queued toward the proxy, over every connection."""
        total = 0
        with self.lock:
            clients = list(self.clients)
        for client in clients:
            try:
                total += struct.unpack("i", fcntl.ioctl(client.fileno(), termios.FIONREAD, b"\0\0\0\0"))[0]
            except OSError:
                pass
        return total

    def watch(self):
        """Prints STALLED once the waiting bytes are there and have not grown for 300 ms."""
        last, since = -1, time.monotonic()
        while True:
            with self.lock:
                if not self.held:
                    return
            now = self.waiting()
            if now != last:
                last, since = now, time.monotonic()
            elif now > 0 and time.monotonic() - since >= 0.3:
                self.say("STALLED")
                return
            time.sleep(0.05)


HOLD = Hold()


def held_pump(client, server):
    """pause: the client's bytes to the server, each read held while the pause lasts."""
    with HOLD.lock:
        HOLD.clients.append(client)
    try:
        while True:
            data = client.recv(4096)
            HOLD.wait_while_held()
            if not data:
                break
            server.sendall(data)
    except OSError:
        pass
    finally:
        with HOLD.lock:
            HOLD.clients.remove(client)
        shut_down(client, server)


def serve(client, server_port, before_type, message, macbit, record, terrapin, cut, pause=False):
    client.settimeout(IDLE_SECONDS)
    try:
        server = socket.create_connection(("127.0.0.1", server_port), timeout=10)
        server.settimeout(IDLE_SECONDS)
    except OSError:
        client.close()
        return
    watch = Watch() if macbit or terrapin else None
    replied = None
    if pause:
        up = threading.Thread(target=held_pump, args=(client, server), daemon=True)
    elif watch is not None:
        watch.release.set()
        up = threading.Thread(target=client_to_server, args=(client, server, watch), daemon=True)
    elif record is not None and not cut:
        replied = threading.Event()
        up = threading.Thread(target=record_after_reply, args=(client, server, replied, record), daemon=True)
    else:
        up = threading.Thread(target=pump, args=(client, server), daemon=True)
    up.start()
    server_to_client(server, client, before_type, message, watch, record, terrapin, replied, cut)
    if macbit:
        shut_down(server, client)
    up.join()
    server.close()
    client.close()


def main():
    server_port = int(sys.argv[1])
    before_type = POSITIONS[sys.argv[2]]
    macbit = sys.argv[2] == "macbit"
    terrapin = sys.argv[2] == "terrapin"
    cut = sys.argv[2] == "cut"
    message = sys.argv[3]
    record = sys.argv[4] if len(sys.argv) > 4 else None
    pause = sys.argv[2] == "pause"
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    if pause:
        # Inherited by the accepted sockets: little of the client's bytes waits here.
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        signal.signal(signal.SIGUSR1, lambda *_: HOLD.start())
        signal.signal(signal.SIGUSR2, lambda *_: HOLD.stop())
    listener.bind(("127.0.0.1", 0))
    listener.listen(8)
    print(listener.getsockname()[1], flush=True)
    accepted = 0
    while True:
        client, _ = listener.accept()
        accepted += 1
        if (terrapin or cut) and record is not None:
            with open(record, "a") as out:
                out.write("connection\n")
        if cut and accepted > 1:
            client.settimeout(IDLE_SECONDS)
            threading.Thread(target=hold_silent, args=(client,), daemon=True).start()
            continue
        threading.Thread(target=serve,
                         args=(client, server_port, before_type, message, macbit, record, terrapin, cut, pause),
                         daemon=True).start()


if __name__ == "__main__":
    main()
