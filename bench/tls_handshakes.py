#!/usr/bin/python3
"""Sequential full handshakes per second of tools/sctls beside `openssl s_time -new`, against
one `openssl s_server -www` on loopback (X25519, the suite pinned), taking turns run by run
(the order flips each run) and printing the medians and the ratio to s_time. Each run of ours
is 400 handshakes; s_time runs for one second of its CPU time; both rates are wall-clock.

    tls_handshakes.py LEAF VERSION RUNS SERVER_CPUS CLIENT_CPUS SCTLS [SCTLS ...]

LEAF rsa (RSA-2048) or ec (ECDSA P-256); VERSION tls1_2 or tls1_3; SERVER_CPUS and CLIENT_CPUS
are taskset lists ("-": not pinned). Several SCTLS builds (before and after a change) take
turns with s_time in the same run. The certificates are made in a temporary folder.
"""
import os
import re
import socket
import statistics
import subprocess
import sys
import tempfile
import time


def pinned(cpus, argv):
    return (["taskset", "-c", cpus] if cpus != "-" else []) + argv


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def main():
    leaf, version, runs, server_cpus, client_cpus = sys.argv[1:6]
    tools = sys.argv[6:]
    runs = int(runs)
    tls13 = version == "tls1_3"
    if tls13:
        pin, ours = ["-ciphersuites", "TLS_AES_128_GCM_SHA256"], "TLS_AES_128_GCM_SHA256"
    elif leaf == "rsa":
        pin, ours = ["-cipher", "ECDHE-RSA-AES128-GCM-SHA256"], "TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256"
    else:
        pin, ours = ["-cipher", "ECDHE-ECDSA-AES128-GCM-SHA256"], "TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256"
    with tempfile.TemporaryDirectory() as folder:
        key = ["-newkey", "rsa:2048"] if leaf == "rsa" else ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256"]
        subprocess.run(["openssl", "req", "-x509", *key, "-nodes", "-keyout", f"{folder}/leaf.key", "-out",
                        f"{folder}/leaf.pem", "-subj", "/CN=localhost", "-days", "2", "-addext",
                        "subjectAltName=DNS:localhost"], check=True, capture_output=True)
        port = free_port()
        stdin_read, stdin_write = os.pipe()  # s_server ends when its standard input does
        server = subprocess.Popen(pinned(server_cpus, ["openssl", "s_server", "-accept", f"127.0.0.1:{port}",
                                                       "-cert", f"{folder}/leaf.pem", "-key", f"{folder}/leaf.key",
                                                       "-www", "-quiet", f"-{version}", *pin, "-groups", "X25519"]),
                                  stdin=stdin_read, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            for _ in range(100):
                try:
                    socket.create_connection(("127.0.0.1", port)).close()
                    break
                except OSError:
                    time.sleep(0.1)

            def ours_rate(tool):
                out = subprocess.run(pinned(client_cpus, [tool, "--trust", f"--{version}", "--suite", ours,
                                                          "--servername", "localhost", "127.0.0.1", str(port),
                                                          "handshakes", "400"]), capture_output=True, text=True)
                found = re.search(r", ([0-9.]+)/s", out.stderr)
                return float(found.group(1)) if found else 0.0

            def s_time_rate():
                start = time.monotonic()
                out = subprocess.run(pinned(client_cpus, ["openssl", "s_time", "-connect", f"127.0.0.1:{port}",
                                                          "-new", "-time", "1"]), capture_output=True, text=True)
                found = re.search(r"^(\d+) connections in [0-9.]+s", out.stdout, re.M)
                return int(found.group(1)) / (time.monotonic() - start) if found else 0.0

            names = tools + ["s_time"]
            rates = {name: [] for name in names}
            for run in range(runs):
                for name in names if run % 2 == 0 else reversed(names):
                    rates[name].append(s_time_rate() if name == "s_time" else ours_rate(name))
        finally:
            server.kill()
            server.wait()
            os.close(stdin_read)
            os.close(stdin_write)
    theirs = statistics.median(rates["s_time"])
    for name in names:
        median = statistics.median(rates[name])
        ratio = f", {median / theirs:.2f}x of s_time" if name != "s_time" and theirs > 0 else ""
        print(f"{name}: median {median:.0f}/s{ratio}; runs {[round(r) for r in rates[name]]}")


if __name__ == "__main__":
    main()
