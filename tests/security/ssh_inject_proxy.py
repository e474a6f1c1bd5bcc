#!/usr/bin/python3
"""A man in the middle on 127.0.0.1 for the strict key-exchange tests: it passes a client's
connection on to an SSH server and, while the server's packets are still in plain text, slips
one SSH_MSG_IGNORE or SSH_MSG_DEBUG in before a chosen packet of the server's first exchange.

Usage: ssh_inject_proxy.py SERVER_PORT POSITION MESSAGE
  POSITION: kexinit (before the server's KEXINIT), reply (before its key-exchange reply,
            message 31), newkeys (before its NEWKEYS), none (pass everything unchanged)
  MESSAGE:  ignore or debug
Prints the port it listens on, then serves every connection in a thread of its own until it
is stopped. After the server's NEWKEYS the bytes pass unparsed."""

import socket
import struct
import sys
import threading

POSITIONS = {"kexinit": 20, "reply": 31, "newkeys": 21, "none": None}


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


def pump(source, target):
    try:
        while True:
            data = source.recv(65536)
            if not data:
                break
            target.sendall(data)
    except OSError:
        pass
    finally:
        for sock in (source, target):
            try:
                sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass


def server_to_client(server, client, before_type, message):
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
            client.sendall(header + body)
            if message_type == 21:  # NEWKEYS: what follows is encrypted
                break
        if reader.buffer:
            client.sendall(reader.buffer)
    except (EOFError, OSError, struct.error):
        pass
    pump(server, client)


def serve(client, server_port, before_type, message):
    try:
        server = socket.create_connection(("127.0.0.1", server_port), timeout=10)
        server.settimeout(None)
    except OSError:
        client.close()
        return
    up = threading.Thread(target=pump, args=(client, server), daemon=True)
    up.start()
    server_to_client(server, client, before_type, message)
    up.join()
    server.close()
    client.close()


def main():
    server_port = int(sys.argv[1])
    before_type = POSITIONS[sys.argv[2]]
    message = sys.argv[3]
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(8)
    print(listener.getsockname()[1], flush=True)
    while True:
        client, _ = listener.accept()
        threading.Thread(target=serve, args=(client, server_port, before_type, message), daemon=True).start()


if __name__ == "__main__":
    main()
