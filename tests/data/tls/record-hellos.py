#!/usr/bin/python3
"""Records the ClientHello and ServerHello messages of independent TLS peers on loopback,
for the hello-extension tests: openssl s_client and gnutls-cli against a listener that keeps
their first handshake message, and openssl s_server and gnutls-serv answering a fixed
ClientHello (the one openssl sent). Writes hellos.vec beside this script: one section per
peer and message, "Message = hex" (the handshake message with its 4-byte header).

Run: tests/data/tls/record-hellos.py  (needs openssl and gnutls-bin)
"""
import os
import socket
import subprocess
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))


def read_handshake_message(conn):
    """The first handshake message from a TLS byte stream (records may split it)."""
    data = b""
    payload = b""
    while True:
        while len(data) < 5:
            chunk = conn.recv(65536)
            if not chunk:
                raise RuntimeError("stream ended")
            data += chunk
        length = int.from_bytes(data[3:5], "big")
        while len(data) < 5 + length:
            chunk = conn.recv(65536)
            if not chunk:
                raise RuntimeError("stream ended")
            data += chunk
        if data[0] == 22:
            payload += data[5:5 + length]
        data = data[5 + length:]
        if len(payload) >= 4 and len(payload) >= 4 + int.from_bytes(payload[1:4], "big"):
            return payload[:4 + int.from_bytes(payload[1:4], "big")]


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def record_client_hello(command):
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    port = listener.getsockname()[1]
    peer = subprocess.Popen([c.replace("PORT", str(port)) for c in command], stdin=subprocess.PIPE,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    conn, _ = listener.accept()
    message = read_handshake_message(conn)
    conn.close()
    listener.close()
    peer.kill()
    peer.wait()
    return message


def record_server_hello(command, client_hello):
    port = free_port()
    peer = subprocess.Popen([c.replace("PORT", str(port)) for c in command], stdin=subprocess.PIPE,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        for _ in range(100):
            try:
                conn = socket.create_connection(("127.0.0.1", port))
                break
            except OSError:
                time.sleep(0.1)
        record = b"\x16\x03\x01" + len(client_hello).to_bytes(2, "big") + client_hello
        conn.sendall(record)
        message = read_handshake_message(conn)
        conn.close()
        return message
    finally:
        peer.kill()
        peer.wait()


def main():
    sections = []
    openssl_hello = record_client_hello(["openssl", "s_client", "-connect", "127.0.0.1:PORT",
                                         "-servername", "db.example.com"])
    sections.append(("openssl s_client", "ClientHello", openssl_hello))
    sections.append(("gnutls-cli", "ClientHello",
                     record_client_hello(["gnutls-cli", "--insecure", "--port", "PORT", "--sni-hostname",
                                          "db.example.com", "127.0.0.1"])))
    with tempfile.TemporaryDirectory() as tmp:
        key, cert = os.path.join(tmp, "key.pem"), os.path.join(tmp, "cert.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                        "-nodes", "-keyout", key, "-out", cert, "-subj", "/CN=localhost", "-days", "1"],
                       check=True, capture_output=True)
        sections.append(("openssl s_server", "ServerHello",
                         record_server_hello(["openssl", "s_server", "-accept", "127.0.0.1:PORT", "-key", key,
                                              "-cert", cert, "-naccept", "1"], openssl_hello)))
        sections.append(("gnutls-serv", "ServerHello",
                         record_server_hello(["gnutls-serv", "--port", "PORT", "--x509keyfile", key,
                                              "--x509certfile", cert], openssl_hello)))
    with open(os.path.join(HERE, "hellos.vec"), "w") as out:
        out.write("# Made by record-hellos.py: hello messages of openssl and gnutls on loopback.\n\n")
        for peer, kind, message in sections:
            out.write(f"[{peer} {kind}]\nMessage = {message.hex()}\n\n")


if __name__ == "__main__":
    main()
