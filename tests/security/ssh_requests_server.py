#!/usr/bin/python3
"""A paramiko SSH server on 127.0.0.1 that starts, on one connection after another, what a
server (or a peer acting as one) may start toward a client, and records what the client
answers and what it sends.

Usage: ssh_requests_server.py HOST_KEY_FILE RECORD (HOST_KEY_FILE: an OpenSSH Ed25519 private
key). Prints the port it listens on, then serves connections one at a time until it is
stopped. "none" authentication succeeds. Each connection appends lines to RECORD:
  ident crlf|lf                      how the client's identification line ends
  (the client opens a session channel; the server goes on once it has it)
  tcpip-forward 7001 success|failure the answer to a global request (7001, then 7002)
  cancel 7001 success|failure        the answer to "cancel-tcpip-forward"
  session-open accepted|refused N    two "session" opens of the server's (N: the reason)
  pty-req|env|shell|exec|subsystem success|failure|none   requests on the client's channel
                                     (none: no answer within 2 s)
  channel open|closed                whether the client's channel is still open after them
  request NAME                       each channel request the client sends ("break" is
                                     answered with SUCCESS, every other one with FAILURE)
  data TEXT                          data the client sends; the first one makes the server
                                     send EOF on the channel
  exit-status N|none                 what the client reports after that EOF (within 2 s)
  ignores N same M                   at the end of the connection: the IGNORE messages the
                                     client sent after authentication, M of them carrying the
                                     bytes of the message just before
"""

import logging
import queue
import socket
import sys
import time

import paramiko
from paramiko.common import cMSG_CHANNEL_FAILURE, cMSG_CHANNEL_REQUEST, cMSG_CHANNEL_SUCCESS
from paramiko.common import MSG_CHANNEL_FAILURE, MSG_CHANNEL_SUCCESS, MSG_IGNORE
from paramiko.message import Message

from paramiko_peer import NoneAuthServer, serve_forever

RECORD = None
REPLIES = queue.Queue()
IGNORES = {"count": 0, "same": 0, "previous": None, "counting": False}


def note(line):
    with open(RECORD, "a") as out:
        out.write(line + "\n")


class Server(NoneAuthServer):
    def check_auth_none(self, username):
        IGNORES["counting"] = True
        return super().check_auth_none(username)

    def check_channel_request(self, kind, chanid):
        return paramiko.OPEN_SUCCEEDED if kind == "session" else paramiko.OPEN_FAILED_ADMINISTRATIVELY_PROHIBITED


def patch_paramiko():
    """Replies to the server's own channel requests go to REPLIES (paramiko would close the
    channel on a FAILURE); the client's requests are recorded; IGNOREs are counted."""
    table = paramiko.Transport._channel_handler_table
    table[MSG_CHANNEL_SUCCESS] = lambda channel, m: REPLIES.put("success")
    table[MSG_CHANNEL_FAILURE] = lambda channel, m: REPLIES.put("failure")
    handle = paramiko.Channel._handle_request

    def handle_request(channel, m):
        start = m.get_so_far()
        name = m.get_text()
        want_reply = m.get_boolean()
        if name in ("break", "keepalive@com") or name.startswith("keepalive@"):
            note("request " + name)
            if want_reply:
                reply = Message()
                reply.add_byte(cMSG_CHANNEL_SUCCESS if name == "break" else cMSG_CHANNEL_FAILURE)
                reply.add_int(channel.remote_chanid)
                channel.transport._send_user_message(reply)
            return
        m.rewind()
        m.get_bytes(len(start))
        handle(channel, m)

    table[98] = handle_request
    read_message = paramiko.packet.Packetizer.read_message

    def counting_read(packetizer):
        ptype, m = read_message(packetizer)
        if IGNORES["counting"]:
            body = m.asbytes()
            if ptype == MSG_IGNORE:
                IGNORES["count"] += 1
                text = Message(body).get_binary()
                if text == IGNORES["previous"]:
                    IGNORES["same"] += 1
            else:
                IGNORES["previous"] = bytes([ptype]) + body
        return ptype, m

    paramiko.packet.Packetizer.read_message = counting_read


def request(channel, name, fields):
    m = Message()
    m.add_byte(cMSG_CHANNEL_REQUEST)
    m.add_int(channel.remote_chanid)
    m.add_string(name)
    m.add_boolean(True)
    for field in fields:
        if isinstance(field, int):
            m.add_int(field)
        else:
            m.add_string(field)
    channel.transport._send_user_message(m)
    try:
        return REPLIES.get(timeout=2)
    except queue.Empty:
        return "none"


def global_request(transport, name, port):
    answer = transport.global_request(name, ("127.0.0.1", port), wait=True)
    return "success" if answer is not None else "failure"


def serve(connection, host_key):
    line = b""
    deadline = time.time() + 10
    while b"\n" not in line and time.time() < deadline:
        line = connection.recv(256, socket.MSG_PEEK)
        if b"\n" not in line:
            time.sleep(0.01)
    note("ident " + ("crlf" if b"\r\n" in line else "lf"))
    IGNORES.update(count=0, same=0, previous=None, counting=False)
    while not REPLIES.empty():
        REPLIES.get()
    transport = paramiko.Transport(connection)
    transport.add_server_key(host_key)
    transport.start_server(server=Server())
    channel = transport.accept(10)
    if channel is None:
        note("no channel")
        transport.close()
        return
    for port in (7001, 7002):
        note("tcpip-forward %d %s" % (port, global_request(transport, "tcpip-forward", port)))
    note("cancel 7001 " + global_request(transport, "cancel-tcpip-forward", 7001))
    for _ in range(2):
        try:
            opened = transport.open_channel("session", timeout=5)
            note("session-open accepted")
            opened.close()
        except paramiko.ChannelException as e:
            note("session-open refused %d" % e.code)
        except paramiko.SSHException:
            note("session-open none")
    requests = [("pty-req", [b"xterm", 100, 40, 800, 600, b""]), ("env", [b"LANG", b"C"]), ("shell", []),
                ("exec", [b"echo hi"]), ("subsystem", [b"sftp"])]
    for name, fields in requests:
        note(name + " " + request(channel, name, fields))
        time.sleep(0.1)
        if channel.closed:
            break
    note("channel " + ("closed" if channel.closed else "open"))
    if not channel.closed:
        data = channel.recv(1024)
        note("data " + data.decode(errors="replace"))
        channel.shutdown_write()  # EOF
        deadline = time.time() + 2
        while channel.exit_status == -1 and time.time() < deadline and transport.is_active():
            time.sleep(0.02)
        note("exit-status " + ("none" if channel.exit_status == -1 else str(channel.exit_status)))
    while transport.is_active():
        time.sleep(0.02)
    note("ignores %d same %d" % (IGNORES["count"], IGNORES["same"]))


def main():
    global RECORD
    host_key = paramiko.Ed25519Key(filename=sys.argv[1])
    RECORD = sys.argv[2]
    patch_paramiko()
    logging.getLogger("paramiko").setLevel(logging.CRITICAL)  # the refused opens are expected
    serve_forever(serve, host_key, on_error=lambda e: note("error " + repr(e)), backlog=4)


if __name__ == "__main__":
    main()
