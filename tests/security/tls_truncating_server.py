#!/usr/bin/python3
"""A TLS 1.2 server on loopback for the client's end-of-stream tests.

Usage: tls_truncating_server.py CERT KEY PORT MODE

Each connection gets one line of data; then, with MODE "truncate", the TCP connection is
closed without close_notify (a cut stream), with MODE "clean" close_notify goes first.
Connections whose handshake fails (a readiness probe) are dropped.
"""
import socket
import ssl
import sys
import time


def main():
    cert, key, port, mode = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.maximum_version = ssl.TLSVersion.TLSv1_2
    context.load_cert_chain(cert, key)
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", port))
    listener.listen(4)
    while True:
        raw, _ = listener.accept()
        raw.settimeout(10)
        try:
            tls = context.wrap_socket(raw, server_side=True)
        except (OSError, ssl.SSLError):
            raw.close()
            continue
        try:
            tls.sendall(b"buffered bytes\n")
            time.sleep(0.2)
            if mode == "clean":
                tls.settimeout(2)
                tls.unwrap()
        except (OSError, ssl.SSLError):
            pass
        # Without unwrap the socket closes without close_notify.
        tls.close()


if __name__ == "__main__":
    main()
