"""The SQL session: ASE statements the server answers itself, the rest run on sqlite.

A session writes its answer tokens to an output object with write(bytes) and
poll_cancel() (see server.py); the caller frames them into packets.
"""

import datetime
import functools
import decimal
import itertools
import os
import re
import shutil
import sqlite3
import tempfile
import threading
import time
import uuid

from . import batch as B
from . import conversions as CV
from . import grants as G
from . import procs as P
from . import sqltext as Q
from . import systables as SYS
from . import tokens as K
from . import types as T
from .catalog import ProcArg, ProcResult
from .tempundo import TempUndo

SERVER_NAME = "HALVIK"
VERSION_TEXT = ("Adaptive Server Enterprise/16.0 SP03 PL02/EBF 00000 SMP/P/x86_64/Halvik test server/"
                "sqlite %s" % sqlite3.sqlite_version)
LOCK_WAIT_SECONDS = 10.0
MAX_NESTING = 16
MAX_WAITFOR_SECONDS = 60.0

_spids = itertools.count(11)
_spid_lock = threading.Lock()  # guards _spids


class SqlError(Exception):
    def __init__(self, number, text, severity=16, state=1):
        super().__init__(text)
        self.number = number
        self.text = text
        self.severity = severity
        self.state = state


class Cancelled(Exception):
    """The client sent an attention while the statement ran."""


_PLAIN_VERBS = ("select", "insert", "update", "delete", "with")


class _Prepared:
    """A prepared dynamic statement: its text, and what the server works out of it once instead
    of at each execution, as a server keeps the plan of a prepared statement."""

    def __init__(self, text):
        self.text = text
        self.markers = Q.count_markers(text)
        self._nodes = None
        self._syntax_error = None
        self.batch = None    # (variable names of the markers, statements) of the several-statement form
        self.plans = {}      # the statements as they run on sqlite, see Session._compiled
        # the variables the markers become: hv_param1, ... unless the text has variables of
        # those names (its own would answer for the markers)
        used = text.lower()
        self.marker_prefix = "hv_param"
        while "@" + self.marker_prefix in used:
            self.marker_prefix += "_"

    def marker_name(self, i):
        """The variable the i-th marker (from 0) becomes."""
        return "%s%d" % (self.marker_prefix, i + 1)

    def nodes(self):
        """The statements of the text; raises the text's syntax error (kept: it is the same at
        each execution)."""
        if self._nodes is None and self._syntax_error is None:
            try:
                self._nodes = B.parse(self.text)
            except B.BatchSyntaxError as e:
                self._syntax_error = e
        if self._syntax_error is not None:
            raise self._syntax_error
        return self._nodes


class _Compiled:
    """A write of a prepared statement as sqlite runs it, with the conversion checks of its
    values; valid while the schema stamp it was made under holds."""
    __slots__ = ("stamp", "stmt", "sql", "checks")

    def __init__(self, stamp, stmt, sql, checks):
        self.stamp = stamp
        self.stmt = stmt
        self.sql = sql
        self.checks = checks


class _SqliteValues(dict):
    """The variables of a frame as sqlite binds them: each converted when sqlite asks for it (a
    statement names a few of a batch's variables); a missing one fails as in a plain dict."""

    def __init__(self, bindings):
        super().__init__()
        self.bindings = bindings

    def __getitem__(self, name):
        return sqlite_value(self.bindings[name])


_COMPILED_VERBS = ("insert", "update", "delete")


class _Frame:
    """The variables of a batch or of one procedure call, and how the call ended."""

    def __init__(self, bindings, proc=None):
        self.bindings = bindings
        self.proc = proc
        self.return_status = None
        self.failed = False   # a statement ended with an error


# Dates and exact numbers are stored as text; these collations make comparisons, ORDER BY and
# indexes on such columns follow their values ('2024-01-01' = '2024-01-01 00:00:00.000000', '9.5' < '10').
# A datetime or time compares on its 1/300 s tick and a smalldatetime on its minute, a literal
# rounded as the stored value was ('.006' finds the '.007' it was stored as). Character values
# compare without their trailing blanks ('a' = 'a     '), in keys, joins, grouping and DISTINCT too.
COLLATIONS = {kind: " COLLATE HVDT" for kind in ("date", "bigdatetime", "bigtime")}
COLLATIONS.update({"datetime": " COLLATE HVDT300", "time": " COLLATE HVT300",
                   "smalldatetime": " COLLATE HVSDT"})
COLLATIONS.update({kind: " COLLATE HVNUM" for kind in ("numeric", "decimal", "money", "smallmoney",
                                                        "unsigned bigint")})
COLLATIONS.update({kind: " COLLATE RTRIM" for kind in ("char", "varchar", "unichar", "univarchar")})

# Values the server keeps in another form than they were written in, as (condition on NEW.col,
# stored form of col) of the triggers that put them in that form on INSERT and UPDATE: character
# values lose their trailing blanks (char values are padded again when they are sent, so LIKE sees
# no padding, as on the server); datetime, time and smalldatetime values are rounded to their
# precision.
STORED_FORMS = {kind: ("substr(NEW.{0}, -1) = ' '", "rtrim({0}, ' ')")
                for kind in ("char", "varchar", "unichar", "univarchar")}
STORED_FORMS.update({kind: ("hv_%s(NEW.{0}) IS NOT NULL" % kind, "coalesce(hv_%s({0}), {0})" % kind)
                     for kind in ("datetime", "smalldatetime", "time")})


def _compare(a, b):
    return (a > b) - (a < b)


def _compare_datetimes(a, b):
    try:
        return _compare(T.to_datetime(a), T.to_datetime(b))
    except T.TypeError_:
        return _compare(a, b)


# a sort or an index search compares the same stored texts again and again
@functools.lru_cache(maxsize=4096)
def _datetime_key(text):
    return T.datetime_ticks(T.to_datetime(text))


@functools.lru_cache(maxsize=4096)
def _time_key(text):
    return T.time_ticks(T.to_datetime(text))


@functools.lru_cache(maxsize=4096)
def _smalldatetime_key(text):
    return T.smalldatetime_minutes(T.to_datetime(text))


def _collation(key):
    def compare(a, b):
        try:
            return _compare(key(a), key(b))
        except T.TypeError_:
            return _compare(a, b)
    return compare


def _stored_form(rounder, time_of_day=False):
    """The stored form of a date or time value when it is not already on its tick or minute,
    else None (the trigger then leaves the value as written)."""
    def stored(value):
        try:
            dt = T.to_datetime(value)
            rounded = rounder(dt)
        except (T.TypeError_, OverflowError, ValueError):
            return None
        if rounded == dt:
            return None
        return sqlite_value(rounded.time() if time_of_day else rounded)
    return stored


def stored_form_triggers(table, columns, schema="main"):
    """The triggers that store the values of the given (column, kind) of a new table in the
    form the server keeps them (STORED_FORMS), one UPDATE of the row for all its columns when
    one of them needs it; they live in the table's schema."""
    if not columns:
        return []
    quoted = '"%s"' % table.replace('"', '""')
    tag = SYS.trigger_tag(table)
    cols, conditions, sets = [], [], []
    for column, kind in columns:
        col = '"%s"' % column.replace('"', '""')
        condition, form = STORED_FORMS[kind]
        cols.append(col)
        conditions.append(condition.format(col))
        sets.append("%s = %s" % (col, form.format(col)))
    when = " OR ".join(conditions)
    body = "BEGIN UPDATE %s SET %s WHERE rowid = NEW.rowid; END" % (quoted, ", ".join(sets))
    return ["CREATE TRIGGER %s.hv_fmins_%s AFTER INSERT ON %s WHEN %s %s" % (schema, tag, quoted, when, body),
            "CREATE TRIGGER %s.hv_fmupd_%s AFTER UPDATE OF %s ON %s WHEN %s %s"
            % (schema, tag, ", ".join(cols), quoted, when, body)]


def _compare_numbers(a, b):
    try:
        return _compare(decimal.Decimal(a.strip()), decimal.Decimal(b.strip()))
    except decimal.InvalidOperation:
        return _compare(a, b)


class _ExactSum:
    """sum() that keeps exact decimals (stored as text) exact; integers and floats as sqlite's."""

    def __init__(self):
        self.total = None

    def step(self, value):
        if value is None:
            return
        if isinstance(value, str):
            try:
                value = decimal.Decimal(value.strip())
            except decimal.InvalidOperation:
                value = 0.0
        elif isinstance(value, bytes):
            value = 0.0
        if self.total is None:
            self.total = value
        elif isinstance(self.total, decimal.Decimal) or isinstance(value, decimal.Decimal):
            if isinstance(self.total, float) or isinstance(value, float):
                self.total = float(self.total) + float(value)
            else:
                self.total = T.DECIMALS.add(decimal.Decimal(self.total), decimal.Decimal(value))
        else:
            self.total = self.total + value

    def finalize(self):
        if isinstance(self.total, decimal.Decimal):
            return str(self.total)
        if isinstance(self.total, int) and not -2 ** 63 <= self.total < 2 ** 63:
            return str(self.total)
        return self.total


class _ExactAvg(_ExactSum):
    def __init__(self):
        super().__init__()
        self.count = 0

    def step(self, value):
        if value is not None:
            self.count += 1
        super().step(value)

    def finalize(self):
        if self.total is None or not self.count:
            return None
        if isinstance(self.total, decimal.Decimal):
            return str(T.DECIMALS.divide(self.total, self.count))
        return self.total / self.count


def _shared_memory_dir():
    """Where the database file lives: memory-backed when the system has a /dev/shm with room
    (containers often mount a small one), else the temporary folder."""
    try:
        if os.access("/dev/shm", os.W_OK):
            st = os.statvfs("/dev/shm")
            if st.f_bavail * st.f_frsize >= 512 * 1024 * 1024:
                return "/dev/shm"
    except OSError:
        pass
    return None


def _remove_orphans(parent):
    """Removes the database folders of servers that were killed before they could (their
    process no longer exists)."""
    try:
        names = os.listdir(parent)
    except OSError:
        return
    for name in names:
        m = re.match(r"halvik-tds5-(\d+)-", name)
        if not m:
            continue
        try:
            os.kill(int(m.group(1)), 0)
        except ProcessLookupError:
            shutil.rmtree(os.path.join(parent, name), ignore_errors=True)
        except OSError:
            pass


class Database:
    """The server's databases, one sqlite file each, which all sessions share. A session opens
    its own connection to the file of the database it uses, with the other databases attached
    (its #temp tables are its own and go with it); the files are in write-ahead-log mode, so
    readers never wait for a writer and a writer waits only for another writer."""

    def __init__(self, catalog, procedures, default_db, lock_wait=LOCK_WAIT_SECONDS):
        self._databases_lock = threading.Lock()   # guards databases
        where = _shared_memory_dir()
        _remove_orphans(where or tempfile.gettempdir())
        self.dir = tempfile.mkdtemp(prefix="halvik-tds5-%d-" % os.getpid(), dir=where)
        self.lock_wait = lock_wait
        self.catalog = catalog
        self.procedures = procedures
        self.default_db = default_db
        self.databases = set()
        for name in ("master", "tempdb", "sybsystemprocs", default_db):
            self.add_database(name)
        self.bench = None    # the benchmark table (tds5.bench.BenchTable) when there is one
        self.strict_conversions = False   # character values to numeric columns fail (conversions.py)
        self._procs_lock = threading.Lock()   # guards _sql_procs
        self._sql_procs = {}                  # (database, name) in lower case -> procs.ProcDef
        self._dbts_lock = threading.Lock()    # guards _dbts
        self._dbts = {}                       # database (lower case) -> its timestamp counter

    def file_of(self, database):
        """The sqlite file of a database (its name without case, hex-encoded for the file system)."""
        return os.path.join(self.dir, "db-%s.sqlite" % database.lower().encode().hex())

    def add_database(self, name):
        """Creates the store of a new database; False when a database of that name exists."""
        with self._databases_lock:
            if name.lower() in {d.lower() for d in self.databases}:
                return False
            conn = sqlite3.connect(self.file_of(name), isolation_level=None, timeout=10)
            try:
                # a connection holds every database: its own file and the others attached
                if len(self.databases) > conn.getlimit(sqlite3.SQLITE_LIMIT_ATTACHED):
                    raise SqlError(1803, "CREATE DATABASE failed: the test server holds at most %d databases."
                                   % len(self.databases))
                conn.execute("PRAGMA journal_mode=WAL")
            finally:
                conn.close()
            self.databases.add(name)
        return True

    def database_names(self):
        """The databases' names, sorted (a copy: another session may create one meanwhile)."""
        with self._databases_lock:
            return sorted(self.databases, key=str.lower)

    def find_database(self, name):
        """The database of that name as it was created, or None."""
        with self._databases_lock:
            return next((d for d in self.databases if d.lower() == str(name).lower()), None)

    def add_sql_procedure(self, proc):
        key = (proc.database.lower(), proc.name.lower())
        with self._procs_lock:
            if key in self._sql_procs:
                return False
            self._sql_procs[key] = proc
        return True

    def drop_sql_procedure(self, database, name):
        with self._procs_lock:
            return self._sql_procs.pop((database.lower(), name.lower()), None) is not None

    def find_sql_procedure(self, database, name):
        """A procedure by name: 'p', 'owner.p', 'db.owner.p' or 'db..p'."""
        parts = [p.strip() for p in name.split(".")]
        if len(parts) == 3 and parts[0]:
            database = parts[0]
        with self._procs_lock:
            return self._sql_procs.get((database.lower(), Q.unquote(parts[-1]).lower()))

    def sql_procedures(self, database):
        with self._procs_lock:
            return sorted((p for (db, _n), p in self._sql_procs.items() if db == database.lower()),
                          key=lambda p: p.name.lower())

    def connect(self, database=None):
        """A connection to a database's file (the default database's by default) with every
        other database attached under its schema name (schema_name)."""
        # a connection that opens while another checkpoints may find the log busy for a moment:
        # the open waits; statements then wait in Session.execute, which sees an attention
        database = database or self.default_db
        conn = sqlite3.connect(self.file_of(database), check_same_thread=False, isolation_level=None, timeout=10,
                               factory=_Connection)
        conn.execute("PRAGMA synchronous=OFF")
        with self._databases_lock:
            others = sorted(d for d in self.databases if d.lower() != database.lower())
        for other in others:
            self.attach(conn, other)
        conn.execute("PRAGMA busy_timeout=0")
        conn.create_function("hv_getdate", 0, lambda: datetime.datetime.now().strftime("%Y-%m-%d %H:%M:%S.%f")[:23])
        conn.create_function("hv_newid", 0, lambda: uuid.uuid4().hex)
        conn.create_function("hv_timestamp", 1, lambda n: n.to_bytes(8, "big"), deterministic=True)
        # the timestamp counters: a database's is shared by every session (sqlite lets one session
        # at a time write a database's file); "tempdb" is the connection's own, for its #temp tables
        own = {"tempdb": 0}
        conn.create_function("hv_dbts", 1, lambda db: self._timestamp(own, db, 0))
        conn.create_function("hv_nextts", 1, lambda db: self._timestamp(own, db, 1))
        conn.create_function("hv_restoring", 0, lambda: int(conn.restoring))
        conn.create_aggregate("hv_sum", 1, _ExactSum)
        conn.create_aggregate("hv_avg", 1, _ExactAvg)
        conn.create_function("hv_datetime", 1, _stored_form(T.round_datetime), deterministic=True)
        conn.create_function("hv_smalldatetime", 1, _stored_form(T.round_smalldatetime), deterministic=True)
        conn.create_function("hv_time", 1, _stored_form(T.round_time, time_of_day=True), deterministic=True)
        conn.create_collation("HVDT", _compare_datetimes)
        conn.create_collation("HVDT300", _collation(_datetime_key))
        conn.create_collation("HVSDT", _collation(_smalldatetime_key))
        conn.create_collation("HVT300", _collation(_time_key))
        conn.create_collation("HVNUM", _compare_numbers)
        return conn

    def _timestamp(self, own, database, step):
        """The database's timestamp counter after adding step. As in ASE, a rolled back write
        does not give its values back."""
        if database == "tempdb":
            own[database] += step
            return own[database]
        with self._dbts_lock:
            value = self._dbts.get(database, 0) + step
            self._dbts[database] = value
            return value

    def attach(self, conn, database):
        conn.execute("ATTACH DATABASE ? AS %s" % schema_name(database), (self.file_of(database),))
        conn.execute("PRAGMA %s.synchronous=OFF" % schema_name(database))

    def remove(self):
        shutil.rmtree(self.dir, ignore_errors=True)


def schema_name(database):
    """The schema name under which a connection of another database attaches this one."""
    return '"hv_db_%s"' % database.lower().encode().hex()


# An attached database named as the schema of a name ("hv_db_..".table); the same text inside a
# string, a comment or another quoted name names nothing (the alternatives before it take them).
_SCHEMA_RX = re.compile(r'"(hv_db_[0-9a-f]+)"\s*\.|"[^"]*(?:""[^"]*)*"?|\[[^\]]*\]?|'
                        r"'[^']*(?:''[^']*)*'?|--[^\n]*|/\*(?:.*?\*/|.*\Z)", re.S)


def _named_schemas(sql):
    return {name for name in _SCHEMA_RX.findall(sql) if name}
_DENIED = threading.local()   # the object the authorizer last refused on this thread


class _Cursor(sqlite3.Cursor):
    """Notes the attached databases a statement names, for _Connection's authorizer."""

    def execute(self, sql, *args):
        self.connection.named = _named_schemas(sql)
        return super().execute(sql, *args)

    def executemany(self, sql, *args):
        self.connection.named = _named_schemas(sql)
        return super().executemany(sql, *args)


class _Connection(sqlite3.Connection):
    """A connection whose statements reach the attached databases only where they name them:
    sqlite would look for an unqualified name in every attached file once the main one lacks
    it, and a table of another database would answer for a missing one."""

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.named = set()
        self.restoring = False   # tempundo puts rows back (hv_restoring() in the triggers of #temp tables)
        self.set_authorizer(self._authorize)

    def cursor(self, factory=_Cursor):
        return super().cursor(factory)

    def execute(self, sql, *args):
        return self.cursor().execute(sql, *args)

    def executemany(self, sql, *args):
        return self.cursor().executemany(sql, *args)

    def _authorize(self, action, first, second, schema, _trigger):
        if schema is not None and schema.startswith("hv_db_") and schema not in self.named:
            _DENIED.name = first or second
            return sqlite3.SQLITE_DENY
        return sqlite3.SQLITE_OK


_SQLITE_ERRORS = [
    (re.compile(r"no such table: (?:main\.|temp\.|hv_db_[0-9a-f]+\.)?(\S+)"), 208,
     "{0} not found. Specify owner.objectname or use sp_help to check whether the object exists (sp_help may produce lots of output)."),
    (re.compile(r"no such column: (\S+)"), 207, "Invalid column name '{0}'."),
    (re.compile(r"UNIQUE constraint failed: (\w+)\.(\w+)"), 2601,
     "Attempt to insert duplicate key row in object '{0}' with unique index '{0}_{1}'"),
    (re.compile(r"NOT NULL constraint failed: (\w+)\.(\w+)"), 233,
     "The column {1} in table {0} does not allow null values."),
    (re.compile(r"table \"?(\S+?)\"? already exists"), 2714, "There is already an object named '{0}' in the database."),
    (re.compile(r"near \"(.*?)\": syntax error"), 102, "Incorrect syntax near '{0}'."),
    (re.compile(r"incomplete input"), 102, "Incorrect syntax near the end of the statement."),
    (re.compile(r"no such function: (\S+)"), 14216, "Function '{0}' not found."),
    (re.compile(r"You did not supply a value for binding parameter :?@?(\w+)"), 137, "Must declare variable '@{0}'."),
    (re.compile(r"CHECK constraint failed"), 548, "Check constraint violation occurred."),
    (re.compile(r"FOREIGN KEY constraint failed"), 547, "Dependent foreign key constraint violation in a referential integrity constraint."),
]


def map_sqlite_error(e):
    text = str(e)
    raised = re.match(r"hv:(\d+):(.*)", text, re.S)   # RAISE() of the server's own triggers
    if raised:
        return SqlError(int(raised.group(1)), raised.group(2))
    if text == "not authorized" or re.match(r"access to \S+ is prohibited", text):
        # an unqualified name that only another database's file holds
        return SqlError(208, _SQLITE_ERRORS[0][2].format(getattr(_DENIED, "name", None) or "object"))
    for rx, number, fmt in _SQLITE_ERRORS:
        m = rx.search(text)
        if m:
            return SqlError(number, fmt.format(*m.groups()))
    return SqlError(7200, "SQL error: %s" % text)


@functools.lru_cache(maxsize=64)
def _parsed_batch(text):
    """The statements of a language batch, shared by every batch of the same text (read only;
    a syntax error is not kept and is found again each time)."""
    return B.parse(text)


@functools.lru_cache(maxsize=64)
def _variable_names(text):
    """The distinct @names of a batch in the order they first appear (the first spelling kept)."""
    names, seen = [], set()
    for m in _VARIABLE.finditer(Q.code_only(text)):
        lower = m.group(1).lower()
        if lower not in seen:
            seen.add(lower)
            names.append(m.group(1))
    return tuple(names)


_VARIABLE = re.compile(r"(?<![@\w])@(\w+)")


def sqlite_value(v):
    """A client value in the form sqlite stores it (decimals and dates as exact text)."""
    if isinstance(v, decimal.Decimal):
        return str(v)
    if isinstance(v, int) and not isinstance(v, bool) and not -2 ** 63 <= v < 2 ** 63:
        return str(v)   # sqlite integers are 64-bit signed; unsigned bigint columns keep text
    if isinstance(v, datetime.datetime):
        # isoformat pads every year to four digits (strftime's %Y leaves year 1 as "1")
        return v.isoformat(" ", "microseconds")
    if isinstance(v, (datetime.date, datetime.time)):
        return v.isoformat()
    return v


class Session:
    """One client connection's SQL state."""

    def __init__(self, db, user, options):
        self.db = db
        self.user = user
        with _spid_lock:
            self.spid = next(_spids)
        self.database = db.default_db
        self.trancount = 0
        self.savepoints = []
        self.chained = False     # set chained on: a data statement outside a transaction begins one
        self.textsize = 32768
        self.quoted_identifier = False
        self.ansinull = True
        self.fmtonly = False
        self.nocount = False
        self.isolation = 1
        self.rowcount_limit = 0
        self.last_rowcount = 0
        self.last_error = 0
        self.use_rowfmt2 = options.get("rowfmt2", False)
        # DONE status 0x0004 ("a transaction is in progress") and the transaction-state field;
        # off (--no-transaction-bit): a server that reports neither
        self.reports_transaction = options.get("transaction_bit", True)
        self.grants = options.get("grants")   # tds5/grants.Grants of the login, None: everything
        self.dynamic = {}   # id -> _Prepared (statement text with ? markers)
        self._plans = None  # the compiled statements of the prepared statement that runs
        self._stamp = None  # its schema stamp, taken once per execution (see _compiled)
        self._stamp_kept = False
        self._decltypes_seen = {}  # query text -> (schema stamp, declared types), see _decltypes
        self.var_types = {}  # local variables of the current batch: name -> TypeSpec
        self.sent_types = {}  # the request's character parameters: name or position -> CHAR/VARCHAR/TEXT
        self.out = None
        self.line = 1            # line of the batch where the running statement starts
        self.return_status = None  # of the last procedure called
        self.proc_name = ""        # the procedure whose statements run (error messages name it)
        self.nest_level = 0
        self._pending_done = None
        self.txn_wrote = False   # the open transaction has changed something (#temp tables aside)
        self.temp_undo = TempUndo(self)
        self._next_poll = 0.0
        self._conns = {}   # database in lower case -> the connection whose main file it is
        self.conn = self._connection(self.database)

    def _connection(self, database):
        """The session's connection to a database's file (opened on first use)."""
        conn = self._conns.get(database.lower())
        if conn is None:
            conn = self.db.connect(database)
            # sqlite calls this while a statement runs: an attention interrupts the statement
            conn.set_progress_handler(self._progress, 5000)
            self._conns[database.lower()] = conn
        return conn

    def schema(self, database):
        """The sqlite schema that holds a database's tables on the current connection: main for
        the database in use, else its attached file (attached now if it was created after the
        connection opened)."""
        if database.lower() == self.database.lower():
            return "main"
        name = schema_name(database)
        attached = {row[1] for row in self.conn.execute("PRAGMA database_list").fetchall()}
        if name.strip('"') not in attached:
            if self.trancount > 0:
                raise SqlError(226, "Database '%s' was created after this transaction began: end the "
                                    "transaction before you use it." % database)
            self.db.attach(self.conn, database)
        return name

    # ------------------------------------------------------------ transactions

    def in_transaction(self):
        return self.trancount > 0

    def done_bits(self):
        """The in-transaction bit and transaction state every DONE, DONEPROC and DONEINPROC
        carries (none on a server started with --no-transaction-bit)."""
        if self.trancount == 0 or not self.reports_transaction:
            return 0, 0
        return K.DONE_INXACT, 1

    def close(self):
        """The connection ended: an open transaction is rolled back, #temp tables go."""
        try:
            if self.trancount > 0:
                self.conn.execute("ROLLBACK")
        except sqlite3.Error:
            pass
        self.trancount = 0
        for conn in self._conns.values():
            conn.close()
        self._conns = {}

    def _progress(self):
        now = time.monotonic()
        if now < self._next_poll:
            return 0
        self._next_poll = now + 0.01
        try:
            return 1 if self.out is not None and self.out.poll_cancel() else 0
        except Exception:   # the peer went away: stop the statement, the write that follows fails
            return 1

    def execute(self, sql, params=(), stream=False):
        """Runs one sqlite statement: (description, rows, rowcount). A writer that finds another
        writer's open transaction retries until the lock wait runs out (ASE's error 12205); an
        attention interrupts the statement (Cancelled). With stream, the rows of a query are an
        iterator that fetches them while they are consumed (see _stream_rows)."""
        deadline = None
        for attempt in itertools.count():
            if self.trancount > 0 and not self.txn_wrote and attempt == 0:
                self._fresh_snapshot()
            cur = self.conn.cursor()
            try:
                cur.execute(sql, params)
                description = cur.description
                if stream and description is not None:
                    rows, cur = self._stream_rows(cur), None   # the iterator owns the cursor now
                    return description, rows, -1
                rows = cur.fetchall() if description is not None else []
                return description, rows, cur.rowcount
            except sqlite3.OperationalError as e:
                if self.out is not None and getattr(self.out, "cancelled", False):
                    raise Cancelled()
                code = getattr(e, "sqlite_errorcode", 0)
                if code & 0xFF not in (5, 6):     # SQLITE_BUSY, SQLITE_LOCKED
                    raise
                if code == 517 and self.trancount > 0:   # SQLITE_BUSY_SNAPSHOT
                    if self.txn_wrote:
                        self._abort_transaction()
                        raise SqlError(1205, "Your server command (family id #0, process id #%d) encountered a "
                                             "deadlock situation. Please re-run your command." % self.spid, severity=13)
                    self._fresh_snapshot()
                    continue
                if deadline is None:
                    deadline = time.monotonic() + self.db.lock_wait
                if time.monotonic() >= deadline:
                    # as in ASE, the waiting session's transaction is rolled back
                    aborting = " Aborting the transaction." if self.trancount > 0 else ""
                    self._abort_transaction()
                    raise SqlError(12205, "Could not acquire a lock within the specified wait period. "
                                          "SERVER level wait period=%g seconds, spid=%d, lock type=exclusive table.%s"
                                   % (self.db.lock_wait, self.spid, aborting))
                self.poll_cancel()
                time.sleep(0.005)
            finally:
                if cur is not None:
                    cur.close()

    def _stream_rows(self, cur):
        """The rows of a running query, fetched from sqlite one by one as the caller consumes
        them (Python's sqlite3 steps one row ahead: a failure takes the row before it along);
        the cursor closes when they end, fail or are dropped (close()). An attention that
        interrupts sqlite is Cancelled."""
        try:
            yield from cur
        except sqlite3.OperationalError:
            if self.out is not None and getattr(self.out, "cancelled", False):
                raise Cancelled()
            raise
        finally:
            cur.close()

    def _abort_transaction(self):
        if self.trancount > 0:
            self.conn.execute("ROLLBACK")
            self.trancount = 0
            self.savepoints = []
            self.temp_undo.rolled_back()

    def _fresh_snapshot(self):
        """A transaction that has only read starts over before its next statement, so that it sees
        what others committed meanwhile (read committed) and never holds an old snapshot. The
        only writes it can hold are to #temp tables: they are kept (committed in sqlite,
        TempUndo undoes them on rollback)."""
        self.conn.execute("COMMIT")
        self.conn.execute("BEGIN")
        for name in self.savepoints:
            self.conn.execute('SAVEPOINT "%s"' % name.replace('"', ''))

    def poll_cancel(self):
        if self.out is not None and self.out.poll_cancel():
            raise Cancelled()

    def _tran_statement(self, words, raw):
        verb = words[0]
        name = None
        rest = [w for w in words[1:] if w not in ("tran", "transaction", "work")]
        if rest:
            name = Q.unquote(re.split(r"\s+", raw.strip())[-1])
        if verb == "begin":
            if self.trancount == 0:
                self.conn.execute("BEGIN")
                self.txn_wrote = False
                self.temp_undo.begin()
            self.trancount += 1
        elif verb == "commit":
            if self.trancount == 0:
                raise SqlError(3902, "The COMMIT TRANSACTION request has no corresponding BEGIN TRANSACTION.")
            self.trancount -= 1
            if self.trancount == 0:
                self.conn.execute("COMMIT")
                self.savepoints = []
                self.temp_undo.committed()
        elif verb == "save":
            if self.trancount == 0:
                raise SqlError(628, "SAVE TRANSACTION command is not allowed outside a transaction.")
            if not name:
                raise SqlError(102, "Incorrect syntax near 'save'.")
            self.conn.execute('SAVEPOINT "%s"' % name.replace('"', ''))
            self.savepoints.append(name.lower())
        else:  # rollback
            if self.trancount == 0:
                raise SqlError(3903, "The ROLLBACK TRANSACTION request has no corresponding BEGIN TRANSACTION.")
            if name and name.lower() in self.savepoints:
                self.conn.execute('ROLLBACK TO "%s"' % name.replace('"', ''))
                del self.savepoints[self.savepoints.index(name.lower()) + 1:]
            else:
                self.conn.execute("ROLLBACK")
                self.trancount = 0
                self.savepoints = []
                self.temp_undo.rolled_back()

    def _note_write(self, stmt):
        """Before a statement that changes something: inside a transaction a write to one #temp
        table keeps the transaction's view of other tables fresh (TempUndo); any other write
        ends the fresh views until the transaction ends."""
        if self.trancount > 0 and not self.txn_wrote and not self.savepoints and self.temp_undo.write(stmt):
            return
        self.txn_wrote = True

    # ------------------------------------------------------------ batches

    def run_language(self, text, formats, values, out):
        """A language request: the statements of the batch with their control flow; each simple
        statement ends with its DONE (the last one without the more bit)."""
        self.out = out
        self.var_types = {}
        self.line = 1
        bindings = self._bind_language(text, formats, values)
        self.sent_types = CV.language_types(text, formats)
        self._pending_done = None
        try:
            nodes = _parsed_batch(text)
        except B.BatchSyntaxError as e:
            self.line = e.line
            self.last_error = 156
            self.send_error(out, SqlError(156, e.text))
            bits, tran = self.done_bits()
            out.write(K.done(K.DONE_ERROR | bits, 0, tran))
            return
        self._run_nodes(nodes, _Frame(bindings))
        bits, tran = self.done_bits()
        if self._pending_done is None:
            out.write(K.done(bits, 0, tran))
        else:
            token, status, count = self._pending_done
            out.write(K.done(status | bits, count, tran, token))
        self._pending_done = None

    def _statement_done(self, frame, node, token, status, count):
        """The DONE of a simple statement: held back in a batch until the next one shows whether
        the more bit belongs on it; DONEINPROC inside a procedure (none for declarations and
        assignments)."""
        bits, tran = self.done_bits()
        if status & K.DONE_ERROR:
            frame.failed = True
        if frame.proc is not None:
            if token is None and not status & K.DONE_ERROR:
                return
            self.out.write(K.done(status | K.DONE_MORE | bits, count, tran, K.TOK_DONEINPROC))
            return
        self._pending_done = (token or K.TOK_DONE, status, count)

    def _flush_done(self):
        """Writes the held-back DONE with the more bit: something follows it."""
        if self._pending_done is not None:
            token, status, count = self._pending_done
            self._pending_done = None
            bits, tran = self.done_bits()
            self.out.write(K.done(status | K.DONE_MORE | bits, count, tran, token))

    def _run_nodes(self, nodes, frame):
        """Runs statements in order; returns 'break', 'continue' or 'return' when one of those ends them."""
        for node in nodes:
            signal = self._run_node(node, frame)
            if signal is not None:
                return signal
        return None

    def _run_node(self, node, frame):
        self.poll_cancel()
        self._flush_done()
        self.line = node.line
        kind = node.kind
        if kind == "sql":
            if node.verb == "go":
                return None
            token, status, count = self.run_statement(node.text, frame.bindings, self.out)
            self._statement_done(frame, node, token, status, count)
            return None
        if kind == "block":
            return self._run_nodes(node.body, frame)
        if kind == "if":
            branch = node.body if self._condition(node.condition, frame) else node.orelse
            return self._run_node(branch, frame) if branch is not None else None
        if kind == "while":
            while self._condition(node.condition, frame):
                signal = self._run_node(node.body, frame)
                if signal == "break":
                    break
                if signal == "return":
                    return signal
                self.line = node.line
            return None
        if kind == "return":
            frame.return_status = 0
            if node.text:
                value = self._guarded_eval(node.text, frame.bindings)
                frame.return_status = T._to_int(value) if value is not None else 0
            return "return"
        return kind   # break, continue

    def _condition(self, condition, frame):
        """The truth of an IF or WHILE condition (an error is reported and counts as false)."""
        value = self._guarded_eval("case when %s then 1 else 0 end" % condition, frame.bindings)
        return bool(value)

    def _guarded_eval(self, expression, bindings):
        try:
            return self._eval(expression, bindings)
        except Cancelled:
            raise
        except (SqlError, T.TypeError_, sqlite3.Error) as e:
            error = e if isinstance(e, SqlError) else map_sqlite_error(e) if isinstance(e, sqlite3.Error) \
                else SqlError(e.number, e.text)
            self.last_error = error.number
            self.send_error(self.out, error)
            return None

    def _eval(self, expression, bindings):
        """The value of one expression, computed by sqlite with the variables bound."""
        from . import results as R
        expression = SYS.system_subqueries(self, expression)
        sql, _plan = R.rewrite(self, "select " + expression)
        _d, rows, _n = self.execute(sql, {k: sqlite_value(v) for k, v in bindings.items()})
        return rows[0][0] if rows else None

    @staticmethod
    def _bind_language(text, formats, values):
        """Named parameters bind by name; unnamed ones by position to the distinct @names of the text."""
        names = _variable_names(text) if formats else ()
        bindings = {}
        for i, (f, v) in enumerate(zip(formats, values)):
            if f.name:
                bindings[f.name.lstrip("@")] = v
            elif i < len(names):
                bindings[names[i]] = v
        return bindings

    # The statements before which chained mode begins a transaction when none is open.
    CHAINED_BEGINNERS = ("select", "insert", "update", "delete", "open", "fetch")

    def _begin_chained(self, stmt):
        """In chained mode a data statement outside a transaction begins one, which stays open
        until the client commits or rolls it back (ASE's implicit BEGIN TRANSACTION)."""
        if self.chained and self.trancount == 0 and Q.first_word(stmt) in self.CHAINED_BEGINNERS:
            self._tran_statement(["begin"], "begin")

    def run_statement(self, stmt, bindings, out):
        """Runs one statement; returns (done token, status bits, count). Errors become EED."""
        self._stamp_kept = False
        try:
            self.poll_cancel()
            self._begin_chained(stmt)
            token, status, count = self._dispatch(stmt, bindings, out)
            self.last_error = 0
            return token, status, count
        except Cancelled:
            raise
        except SqlError as e:
            self.last_error = e.number
            self.send_error(out, e)
            return K.TOK_DONE, K.DONE_ERROR, 0
        except T.TypeError_ as e:
            self.last_error = e.number
            self.send_error(out, SqlError(e.number, e.text))
            return K.TOK_DONE, K.DONE_ERROR, 0
        except sqlite3.Error as e:
            err = map_sqlite_error(e)
            self.last_error = err.number
            self.send_error(out, err)
            return K.TOK_DONE, K.DONE_ERROR, 0
        finally:
            if not self._stamp_kept:
                self._stamp = None   # the statement may have changed a table definition

    def send_error(self, out, e, proc=""):
        _bits, tran = self.done_bits()
        sqlstate = b"23000" if e.number in (2601, 2627, 233, 547, 548) else b"ZZZZZ"
        out.write(K.eed(e.number, e.text, severity=e.severity, state=e.state, server=SERVER_NAME,
                        proc=proc or self.proc_name, line=self.line, sqlstate=sqlstate, tran_state=tran))

    def send_info(self, out, number, text):
        out.write(K.eed(number, text, severity=10, state=1, server=SERVER_NAME, sqlstate=b"01000"))

    # ------------------------------------------------------------ statements answered here

    def _dispatch(self, stmt, bindings, out):
        if self._plans is not None and isinstance(self._plans.get(self._plan_key(stmt, False)), _Compiled):
            return self._sqlite(stmt, bindings, out)   # a write run before: none of the cases below
        code = Q.code_only(stmt).strip()
        if not code:
            return K.TOK_DONE, 0, 0
        words = code.lower().split()
        verb = words[0]
        if verb == "set" and len(words) > 1 and words[1].startswith("@") and not words[1].startswith("@@"):
            return self._set_variable(stmt, bindings)
        if verb == "select" and re.match(r"\s*select\s+@\w+\s*=(?!=)", code, re.I):
            return self._select_variables(stmt, bindings)
        if verb == "create" and len(words) > 1 and words[1] in ("proc", "procedure"):
            return self._create_procedure(stmt)
        if verb == "drop" and len(words) > 1 and words[1] in ("proc", "procedure"):
            return self._drop_procedure(stmt)
        if verb == "use":
            return self._use(stmt)
        if verb == "set":
            return self._set(words, stmt)
        if verb in ("begin", "commit", "rollback", "save") and (verb != "begin" or (len(words) > 1 and words[1] in ("tran", "transaction"))):
            self._tran_statement(words, stmt)
            return K.TOK_DONE, 0, 0
        if verb in ("begin", "end", "savepoint", "release", "attach", "detach", "vacuum"):
            # never handed to sqlite: its own transaction and file statements would escape the
            # transaction bookkeeping of the sessions
            raise SqlError(156, "Incorrect syntax near the keyword '%s'." % verb)
        if verb in ("exec", "execute") or self.db.procedures.find(words[0]) is not None or words[0] in self.dynamic \
                or self.db.find_sql_procedure(self.database, Q.unquote(code.split()[0])) is not None:
            return self._exec_text(stmt, bindings, out)
        if verb == "declare":
            for piece in Q.split_top(stmt.strip()[7:]):
                m = re.match(r"\s*@(\w+)\s+(.+?)\s*$", piece, re.S)
                if not m or T.parse_declared(m.group(2)) is None:
                    raise SqlError(102, "Incorrect syntax near '%s'." % piece.strip()[:30])
                bindings[m.group(1)] = None
                self.var_types[m.group(1).lower()] = T.parse_declared(m.group(2))
            return None, 0, 0
        if verb == "waitfor":
            return self._waitfor(stmt)
        if verb == "print":
            self.send_info(out, 0, self._message(stmt.strip()[5:], bindings))
            return K.TOK_DONE, 0, 0
        if verb == "raiserror":
            return self._raiserror(stmt, bindings)
        if verb == "create" and len(words) > 2 and words[1] == "table":
            return self._create_table(stmt)
        if verb in ("grant", "revoke") or (verb == "create" and len(words) > 1 and words[1] == "database"):
            (SYS.grant if verb != "create" else SYS.create_database)(self, stmt)
            return K.TOK_DONE, 0, 0
        if verb == "drop" and len(words) > 2 and words[1] == "index":
            stmt = SYS.drop_index(self, stmt)
        if verb == "create" and "index" in words[1:4]:
            stmt = SYS.create_index(self, stmt)
        return self._sqlite(stmt, bindings, out)

    def _set_variable(self, stmt, bindings):
        m = re.match(r"\s*set\s+@(\w+)\s*=\s*(.+?)\s*$", stmt, re.I | re.S)
        if not m:
            raise SqlError(102, "Incorrect syntax near 'set'.")
        name = self._variable(m.group(1), bindings)
        bindings[name] = P.coerce(self.var_types.get(name.lower()), self._eval(m.group(2), bindings))
        return None, 0, 0

    def _variable(self, name, bindings):
        """The declared variable a name refers to (error 137 when there is none)."""
        if name in bindings:
            return name
        found = next((k for k in bindings if k.lower() == name.lower()), None)
        if found is None:
            raise SqlError(137, "Must declare variable '@%s'." % name)
        return found

    def _select_variables(self, stmt, bindings):
        """SELECT @a = expr, @b = expr [FROM ...]: the variables take the values of the last row."""
        from . import results as R
        start, end = Q.select_list_span(stmt)
        targets = []
        expressions = []
        for item in Q.split_top(stmt[start:end]):
            m = re.match(r"\s*@(\w+)\s*=(?!=)\s*(.+?)\s*$", item, re.S)
            if not m:
                raise SqlError(141, "A SELECT statement that assigns a value to a variable must not be "
                                    "combined with data-retrieval operations.")
            targets.append(self._variable(m.group(1), bindings))
            expressions.append(m.group(2))
        sql, _plan = R.rewrite(self, "select " + ", ".join(expressions) + " " + stmt[end:])
        _d, rows, _n = self.execute(sql, {k: sqlite_value(v) for k, v in bindings.items()})
        if rows:
            for name, value in zip(targets, rows[-1]):
                bindings[name] = P.coerce(self.var_types.get(name.lower()), value)
        self.last_rowcount = len(rows)
        return None, 0, 0

    def _create_procedure(self, stmt):
        proc = P.parse_create(stmt, self.database)
        if not self.db.add_sql_procedure(proc):
            raise SqlError(2714, "There is already an object named '%s' in the database." % proc.name)
        return K.TOK_DONE, 0, 0

    def _drop_procedure(self, stmt):
        names = Q.split_top(re.sub(r"(?is)^\s*drop\s+proc(?:edure)?\s+", "", stmt))
        for name in names:
            short = Q.unquote(name.strip().rsplit(".", 1)[-1])
            if not self.db.drop_sql_procedure(self.database, short):
                raise SqlError(3701, "Cannot drop the procedure '%s', because it doesn't exist in the "
                                     "system catalogs." % short)
        return K.TOK_DONE, 0, 0

    def _use(self, stmt):
        name = Q.unquote(stmt.split(None, 1)[1].strip()) if len(stmt.split()) > 1 else ""
        found = self.db.find_database(name)
        if found is None:
            raise SqlError(911, "Attempt to locate entry in sysdatabases for database '%s' by name failed - "
                                "no entry found under that name. Make sure that name is entered properly." % name)
        old = self.database
        if found.lower() != old.lower():
            # each database is its own sqlite file: the session moves to the connection whose
            # main file it is, which one sqlite transaction cannot follow
            if self.trancount > 0:
                raise SqlError(226, "USE command not allowed within multi-statement transaction.")
            self.conn = self._connection(found)
        self.database = found
        self.out.write(K.envchange(K.ENV_DATABASE, name, old))
        return K.TOK_DONE, 0, 0

    def _set(self, words, stmt):
        opt = words[1] if len(words) > 1 else ""
        val = words[-1] if len(words) > 2 else ""
        if opt == "textsize" and len(words) > 2:
            try:
                self.textsize = int(words[2])
            except ValueError:
                raise SqlError(102, "Incorrect syntax near '%s'." % words[2])
        elif opt == "quoted_identifier":
            self.quoted_identifier = val == "on"
        elif opt == "ansinull":
            self.ansinull = val == "on"
        elif opt == "fmtonly":
            self.fmtonly = val == "on"
        elif opt == "nocount":
            self.nocount = val == "on"
        elif opt == "chained":
            if self.trancount > 0:
                raise SqlError(226, "SET CHAINED command not allowed within multi-statement transaction.")
            self.chained = val == "on"
        elif opt == "rowcount" and len(words) > 2:
            self.rowcount_limit = int(words[2]) if words[2].isdigit() else 0
        elif opt == "transaction" and "level" in words:
            level = " ".join(words[words.index("level") + 1:])
            levels = {"read uncommitted": 0, "0": 0, "read committed": 1, "1": 1, "repeatable read": 2,
                      "2": 2, "serializable": 3, "3": 3}
            if level not in levels:
                raise SqlError(102, "Incorrect syntax near '%s'." % level)
            self.isolation = levels[level]
        elif not opt:
            raise SqlError(102, "Incorrect syntax near 'set'.")
        return K.TOK_DONE, 0, 0

    def _waitfor(self, stmt):
        m = re.search(r"delay\s+'(\d+):(\d+):(\d+)(?:\.(\d+))?'", stmt, re.I)
        if not m:
            raise SqlError(102, "Incorrect syntax near 'waitfor'.")
        h, mi, s = int(m.group(1)), int(m.group(2)), int(m.group(3))
        frac = float("0." + m.group(4)) if m.group(4) else 0.0
        seconds = min(h * 3600 + mi * 60 + s + frac, MAX_WAITFOR_SECONDS)
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            self.poll_cancel()
            time.sleep(min(0.02, max(deadline - time.monotonic(), 0)))
        return K.TOK_DONE, 0, 0

    def _raiserror(self, stmt, bindings):
        m = re.match(r"\s*raiserror\s+(\d+)\s*,?\s*(.*)$", stmt, re.I | re.S)
        if not m:
            raise SqlError(102, "Incorrect syntax near 'raiserror'.")
        rest = m.group(2)
        data = re.search(r"\bwith\s+errordata\b", Q.code_only(rest), re.I)
        raise SqlError(int(m.group(1)), self._message(rest[:data.start()] if data else rest, bindings))

    def _message(self, text, bindings):
        """The text of PRINT and RAISERROR: a format (literal or variable) whose placeholders
        %1! .. %20! take the arguments that follow it (literals or variables)."""
        pieces = Q.split_top(text) if text.strip() else [""]
        fmt = self._literal(pieces[0], bindings) if pieces[0].strip() else ""
        args = [self._literal(p, bindings) for p in pieces[1:]]

        def argument(m):
            n = int(m.group(1))
            if not 1 <= n <= len(args):
                return m.group()
            value = args[n - 1]
            return "" if value is None else str(value)
        return re.sub(r"%(\d{1,2})!", argument, "" if fmt is None else str(fmt))

    def _literal(self, text, bindings):
        text = text.strip()
        if text[:2] in ("N'", "n'"):
            text = text[1:]
        if text.startswith("'") and text.endswith("'") and len(text) >= 2:
            return text[1:-1].replace("''", "'")
        if text.startswith("@"):
            return bindings.get(text[1:])
        if text.lower() == "null":
            return None
        try:
            return int(text)
        except ValueError:
            pass
        try:
            return decimal.Decimal(text)
        except decimal.InvalidOperation:
            return text.strip('"')

    # ------------------------------------------------------------ CREATE TABLE

    _TYPE_RX = re.compile(r"^\s*(unsigned\s+\w+|double\s+precision|national\s+\w+|char\s+varying|"
                          r"character\s+varying|\w+)(\s*\(\s*\d+\s*(?:,\s*\d+\s*)?\))?", re.I)

    def _create_table(self, stmt):
        masked = Q.code_only(stmt)
        open_pos = masked.find("(")
        close_pos = Q.find_close(masked, open_pos) if open_pos >= 0 else -1
        if open_pos < 0 or close_pos < 0:
            raise SqlError(102, "Incorrect syntax near the end of the statement.")
        head = stmt[:open_pos]
        temp = "#" in head
        database = self.database
        if not temp:
            # first: a table of a name another owner's table holds is stored under its own
            database = (SYS.note_create(self, stmt) or (database,))[0]
        head = self._names(head)
        if temp:
            head = re.sub(r"(?i)^\s*create\s+table", "CREATE TEMP TABLE", head)
        defs = []
        marks = {}   # column -> (identity, number of check constraints)
        specials = []   # (kind, column) of the identity and timestamp columns
        stored = []     # (column, kind) of the columns whose values are kept in another form
        for part in Q.split_top(stmt[open_pos + 1:close_pos]):
            p = part.strip()
            if not p:
                continue
            low = p.lower()
            if re.match(r"(constraint|primary\s+key|unique|foreign\s+key|check)\b", low):
                defs.append(re.sub(r"(?i)\b(nonclustered|clustered)\b", "", p))
                continue
            m = re.match(r"^(\[[^\]]+\]|\"[^\"]+\"|\w+)\s+(.*)$", p, re.S)
            if not m:
                raise SqlError(102, "Incorrect syntax near '%s'." % p[:30])
            name, rest = m.group(1), m.group(2)
            tm = self._TYPE_RX.match(rest)
            if not tm:
                raise SqlError(102, "Incorrect syntax near '%s'." % rest[:30])
            declared = rest[:tm.end()]
            tail = rest[tm.end():]
            tail_code = Q.code_only(tail).lower()
            nullable = bool(re.search(r"(?<!not)\s+null\b|^\s*null\b", tail_code)) and \
                not re.search(r"\bnot\s+null\b", tail_code)
            marks[Q.unquote(name)] = (bool(re.search(r"\bidentity\b", tail_code)),
                                      len(re.findall(r"\bcheck\b", tail_code)))
            special = SYS.special_column(name, declared, tail_code, specials)
            if special is not None:
                defs.append("%s %s" % (name, self.db.catalog.key_for(*special)))
                continue
            key = self.db.catalog.key_for(declared, nullable)
            tail = re.sub(r"(?i)\b(nonclustered|clustered)\b", "", tail)
            if not nullable and not re.search(r"\bnot\s+null\b", tail_code):
                tail += " NOT NULL"
            kind = T.parse_declared(declared).kind
            collation = COLLATIONS.get(kind, "")
            if kind in STORED_FORMS:
                stored.append((Q.unquote(name), kind))
            defs.append("%s %s%s%s" % (name, key, collation, self._names(tail)))
        sql = "%s(%s)" % (head, ", ".join(defs))
        self._note_write(stmt)
        self.execute(sql)
        table = Q.unquote(re.sub(r"(?is)^\s*create\s+(?:temp\s+)?table\s+(?:\S+\.)?", "", head).strip())
        schema = "temp" if temp else self.schema(database)
        for trigger in SYS.special_triggers(table, specials, schema, "tempdb" if temp else database) + \
                stored_form_triggers(table, stored, schema):
            self.execute(trigger)
        if not temp:
            SYS.note_columns(self.db, database, table, marks)
        return K.TOK_DONE, 0, 0

    # the `db.owner.` or `db..` of a name
    _QUALIFIED = re.compile(r"(?<![\w.\]\"@#$])(\[[^\]]+\]|\w+)\s*\.\s*(\[[^\]]*\]|\w*)\s*\.\s*(?=[\w\[\"#])")

    def _names(self, sql):
        """Owner-qualified names to plain ones, database-qualified ones to the schema of that
        database (plain in the database in use); #temp names quoted."""
        # found where literals and comments are blanked out, [names] kept
        sql = SYS.shadow_refs(self, sql)
        masked = "".join(piece if kind == "code" or piece[0] == "[" else " " * len(piece)
                         for kind, piece in Q.segments(sql))
        out, pos = [], 0
        for m in self._QUALIFIED.finditer(masked):
            found = self.db.find_database(Q.unquote(m.group(1)))
            if found is None and not m.group(2):
                raise SqlError(911, "Attempt to locate entry in sysdatabases for database '%s' by name failed - no "
                                    "entry found under that name. Make sure that name is entered properly."
                               % Q.unquote(m.group(1)))
            schema = self.schema(found) if found is not None else "main"
            out += [sql[pos:m.start()], "" if schema == "main" else schema + "."]
            pos = m.end()
        sql = "".join(out) + sql[pos:]
        sql = Q.sub_code(r"\bdbo\s*\.\s*(?=[\w\[\"#])", "", sql)
        sql = Q.sub_code(SYS.OWNER_PREFIX, r"\1", sql)
        sql = Q.sub_code(r"(?<![\w\"@])#(\w+)", r'"#\1"', sql)
        return sql

    # ------------------------------------------------------------ statements run by sqlite

    def _sqlite(self, stmt, bindings, out, positional=None):
        from . import results as R
        compiled = self._compiled(stmt, positional is not None) if self._plans is not None else None
        if compiled is not None:
            return self._run_compiled(compiled, bindings, out, positional)
        if positional is None:
            answered = SYS.write(self, out, stmt)
            if answered is not None:
                return answered
            SYS.note_create(self, stmt)
        stmt = SYS.insert_without_identity(self, stmt)
        if self.db.bench is not None and positional is None:
            answered = self.db.bench.answer(self, stmt, out)
            if answered is not None:
                return answered
        CV.check_statement(self, stmt, bindings, positional)
        sql, plan = R.rewrite(self, stmt)
        if Q.first_word(sql) in ("insert", "update"):
            sql = exact_literals(sql)
        if self.rowcount_limit and Q.first_word(sql) in ("update", "delete"):
            from .rowlimit import limit_writes
            sql = limit_writes(sql, self.rowcount_limit)
        is_query = Q.first_word(sql) in ("select", "with", "values", "pragma")
        if self.fmtonly and not is_query:
            return K.TOK_DONE, 0, 0
        params = positional if positional is not None else \
            {k: sqlite_value(v) for k, v in bindings.items()}
        decltypes = self._decltypes(sql) if is_query else None
        if not is_query:
            self._note_write(stmt)
        description, rows, rowcount = self.execute(sql, params, stream=is_query)
        if description is None:
            self.last_rowcount = max(rowcount, 0)
            if Q.first_word(sql) in ("insert", "update", "delete") and not self.nocount:
                return K.TOK_DONE, K.DONE_COUNT, max(rowcount, 0)
            return K.TOK_DONE, 0, 0
        names = [d[0] for d in description]
        try:
            count = R.write_streamed(self, out, names, decltypes, plan, rows, sql)
        finally:
            if hasattr(rows, "close"):
                rows.close()   # an attention or an error may leave the query unfinished
        self.last_rowcount = count
        return K.TOK_DONE, (0 if self.nocount else K.DONE_COUNT), count

    # How many query texts keep their declared types (a keyset cursor's data statement and the
    # like come again and again with other parameter values).
    DECLTYPES_KEPT = 64

    def _decltypes(self, sql):
        """The declared types of a query's columns (results.probe_decltypes), kept per text while
        the schema stamp holds: the probe creates and drops a view, which costs more than the
        query it describes. Queries over #temp tables or another database's tables (outside the
        stamp) are probed each time."""
        from . import results as R
        if '"#' in sql or '"hv_db_' in sql:
            return R.probe_decltypes(self, sql)
        stamp = self._schema_stamp()
        seen = self._decltypes_seen.get(sql)
        if seen is not None and seen[0] == stamp:
            return seen[1]
        decltypes = R.probe_decltypes(self, sql)
        if decltypes is not None:
            if len(self._decltypes_seen) >= self.DECLTYPES_KEPT:
                self._decltypes_seen.clear()
            self._decltypes_seen[sql] = (stamp, decltypes)
        return decltypes

    def _schema_stamp(self):
        """What a compiled statement depends on beyond its text and the session's settings: the
        table definitions of the database in use (sqlite's schema version of its file, as this
        session sees it) and the server's catalog beyond sqlite's (identity columns)."""
        version = self.conn.execute("PRAGMA schema_version").fetchone()[0]
        return SYS.directory(self.db).version, version

    def _compiled(self, stmt, positional):
        """The running prepared statement's write as sqlite runs it, worked out at its first
        execution and again only when a table definition changed (the stamp is taken once per
        execution and again after any statement that did not run compiled; another session's
        change shows at the next execution): an INSERT, UPDATE or DELETE
        that names no global variable (their values change between executions), no #temp table
        and no other database (their definitions are outside the stamp). None for any other
        statement, and for one whose preparation fails: the full path reports the error, in
        the order of its checks."""
        if self.fmtonly:
            return None
        key = self._plan_key(stmt, positional)
        entry = self._plans.get(key)
        if entry is False:
            return None
        if entry is None:
            code = Q.code_only(stmt)
            if Q.first_word(stmt) not in _COMPILED_VERBS or "@@" in code or "#" in code \
                    or self._QUALIFIED.search(code):
                self._plans[key] = False
                return None
        if self._stamp is None:
            self._stamp = self._schema_stamp()
        stamp = self._stamp
        if entry is not None and entry.stamp == stamp:
            return entry
        try:
            entry = self._compile(stmt, stamp)
        except (SqlError, T.TypeError_, sqlite3.Error):
            return None
        self._plans[key] = entry if entry is not None else False
        return entry

    def _compile(self, stmt, stamp):
        from . import results as R
        from .rowlimit import limit_writes
        text = SYS.insert_without_identity(self, stmt)
        checks = CV.statement_checks(self, text)
        sql, _plan = R.rewrite(self, text)
        verb = Q.first_word(sql)
        if verb not in _COMPILED_VERBS:
            return None
        if verb in ("insert", "update"):
            sql = exact_literals(sql)
        if self.rowcount_limit and verb in ("update", "delete"):
            sql = limit_writes(sql, self.rowcount_limit)
        return _Compiled(stamp, stmt, sql, checks)

    def _plan_key(self, stmt, positional):
        return stmt, positional, self.database, self.quoted_identifier, self.rowcount_limit

    def _run_compiled(self, compiled, bindings, out, positional):
        self._stamp_kept = True
        CV.run_checks(self, compiled.checks, bindings, positional)
        self._note_write(compiled.stmt)
        params = positional if positional is not None else _SqliteValues(bindings)
        _description, _rows, rowcount = self.execute(compiled.sql, params)
        self.last_rowcount = max(rowcount, 0)
        if self.nocount:
            return K.TOK_DONE, 0, 0
        return K.TOK_DONE, K.DONE_COUNT, max(rowcount, 0)

    # ------------------------------------------------------------ procedures

    def _exec_text(self, stmt, bindings, out):
        """EXEC name args in a language batch (also the prepared dynamic statements)."""
        m = re.match(r"\s*(?:exec(?:ute)?\s+)?(?:@(\w+)\s*=\s*)?([\w.#\[\]\"]+)\s*(.*)$", stmt, re.I | re.S)
        if not m:
            raise SqlError(102, "Incorrect syntax near 'exec'.")
        status_variable = m.group(1)
        name = Q.unquote(m.group(2))
        if name in self.dynamic:
            stored = self.dynamic[name]
            return self._sqlite(stored.text, {}, out, positional=[None] * stored.markers)
        args = []
        variables = []   # the local variable that receives each output argument
        for piece in Q.split_top(m.group(3)) if m.group(3).strip() else []:
            piece = piece.strip()
            is_out = bool(re.search(r"\s+out(put)?\s*$", piece, re.I))
            piece = re.sub(r"(?i)\s+out(put)?\s*$", "", piece)
            am = re.match(r"^@(\w+)\s*=\s*(.*)$", piece, re.S)
            pname, raw = (("@" + am.group(1)), am.group(2)) if am else ("", piece)
            value = self._literal(raw, bindings)
            spec = self.var_types.get(raw.strip()[1:].lower()) if raw.strip().startswith("@") else None
            if spec is None:
                spec = T.spec_for_python_value(value) if value is not None else T.parse_declared("varchar(255)")
            args.append(ProcArg(pname, value, is_out, spec, CV.expression_type(self, raw)))
            variables.append(raw.strip()[1:] if raw.strip().startswith("@") and is_out else None)
        self.return_status = None
        result = self._call(name, args, out, [])
        for arg, var in zip(args, variables):
            if var is not None:
                bindings[var] = arg.value
        if status_variable is not None:
            bindings[status_variable] = self.return_status
        return result

    def run_rpc(self, name, formats, values, out):
        self.out = out
        # A DONE an earlier batch held back belongs to that batch: one an attention cut off
        # between its statements must not open this answer.
        self._pending_done = None
        args = [ProcArg(f.name, v, f.is_output, T.spec_for_param(f), CV.format_type(f)) for f, v in zip(formats, values)]
        self.sent_types = {}
        token, status, count = self._guarded(lambda: self._call(name, args, out, formats))
        bits, tran = self.done_bits()
        out.write(K.done(status | bits, count, tran, token))

    def _guarded(self, fn):
        try:
            return fn()
        except Cancelled:
            raise
        except SqlError as e:
            self.last_error = e.number
            self.send_error(self.out, e)
            return K.TOK_DONEPROC, K.DONE_ERROR, 0
        except T.TypeError_ as e:
            self.send_error(self.out, SqlError(e.number, e.text))
            return K.TOK_DONEPROC, K.DONE_ERROR, 0
        except sqlite3.Error as e:
            self.send_error(self.out, map_sqlite_error(e))
            return K.TOK_DONEPROC, K.DONE_ERROR, 0

    def _call_sql(self, proc, args, out):
        """Runs a procedure written in SQL: its statements with DONEINPROC, RETURNSTATUS, the
        output parameters the caller asked for; the caller writes the DONEPROC."""
        if self.nest_level >= MAX_NESTING:
            raise SqlError(217, "Maximum stored procedure nesting level exceeded (limit %d)." % MAX_NESTING)
        bindings = {}
        supplied = set()
        wanted = []          # (argument, parameter) of the output arguments
        position = 0
        for a in args:
            if a.name:
                p = proc.param(a.name)
                if p is None:
                    raise SqlError(8145, "%s is not a parameter for procedure %s." % (a.name, proc.name))
            else:
                if position >= len(proc.params):
                    raise SqlError(8144, "Procedure %s has too many arguments specified." % proc.name)
                p = proc.params[position]
                position += 1
            CV.check_argument(self, a, p)
            bindings[p.name] = P.coerce(p.spec, a.value)
            supplied.add(p.name)
            if a.is_output:
                wanted.append((a, p))
        for p in proc.params:
            if p.name in supplied:
                continue
            if not p.has_default:
                raise SqlError(201, "Procedure %s expects parameter @%s, which was not supplied." % (proc.name, p.name))
            bindings[p.name] = P.coerce(p.spec, self._literal(p.default, {}))
        saved = (self.var_types, self.proc_name, self._pending_done, self.database, self.conn)
        if proc.database.lower() != self.database.lower():
            # a procedure's names are those of its own database, whichever database calls it
            if self.trancount > 0:
                raise SqlError(226, "The test server cannot run procedure '%s' of database '%s' inside a "
                                    "transaction begun in database '%s'." % (proc.name, proc.database, self.database))
            self.conn = self._connection(proc.database)
            self.database = proc.database
        self.var_types = {p.name.lower(): p.spec for p in proc.params}
        self.proc_name = proc.name
        self.nest_level += 1
        frame = _Frame(bindings, proc)
        try:
            self._run_nodes(proc.nodes, frame)
        finally:
            self.nest_level -= 1
            self.var_types, self.proc_name, self._pending_done, database, conn = saved
            if self.trancount > 0 and conn is not self.conn:
                # the procedure began a transaction it left open: it cannot follow the caller
                self._abort_transaction()
            self.database, self.conn = database, conn
        status = frame.return_status or 0
        self.return_status = status
        outputs = []
        for a, p in wanted:
            value = bindings.get(p.name) if p.is_output else a.value
            a.value = value
            outputs.append((a.name or "@" + p.name, p.spec, value))
        self._send_outcome(out, status, outputs)
        return K.TOK_DONEPROC, 0, 0

    def _send_outcome(self, out, status, outputs):
        """RETURNSTATUS and the output parameters of a call the client made; a call from inside
        a procedure sends neither (its caller's variables receive them)."""
        if self.nest_level > 0:
            return
        out.write(K.returnstatus(status))
        if outputs:
            outputs = G.answer_params(self.grants, outputs)
            out.write(K.paramfmt([(n, s, True) for n, s, _v in outputs]))
            out.write(K.params([s for _n, s, _v in outputs], [v for _n, _s, v in outputs]))

    def _call(self, name, args, out, formats):
        """Runs a Python-defined procedure: its results with DONEINPROC, RETURNSTATUS, the output
        parameters (PARAMFMT/PARAMS); the caller writes the DONEPROC."""
        from . import results as R
        sql_proc = self.db.find_sql_procedure(self.database, name)
        if sql_proc is not None:
            return self._call_sql(sql_proc, args, out)
        proc = self.db.procedures.find(name)
        if proc is None:
            raise SqlError(2812, "Stored procedure '%s' not found. Specify owner.objectname or use "
                                 "sp_help to check whether the object exists (sp_help may produce lots of output)." % name)
        self.call_database = SYS.prefix_database(name)   # [db].dbo.proc reads database db
        try:
            result = proc(self, args)
        except T.TypeError_ as e:
            self.send_error(out, SqlError(e.number, e.text), proc=name)
            self.return_status = -6
            self._send_outcome(out, -6, [])
            return K.TOK_DONEPROC, K.DONE_ERROR, 0
        if result is None:
            result = ProcResult()
        for number, severity, text in result.messages:
            out.write(K.eed(number, text, severity=severity, server=SERVER_NAME, proc=name))
        bits, tran = self.done_bits()
        for cols, rows in result.results:
            columns = [K.Column(cname, ctype if isinstance(ctype, T.TypeSpec) else T.parse_declared(ctype))
                       for cname, ctype in cols]
            for c, i in zip(columns, range(len(columns))):
                if c.spec is None:
                    c.spec = R._widen(T.spec_for_python_value(next((r[i] for r in rows if r[i] is not None), "")),
                                      [r[i] for r in rows])
            count = R.write_result(self, out, columns, rows)
            out.write(K.done(K.DONE_MORE | K.DONE_COUNT | bits, count, tran, K.TOK_DONEINPROC))
            self.poll_cancel()
        self.return_status = result.return_status
        outputs = []
        for i, a in enumerate(args):
            if not a.is_output:
                continue
            key = a.name.lstrip("@") if a.name else None
            if key is not None and key in result.outputs:
                value = result.outputs[key]
            elif i in result.outputs:
                value = result.outputs[i]
            else:
                value = a.value
            spec = a.spec or T.spec_for_python_value(value)
            a.value = value
            outputs.append((a.name, spec, value))
        self._send_outcome(out, result.return_status, outputs)
        status = K.DONE_COUNT if result.count is not None else 0
        return K.TOK_DONEPROC, status, result.count or 0

    # ------------------------------------------------------------ dynamic SQL

    def run_dynamic(self, req, out):
        """Prepare ("create proc ID as SQL"), execute with parameters, deallocate."""
        from . import tokens as TK
        self.out = out
        self._pending_done = None   # as in run_rpc
        kind = req.dyn_type
        bits, tran = self.done_bits()
        if kind == TK.DYN_PREPARE:
            m = re.match(r"\s*create\s+proc(?:edure)?\s+(\S+)\s+as\s+(.*)$", req.text, re.I | re.S)
            if not m:
                self.send_error(out, SqlError(102, "Incorrect syntax near '%s'." % req.text[:30]))
                out.write(K.done(K.DONE_ERROR | bits, 0, tran))
                return
            self.dynamic[req.dyn_id] = _Prepared(m.group(2))
            out.write(K.dynamic_ack(req.dyn_id))
            out.write(K.done(bits, 0, tran))
            return
        if kind == TK.DYN_EXEC and req.text.strip():
            # an execute that carries text, e.g. "set fmtonly on exec ID set fmtonly off" to describe
            self.run_language(req.text, req.formats, req.values, out)
            return
        if kind == TK.DYN_EXEC:
            prepared = self.dynamic.get(req.dyn_id)
            if prepared is None:
                self.send_error(out, SqlError(3805, "Dynamic SQL statement '%s' not found." % req.dyn_id))
                out.write(K.done(K.DONE_ERROR | bits, 0, tran))
                return
            self.sent_types = CV.request_types(req.formats, [prepared.marker_name(i) for i in range(len(req.formats))])
            try:
                nodes = prepared.nodes()
            except B.BatchSyntaxError as e:
                self.line = e.line
                self.send_error(out, SqlError(156, e.text))
                out.write(K.done(K.DONE_ERROR | bits, 0, tran))
                return
            saved = self._plans
            self._plans = prepared.plans
            self._stamp = None
            try:
                if not (len(nodes) == 1 and nodes[0].kind == "sql" and nodes[0].verb in _PLAIN_VERBS):
                    self._run_dynamic_batch(prepared, req.values, out)
                    return
                values = [sqlite_value(v) for v in req.values]
                markers = prepared.markers
                if len(values) != markers:
                    values = (values + [None] * markers)[:markers]
                token, status, count = self.run_statement_positional(prepared.text, values, out)
            finally:
                self._plans = saved
            bits, tran = self.done_bits()
            out.write(K.done(status | K.DONE_MORE | bits, count, tran, K.TOK_DONEINPROC))
            out.write(K.returnstatus(0 if not status & K.DONE_ERROR else -6))
            out.write(K.done(status & K.DONE_ERROR | bits, 0, tran, K.TOK_DONEPROC))
            return
        if kind in (TK.DYN_DEALLOC, TK.DYN_EXEC_IMMED) and not req.text:
            self.dynamic.pop(req.dyn_id, None)
            out.write(K.dynamic_ack(req.dyn_id))
            out.write(K.done(bits, 0, tran))
            return
        if kind == TK.DYN_EXEC_IMMED:
            self.run_language(req.text, req.formats, req.values, out)
            return
        self.send_error(out, SqlError(102, "Dynamic request type %d is not supported." % kind))
        out.write(K.done(K.DONE_ERROR | bits, 0, tran))

    def _run_dynamic_batch(self, prepared, values, out):
        """A prepared text of several statements (or with variables and control flow) runs as a
        procedure would; its '?' markers become variables bound to the values."""
        if prepared.batch is None:
            names = []

            def marker(_m):
                names.append(prepared.marker_name(len(names)))
                return "@" + names[-1]

            text = Q.sub_code(r"\?", marker, prepared.text)
            prepared.batch = (names, B.parse(text))
        names, nodes = prepared.batch
        bindings = dict(zip(names, list(values) + [None] * len(names)))
        frame = _Frame(bindings, proc="")
        saved = (self.var_types, self._pending_done)
        self.var_types = {}
        self.line = 1
        self.nest_level += 1   # a prepared statement is a procedure: calls inside it are nested
        try:
            self._run_nodes(nodes, frame)
        finally:
            self.nest_level -= 1
            self.var_types, self._pending_done = saved
        bits, tran = self.done_bits()
        status = frame.return_status if frame.return_status is not None else (-6 if frame.failed else 0)
        out.write(K.returnstatus(status))
        out.write(K.done((K.DONE_ERROR if frame.failed else 0) | bits, 0, tran, K.TOK_DONEPROC))

    def run_statement_positional(self, stmt, values, out):
        try:
            self._begin_chained(stmt)
            return (K.TOK_DONEINPROC,) + self._sqlite(stmt, {}, out, positional=values)[1:]
        except Cancelled:
            raise
        except SqlError as e:
            self.send_error(out, e)
        except T.TypeError_ as e:
            self.send_error(out, SqlError(e.number, e.text))
        except sqlite3.Error as e:
            self.send_error(out, map_sqlite_error(e))
        return K.TOK_DONEINPROC, K.DONE_ERROR, 0


_NUMBER = r"(?:\d+\.\d*(?:[eE][-+]?\d+)?|\.\d+(?:[eE][-+]?\d+)?|\d+[eE][-+]?\d+|\d{16,})"


def exact_literals(sql):
    """Decimal and very long numeric literals of INSERT/UPDATE become text, so that the column's
    affinity decides: exact text for numeric, decimal and money columns, numbers elsewhere
    (sqlite would otherwise read them as doubles first and lose digits)."""
    sql = Q.sub_code(r"([(,=]\s*)([-+]?)(" + _NUMBER + r")(?![\w.])", lambda m: "%s'%s%s'" % m.groups(), sql)
    return Q.sub_code(r"(?<![\w.'@#$])(" + _NUMBER + r")(?![\w.'])", r"'\1'", sql)

