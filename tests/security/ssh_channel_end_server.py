#!/usr/bin/python3
"""A paramiko SSH server on 127.0.0.1 that ends channels as a test orders, and reports on its
standard output what the client sends for them: whether our CLOSE comes, and whether anything
of a channel follows it.

Usage: ssh_channel_end_server.py HOST_KEY_FILE ACTION TRIGGER
  HOST_KEY_FILE: an OpenSSH Ed25519 private key; "none" authentication succeeds.
  "direct-tcpip" channels echo: what the client sends up to its EOF goes back, then the
  server's EOF and CLOSE, as sshd does for an echo server that closes after the client's EOF.
  "session" channels stay open until ACTION ends them:
    ACTION   close    the server's EOF and CLOSE
             request  a channel request "keepalive@openssh.com" with want-reply (what sshd sends
                      with ClientAliveInterval), then EOF and CLOSE
    TRIGGER  signal   on SIGUSR1, for every session channel still open
             close    when the client's CLOSE of the channel comes, before the answer to it: on
                      the wire the same as the two crossing
  The server's window is 1 GiB, so that a client sending on a session channel never waits for
  it: a send that stops is held by the link (see ssh_inject_proxy.py pause).

Prints its port, then serves one connection at a time until it is stopped, printing a line
for each of these events:
  act N              ACTION went out on the server's channel N
  close N            the client's CLOSE of channel N
  reply N            a SUCCESS or FAILURE for channel N after ACTION on it
  request N NAME     a channel request for channel N after ACTION on it
  disconnect R       the client's DISCONNECT with reason R
  end OPENED CLOSED  the connection ended: channels the client opened, and of them those
                     whose CLOSE came
"""

import logging
import signal
import sys
import threading

import paramiko
from paramiko.common import cMSG_CHANNEL_REQUEST, MSG_CHANNEL_CLOSE
from paramiko.message import Message

from paramiko_peer import NoneAuthServer, serve_forever

ACTION = None
TRIGGER = None
WINDOW = 1 << 30
OUTPUT_LOCK = threading.Lock()
STATE_LOCK = threading.Lock()
STATE = {"opened": 0, "closed": set(), "acted": set(), "sessions": [], "held": []}
SIGNALLED = threading.Event()


def say(line):
    with OUTPUT_LOCK:
        print(line, flush=True)


class Server(NoneAuthServer):
    def check_channel_request(self, kind, chanid):
        if kind != "session":
            return paramiko.OPEN_FAILED_ADMINISTRATIVELY_PROHIBITED
        with STATE_LOCK:
            STATE["opened"] += 1
            STATE["sessions"].append(chanid)
        return paramiko.OPEN_SUCCEEDED

    def check_channel_direct_tcpip_request(self, chanid, origin, destination):
        with STATE_LOCK:
            STATE["opened"] += 1
        return paramiko.OPEN_SUCCEEDED


def send_request(channel):
    m = Message()
    m.add_byte(cMSG_CHANNEL_REQUEST)
    m.add_int(channel.remote_chanid)
    m.add_string("keepalive@openssh.com")
    m.add_boolean(True)
    channel.transport._send_user_message(m)


def act_before_close(channel):
    """What goes before the server's EOF and CLOSE of a session channel; True the first time."""
    with STATE_LOCK:
        if channel.get_id() in STATE["acted"]:
            return False
        STATE["acted"].add(channel.get_id())
    if ACTION == "request":
        send_request(channel)
    return True


def patch_paramiko():
    """The client's CLOSE is counted (and answered after ACTION when TRIGGER is close); every
    channel message of the client is looked at before paramiko dispatches it, also one for a
    channel it has forgotten."""
    table = paramiko.Transport._channel_handler_table
    handle_close = table[MSG_CHANNEL_CLOSE]

    def on_close(channel, m):
        acted = False
        with STATE_LOCK:
            session = channel.get_id() in STATE["sessions"]
        if TRIGGER == "close" and session:
            acted = act_before_close(channel)
        handle_close(channel, m)  # the server's EOF and CLOSE, unless sent already
        if acted:
            say("act %d" % channel.get_id())

    table[MSG_CHANNEL_CLOSE] = on_close
    read_message = paramiko.packet.Packetizer.read_message

    def watching_read(packetizer):
        ptype, m = read_message(packetizer)
        body = Message(m.asbytes())
        if ptype == 1:
            say("disconnect %d" % body.get_int())
        elif 93 <= ptype <= 100:
            chanid = body.get_int()
            with STATE_LOCK:
                acted = chanid in STATE["acted"]
                if ptype == 97:
                    STATE["closed"].add(chanid)
            if ptype == 97:
                say("close %d" % chanid)
            elif acted and ptype in (99, 100):
                say("reply %d" % chanid)
            elif acted and ptype == 98:
                say("request %d %s" % (chanid, body.get_text()))
        return ptype, m

    paramiko.packet.Packetizer.read_message = watching_read


def echo(channel):
    """A direct-tcpip channel: everything up to the client's EOF back, then EOF and CLOSE."""
    received = []
    try:
        while True:
            data = channel.recv(65536)
            if not data:
                break
            received.append(data)
        channel.sendall(b"".join(received))
    except (EOFError, OSError, paramiko.SSHException):
        pass
    channel.close()


def accept_channels(transport):
    """Until the connection ends: an echo for every direct-tcpip channel."""
    while transport.is_active():
        channel = transport.accept(0.2)
        if channel is None:
            continue
        with STATE_LOCK:
            session = channel.get_id() in STATE["sessions"]
            if session:
                # Held: paramiko closes a channel it collects.
                STATE["held"].append(channel)
        if not session:
            threading.Thread(target=echo, args=(channel,), daemon=True).start()


def act_on_signal(transport):
    """TRIGGER signal: ACTION on every session channel still open, once per SIGUSR1."""
    while transport.is_active():
        if not SIGNALLED.wait(0.2):
            continue
        SIGNALLED.clear()
        with STATE_LOCK:
            sessions = list(STATE["sessions"])
        for chanid in sessions:
            channel = transport._channels.get(chanid)
            if channel is None or channel.closed:
                continue
            if act_before_close(channel):
                channel.close()
                say("act %d" % chanid)


def serve(connection, host_key):
    with STATE_LOCK:
        STATE.update(opened=0, closed=set(), acted=set(), sessions=[], held=[])
    transport = paramiko.Transport(connection, default_window_size=WINDOW)
    transport.add_server_key(host_key)
    transport.start_server(server=Server())
    threading.Thread(target=act_on_signal, args=(transport,), daemon=True).start()
    accept_channels(transport)
    with STATE_LOCK:
        say("end %d %d" % (STATE["opened"], len(STATE["closed"])))


def main():
    global ACTION, TRIGGER
    host_key = paramiko.Ed25519Key(filename=sys.argv[1])
    ACTION = sys.argv[2]
    TRIGGER = sys.argv[3]
    patch_paramiko()
    logging.getLogger("paramiko").setLevel(logging.CRITICAL)
    signal.signal(signal.SIGUSR1, lambda *_: SIGNALLED.set())
    serve_forever(serve, host_key, on_error=lambda e: say("error " + repr(e)), backlog=4)


if __name__ == "__main__":
    main()
