#!/usr/bin/python3
"""Load for bench/ssh-forward-speed.sh: CONNECTIONS connections at once to 127.0.0.1:PORT (a
forwarded port in front of tests/security/tcp_echo_server.py --sink-source) move MIB MiB in
all, an equal share each: up sends "U" and the bytes, shuts its write side and checks the
sink's count; down sends "D" and the count and reads until the source closes. Prints the
seconds from the first connect to the last end; exits 1 when a count is wrong.

Usage: forward_load.py PORT up|down MIB CONNECTIONS"""

import socket
import struct
import sys
import threading
import time

BLOCK = bytes(1 << 20)


def up(port, size, errors):
    with socket.create_connection(("127.0.0.1", port)) as connection:
        connection.sendall(b"U")
        view = memoryview(BLOCK)
        left = size
        while left > 0:
            step = min(left, len(BLOCK))
            connection.sendall(view[:step])
            left -= step
        connection.shutdown(socket.SHUT_WR)
        reply = b""
        while len(reply) < 8:
            chunk = connection.recv(8 - len(reply))
            if not chunk:
                break
            reply += chunk
        if len(reply) != 8 or struct.unpack(">Q", reply)[0] != size:
            errors.append("up: the sink counted %r of %d" % (reply, size))


def down(port, size, errors):
    with socket.create_connection(("127.0.0.1", port)) as connection:
        connection.sendall(b"D" + struct.pack(">Q", size))
        buffer = bytearray(len(BLOCK))
        total = 0
        while True:
            n = connection.recv_into(buffer)
            if n == 0:
                break
            total += n
        if total != size:
            errors.append("down: %d of %d bytes" % (total, size))


def main():
    port, way, mib, connections = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
    share = (mib << 20) // connections
    errors = []
    work = up if way == "up" else down
    threads = [threading.Thread(target=work, args=(port, share, errors)) for _ in range(connections)]
    start = time.monotonic()
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    elapsed = time.monotonic() - start
    if errors:
        print("\n".join(errors), file=sys.stderr)
        return 1
    print("%.4f" % elapsed)
    return 0


if __name__ == "__main__":
    sys.exit(main())
