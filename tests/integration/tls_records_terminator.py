"""A TLS terminator in front of a plain TCP server that waits for a record's rest however slowly it
comes (stunnel gives up a connection whose records arrive in pieces slowly: "transfer() loop
executes not transferring any data"). A thread per connection, non-blocking: what arrives of a
record waits in OpenSSL until the rest comes.

    tls_records_terminator.py CERTIFICATE-CHAIN KEY PORT UPSTREAM-PORT
"""
import select, socket, ssl, sys, threading
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(sys.argv[1], sys.argv[2])
LIMIT = 1 << 20

def serve(conn):
    try:
        tls = context.wrap_socket(conn, server_side=True)
    except (OSError, ssl.SSLError):
        conn.close()  # the port probe, or a client that gave up
        return
    server = socket.create_connection(("127.0.0.1", int(sys.argv[4])))
    tls.setblocking(False)
    server.setblocking(False)
    up, down = bytearray(), bytearray()
    tls_open = server_open = True
    while (tls_open or up) and (server_open or down):
        readers = ([tls] if tls_open and len(up) < LIMIT else []) + ([server] if server_open and len(down) < LIMIT else [])
        writers = ([server] if up else []) + ([tls] if down else [])
        if not (tls in readers and tls.pending()):
            select.select(readers, writers, [], 1.0)
        try:
            while tls_open and len(up) < LIMIT:
                data = tls.recv(65536)
                tls_open = bool(data)
                up += data
        except (ssl.SSLWantReadError, ssl.SSLWantWriteError):
            pass
        except (OSError, ssl.SSLError):
            tls_open = False
        try:
            if server_open and len(down) < LIMIT:
                data = server.recv(65536)
                server_open = bool(data)
                down += data
        except BlockingIOError:
            pass
        except OSError:
            server_open = False
        try:
            if up:
                del up[:server.send(up)]
            if down:
                del down[:tls.send(down)]
        except (BlockingIOError, ssl.SSLWantReadError, ssl.SSLWantWriteError):
            pass
        except (OSError, ssl.SSLError):
            break
    for s in (tls, server):
        s.close()

listener = socket.socket()
listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
listener.bind(("127.0.0.1", int(sys.argv[3])))
listener.listen(4)
while True:
    conn, _ = listener.accept()
    threading.Thread(target=serve, args=(conn,), daemon=True).start()
