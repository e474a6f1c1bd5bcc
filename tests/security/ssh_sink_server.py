#!/usr/bin/python3
"""A paramiko SSH server on 127.0.0.1 that takes an upload: on each "session" channel it reads
everything the client sends until its EOF, then answers with one line "COUNT SHA256HEX\\n"
(the bytes it read and their SHA-256), sends its EOF and closes the channel.

Usage: ssh_sink_server.py HOST_KEY_FILE WINDOW (HOST_KEY_FILE: an OpenSSH Ed25519 private key;
WINDOW: the window every channel grants, in bytes). Prints the port it listens on, then serves
connections, each in a thread of its own, until it is stopped. "none" authentication succeeds.

paramiko grants a window back only once the reader has taken a tenth of it: with a window of
more than ten times the upload the server sends nothing at all while the upload runs (no
WINDOW_ADJUST), and answers only what the client asks (a keep-alive's global request gets
REQUEST_FAILURE)."""

import hashlib
import logging
import sys
import threading

import paramiko

from paramiko_peer import NoneAuthServer, serve_forever


class Server(NoneAuthServer):
    def check_channel_request(self, kind, chanid):
        return paramiko.OPEN_SUCCEEDED if kind == "session" else paramiko.OPEN_FAILED_ADMINISTRATIVELY_PROHIBITED

    def check_channel_exec_request(self, channel, command):
        return True


def sink(channel):
    digest = hashlib.sha256()
    count = 0
    while True:
        data = channel.recv(65536)
        if not data:
            break
        digest.update(data)
        count += len(data)
    channel.sendall(("%d %s\n" % (count, digest.hexdigest())).encode())
    channel.shutdown_write()
    channel.close()


def serve(connection, host_key, window):
    transport = paramiko.Transport(connection, default_window_size=window)
    transport.add_server_key(host_key)
    try:
        transport.start_server(server=Server())
        while transport.is_active():
            channel = transport.accept(1)
            if channel is not None:
                threading.Thread(target=sink, args=(channel,), daemon=True).start()
    except Exception:  # the client went away: the next connection starts afresh
        pass
    transport.close()


def main():
    host_key = paramiko.Ed25519Key(filename=sys.argv[1])
    window = int(sys.argv[2])
    logging.getLogger("paramiko").setLevel(logging.CRITICAL)
    serve_forever(serve, host_key, window, threaded=True)


if __name__ == "__main__":
    main()
