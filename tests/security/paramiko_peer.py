"""What the project's paramiko SSH test servers share: a server interface on which "none"
authentication succeeds, and the loop that listens on 127.0.0.1, prints the port (the test
reads it from the first line) and serves the connections until the server is stopped."""

import socket
import threading

import paramiko


class NoneAuthServer(paramiko.ServerInterface):
    """"none" authentication succeeds; opens are refused unless a subclass takes them."""

    def get_allowed_auths(self, username):
        return "none"

    def check_auth_none(self, username):
        return paramiko.AUTH_SUCCESSFUL


def serve_forever(serve, *args, threaded=False, on_error=None, backlog=8):
    """Calls serve(connection, *args) for each connection: each in a thread of its own when
    threaded, else one at a time, the socket closed after it and an exception it raises given
    to on_error (the next connection starts afresh)."""
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(backlog)
    print(listener.getsockname()[1], flush=True)
    while True:
        connection, _ = listener.accept()
        if threaded:
            threading.Thread(target=serve, args=(connection, *args), daemon=True).start()
            continue
        try:
            serve(connection, *args)
        except Exception as e:
            if on_error is not None:
                on_error(e)
        connection.close()
