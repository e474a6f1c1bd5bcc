#!/usr/bin/python3
"""TDS 5.0 test server over a sqlite3 database (one connection per session).

  tds5server.py --port PORT [--host 127.0.0.1|::1] --user USER --password PASSWORD
                [--auth plain|negotiate] [--trace FILE] [--database NAME]
                [--script FILE] [--packet-size N] [--rowfmt 1|2|auto]
                [--key PRIVATE.pem] [--key-form pkcs1|spki|der|pkcs1-der] [--public-key FILE]
                [--declared-lengths auto|max|real] [--encrypt-kind 14|30] [--plugin FILE.py ...] [--exit-with-parent]
                [--lock-wait SECONDS] [--bench-rows N] [--strict-conversions|--lenient-conversions] [--grant full|ase150]
                [--no-grant unsigned,datetime,long,wide] [--no-transaction-bit]

Prints "listening on HOST:PORT" once ready (--port 0 picks a free port) and stops on SIGTERM.
Without --auth, a client that asks for the encrypted-password exchange gets it and any
other logs in with the password in its login record.
"""

import argparse
import os
import signal
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from tds5 import catalog as CAT      # noqa: E402
from tds5 import codec as C          # noqa: E402
from tds5 import grants as G         # noqa: E402
from tds5 import login as L          # noqa: E402
from tds5 import rsa                 # noqa: E402
from tds5.bench import BenchTable, DECLARATION as BENCH_DECLARATION  # noqa: E402
from tds5.server import Server       # noqa: E402
from tds5.sqlexec import Database, Session  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))


def parse_args(argv):
    p = argparse.ArgumentParser(description="TDS 5.0 test server")
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--user", required=True)
    p.add_argument("--password", required=True)
    p.add_argument("--auth", choices=("plain", "negotiate", "auto"), default="auto")
    p.add_argument("--trace")
    p.add_argument("--database", default="halvik")
    p.add_argument("--script")
    p.add_argument("--packet-size", type=int, default=0)
    p.add_argument("--rowfmt", choices=("1", "2", "auto"), default="auto")
    p.add_argument("--key", default=os.path.join(HERE, "keys", "rsa2048.key.pem"))
    p.add_argument("--key-form", choices=("pkcs1", "spki", "der", "pkcs1-der"),
                   help="public key form sent: PKCS#1 PEM, SubjectPublicKeyInfo PEM, SubjectPublicKeyInfo DER "
                        "or PKCS#1 DER (default: spki, and pkcs1 to clients that ask as FreeTDS does)")
    p.add_argument("--declared-lengths", choices=("auto", "max", "real"), default="auto",
                   help="length declared for the key and nonce (auto: real to clients that ask as FreeTDS "
                        "does, 0x7FFFFFFF to others)")
    p.add_argument("--public-key", help="file whose bytes are sent as the public key")
    p.add_argument("--encrypt-kind", type=int, choices=(14, 30))
    p.add_argument("--plugin", action="append", default=[])
    p.add_argument("--bench-rows", type=int, default=0,
                   help="rows of the read-only benchmark table bench_rows (0: no such table)")
    p.add_argument("--lock-wait", type=float, default=10.0,
                   help="seconds a writer waits for another session's write transaction (then error 12205)")
    p.add_argument("--charset", choices=sorted(C.CHARSETS), default="utf8",
                   help="character set reported at login and used for 8-bit text")
    p.add_argument("--strict-conversions", dest="strict_conversions", action="store_true", default=True,
                   help="a character value given to a numeric column or parameter fails with error 257, as in "
                        "ASE (the default)")
    p.add_argument("--lenient-conversions", dest="strict_conversions", action="store_false",
                   help="character values convert implicitly to numbers (as sqlite does)")
    p.add_argument("--grant", choices=sorted(G.PROFILES), default="full",
                   help="request capabilities granted at login: full (all the client asks for) or "
                        "ase150 (as ASE 15.0: neither BIGDATETIME nor BIGTIME)")
    p.add_argument("--no-grant", default="",
                   help="comma-separated capabilities never granted on top of the profile: "
                        + ", ".join(G.OPTIONAL))
    p.add_argument("--no-transaction-bit", dest="transaction_bit", action="store_false", default=True,
                   help="leave status bit 0x0004 (a transaction is in progress) and the transaction state out "
                        "of every DONE, DONEPROC and DONEINPROC, as a server that does not report them")
    p.add_argument("--exit-with-parent", action="store_true",
                   help="stop when the process that started the server ends (tests use it)")
    return p.parse_args(argv)


def main(argv):
    args = parse_args(argv)
    C.set_charset(args.charset)
    try:
        withheld = G.withheld(args.grant, args.no_grant)
    except ValueError as e:
        sys.stderr.write("tds5server: --no-grant: %s\n" % e)
        return 2
    if args.packet_size and not 512 <= args.packet_size <= 65535:
        sys.stderr.write("tds5server: --packet-size must be 512..65535 (the packet header holds 16 bits)\n")
        return 2
    with open(args.key, "rb") as f:
        key = rsa.load_private_key(f.read())
    cred = L.Credentials(args.user, args.password, args.auth, key, args.key_form or "spki", args.encrypt_kind)
    cred.key_form_given = args.key_form is not None
    cred.declared_lengths = args.declared_lengths
    if args.public_key:
        with open(args.public_key, "rb") as f:
            cred.public_bytes = f.read()
    procedures = CAT.builtin_procedures()
    db = Database(CAT.TypeCatalog(), procedures, args.database, args.lock_wait)
    db.strict_conversions = args.strict_conversions
    setup = Session(db, "sa", {})

    class _Sink:
        def write(self, data):
            pass

        cancelled = False

        def poll_cancel(self):
            return False

    def run_setup(text):
        setup.run_language(text, [], [], _Sink())

    if args.bench_rows > 0:
        db.bench = BenchTable(args.bench_rows)
        run_setup(BENCH_DECLARATION)
        db.bench.populate(setup.conn)
    registry = CAT.Registry(procedures, run_setup)
    for plugin in args.plugin:
        CAT.load_plugin(plugin, registry)
    server = Server(args.host, args.port, cred, db, args.database, args.trace, args.script,
                    args.packet_size, args.rowfmt, withheld, args.transaction_bit)
    signal.signal(signal.SIGTERM, lambda *_: server.stop.set())
    signal.signal(signal.SIGINT, lambda *_: server.stop.set())
    host = args.host
    if args.exit_with_parent:
        server.watch_parent(os.getppid())
    print("listening on %s:%d" % (host, server.port), flush=True)
    try:
        server.serve_forever()
    finally:
        setup.close()
        db.remove()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
