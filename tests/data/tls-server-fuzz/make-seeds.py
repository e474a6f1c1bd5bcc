#!/usr/bin/python3
# Seeds for tls_server_flight_fuzz: the first handshake record of openssl s_client for
# TLS 1.3, TLS 1.2 and TLS 1.0, caught on a loopback port, in the target's input form (a
# flag byte, then per record a two-byte length and the record's body). Run from this folder.
import socket
import subprocess

CASES = {
    "hello-tls13": ("-tls1_3", 0),
    "hello-tls12-rsa": ("-tls1_2", 1),
    "hello-tls12-clientauth": ("-tls1_2", 3),
    "hello-tls10": ("-tls1 -cipher DEFAULT:@SECLEVEL=0", 1),
}

for name, (args, flags) in CASES.items():
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    port = listener.getsockname()[1]
    client = subprocess.Popen("openssl s_client -connect 127.0.0.1:%d %s" % (port, args), shell=True,
                              stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    connection, _ = listener.accept()
    data = b""
    while len(data) < 5 or len(data) < 5 + int.from_bytes(data[3:5], "big"):
        chunk = connection.recv(65536)
        if not chunk:
            break
        data += chunk
    body = data[5:5 + int.from_bytes(data[3:5], "big")]
    connection.close()
    listener.close()
    client.kill()
    client.wait()
    with open(name, "wb") as out:
        out.write(bytes([flags]) + len(body).to_bytes(2, "big") + body)
