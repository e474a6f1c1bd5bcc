#!/usr/bin/python3
"""Answers one ClientHello with openssl s_server on loopback, for the key-share, key-schedule
and signature tests. Reads the hello (hex: the handshake message with its header) on standard
input, starts s_server with a fresh RSA certificate offering only GROUP, sends the hello as one
record, and prints two lines: the certificate (hex DER) and every byte the server sent (hex)
until its flight has arrived (TLS 1.3: the encrypted flight; TLS 1.2: up to ServerHelloDone).
The server and its folder are removed afterwards.

Usage: tls13_server_answer.py GROUP [VERSION]   (X25519, P-256, ffdhe2048, ...; -tls1_3 or -tls1_2)
"""
import shutil
import socket
import subprocess
import sys
import tempfile
import time


def run(*args):
    subprocess.run(args, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def connect(port, deadline):
    while True:
        try:
            return socket.create_connection(("127.0.0.1", port), timeout=2)
        except OSError:
            if time.time() > deadline:
                raise
            time.sleep(0.05)


def records_complete(data, encrypted_flight):
    """Whether data holds whole records (with an application_data one for a TLS 1.3 flight)."""
    pos, seen_encrypted = 0, False
    while len(data) - pos >= 5:
        length = int.from_bytes(data[pos + 3:pos + 5], "big")
        if len(data) - pos < 5 + length:
            return False
        seen_encrypted |= data[pos] == 23
        if data[pos] == 21:
            return True
        pos += 5 + length
    return pos == len(data) and pos > 0 and (seen_encrypted or not encrypted_flight)


def main():
    group = sys.argv[1]
    version = sys.argv[2] if len(sys.argv) > 2 else "-tls1_3"
    hello = bytes.fromhex(sys.stdin.read().strip())
    folder = tempfile.mkdtemp(prefix="halvik-tls13-")
    server = None
    try:
        key, cert = folder + "/key.pem", folder + "/cert.pem"
        run("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
            "-subj", "/CN=localhost", "-days", "2")
        der = subprocess.run(["openssl", "x509", "-in", cert, "-outform", "DER"], check=True,
                             capture_output=True).stdout
        port = free_port()
        server = subprocess.Popen(["openssl", "s_server", "-accept", "127.0.0.1:%d" % port, "-key", key,
                                   "-cert", cert, version, "-groups", group, "-naccept", "1", "-quiet"],
                                  stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.time() + 10
        conn = connect(port, deadline)
        conn.sendall(bytes([22, 3, 1]) + len(hello).to_bytes(2, "big") + hello)
        # The flight may come in several records: read until the server has been quiet for
        # half a second after whole records that include an encrypted one.
        conn.settimeout(0.5)
        data = b""
        while time.time() < deadline:
            try:
                chunk = conn.recv(65536)
            except socket.timeout:
                if records_complete(data, version == "-tls1_3"):
                    break
                continue
            if not chunk:
                break
            data += chunk
        conn.close()
        print(der.hex())
        print(data.hex())
    finally:
        if server is not None:
            server.kill()
            server.wait()
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
