"""The benchmark table bench_rows: rows computed from their number, encoded once as ROW tokens
into one buffer (every column at start-up, another list of columns when first selected), and
sent in whole packets, so that a client that drains it measures itself and not this server.

  bench_rows (id int, name varchar(40), value float, ts datetime, amount numeric(18,4)), none nullable

Row i (0-based): id i+1; name "name %07d " % (i+1) and the first i mod 28 characters of
SUFFIX; value (i+1)/8; ts day 45290 + i div 86400 since 1900-01-01 at (i mod 86400)*300 +
(i mod 300) three-hundredths of a second; amount ((i*7919) mod 10^12) * 10^-4, negative when
i mod 5 = 0 (zero is never negative).
"""

import array
import bisect
import re
import struct
import threading

from . import tokens as K
from . import types as T

NAME = "bench_rows"
SUFFIX = b"abcdefghijklmnopqrstuvwxyz0"
FIRST_DAY = 45290                 # 2024-01-01
DECLARATION = ("create table bench_rows (id int, name varchar(40), value float, ts datetime, "
               "amount numeric(18,4))")

_SELECT = re.compile(r"^\s*select\s+(?:top\s+(\d+)\s+)?(\*|\w+(?:\s*,\s*\w+)*)\s+from\s+(?:\w*\.\w*\.|dbo\.)?bench_rows"
                     r"\s*;?\s*$", re.I)
_COUNT = re.compile(r"^\s*select\s+count\s*\(\s*\*\s*\)\s+from\s+(?:\w*\.\w*\.|dbo\.)?bench_rows\s*;?\s*$", re.I)


class EncodedRows:
    """Rows as ROW tokens in one buffer, and where each row starts (count + 1 offsets)."""

    def __init__(self, data, offsets):
        self.data = data
        self.offsets = offsets

    def row_end(self, position):
        """Where the row in flight at byte position ends (position itself between two rows)."""
        return self.offsets[bisect.bisect_left(self.offsets, position)]


class BenchTable:
    def __init__(self, count):
        self.count = count
        self.columns = [K.Column(name, T.parse_declared(declared, False), table=NAME, column=name)
                        for name, declared in (("id", "int"), ("name", "varchar(40)"), ("value", "float"),
                                               ("ts", "datetime"), ("amount", "numeric(18,4)"))]
        self.count_column = [K.Column("", T.parse_declared("int", False), expression=True)]
        self.all = tuple(range(len(self.columns)))
        # every column, encoded at start-up; other lists of columns when first selected (many
        # sessions selecting them drain pre-encoded rows instead of stepping sqlite row by row)
        self._encoded = {self.all: self._encode(count, self.all)}
        self._encoding = threading.Lock()   # guards _encoded

    @staticmethod
    def _encode(count, picks):
        """All rows, the columns picks (indexes, in the order selected)."""
        pack_id = struct.Struct("<i").pack
        pack_value = struct.Struct("<d").pack
        pack_ts = struct.Struct("<iI").pack
        pack_amount = struct.Struct(">BBQ").pack

        def name(i):
            text = b"name %07d " % (i + 1) + SUFFIX[:i % 28]
            return bytes((len(text),)) + text

        def amount(i):
            units = (i * 7919) % 10 ** 12
            return pack_amount(9, 1 if i % 5 == 0 and units else 0, units)
        fields = (lambda i: pack_id(i + 1), name, lambda i: pack_value((i + 1) / 8.0),
                  lambda i: pack_ts(FIRST_DAY + i // 86400, (i % 86400) * 300 + i % 300), amount)
        chosen = [fields[k] for k in picks]
        data = bytearray()
        offsets = array.array("Q", [0])
        for i in range(count):
            data += b"\xd1"
            for field in chosen:
                data += field(i)
            offsets.append(len(data))
        return EncodedRows(data, offsets)

    def encoded(self, picks):
        """The rows of the columns picks, encoded on first use."""
        with self._encoding:
            rows = self._encoded.get(picks)
            if rows is None:
                rows = self._encoded[picks] = self._encode(self.count, picks)
            return rows

    def _picks(self, selected):
        """Indexes of the columns a select list names (None unless every item is a distinct
        column of the table)."""
        if selected == "*":
            return self.all
        names = [c.name for c in self.columns]
        picks = tuple(names.index(n) if n in names else -1 for n in
                      (item.strip().lower() for item in selected.split(",")))
        if -1 in picks or len(set(picks)) != len(picks):
            return None
        return picks

    def answer(self, session, sql, out):
        """(token, status, count) when sql is one of the statements answered from the encoded
        rows, else None (sqlite answers it from its copy of the table)."""
        m = _SELECT.match(sql)
        picks = self._picks(m.group(2)) if m else None
        if picks is not None:
            n = self.count if m.group(1) is None else min(int(m.group(1)), self.count)
            if session.rowcount_limit:
                n = min(n, session.rowcount_limit)
            columns = [self.columns[k] for k in picks]
            out.write(K.rowfmt2(columns) if session.use_rowfmt2 else K.rowfmt(columns))
            if session.fmtonly:
                return K.TOK_DONE, 0, 0
            out.write_rows(self.encoded(picks), n)
            session.last_rowcount = n
            return K.TOK_DONE, (0 if session.nocount else K.DONE_COUNT), n
        if _COUNT.match(sql):
            out.write(K.rowfmt(self.count_column))
            if session.fmtonly:
                return K.TOK_DONE, 0, 0
            out.write(b"\xd1" + struct.pack("<i", self.count))
            session.last_rowcount = 1
            return K.TOK_DONE, (0 if session.nocount else K.DONE_COUNT), 1
        return None

    def populate(self, conn):
        """The same rows in sqlite (the table made by DECLARATION), for every other statement,
        computed by sqlite from the row numbers, and triggers that keep them read-only. The rows
        are the formula's as they are: the triggers that bring written values into their stored
        form go first (a name keeps its trailing blank, which an inserted varchar loses)."""
        conn.execute("BEGIN")
        for (trigger,) in conn.execute("SELECT name FROM sqlite_master WHERE type = 'trigger' AND "
                                       "tbl_name = 'bench_rows' AND name LIKE 'hv_fm%'").fetchall():
            conn.execute('DROP TRIGGER "%s"' % trigger)
        conn.execute(
            "WITH RECURSIVE c(i) AS (SELECT 0 WHERE ?1 > 0 UNION ALL SELECT i + 1 FROM c WHERE i + 1 < ?1) "
            "INSERT INTO bench_rows SELECT i + 1, printf('name %07d ', i + 1) || substr(?2, 1, i % 28), "
            "(i + 1) / 8.0, "
            "printf('%s %02d:%02d:%02d.%03d000', date('1900-01-01', '+' || (?3 + i / 86400) || ' days'), "
            "ms / 3600000, ms / 60000 % 60, ms / 1000 % 60, ms % 1000), "
            "printf('%s%d.%04d', CASE WHEN i % 5 = 0 AND u <> 0 THEN '-' ELSE '' END, u / 10000, u % 10000) "
            "FROM (SELECT i, (i * 7919) % 1000000000000 AS u, "
            "(((i % 86400) * 300 + i % 300) * 10 + 1) / 3 AS ms FROM c)",   # ticks of 1/300 s to ms, rounded
            (self.count, SUFFIX.decode(), FIRST_DAY))
        for verb in ("INSERT", "UPDATE", "DELETE"):
            conn.execute("CREATE TRIGGER bench_rows_%s BEFORE %s ON bench_rows BEGIN "
                         "SELECT RAISE(ABORT, 'bench_rows is read-only'); END" % (verb.lower(), verb))
        conn.execute("COMMIT")
