"""Undo of #temp writes made inside a transaction whose sqlite transaction is committed and
begun again to keep its view of the shared tables fresh (see Session._fresh_snapshot)."""

import itertools
import re
import sqlite3

from . import sqltext as Q


class TempUndo:
    """#temp writes inside a transaction. sqlite keeps a transaction's view of the shared tables
    from its first read to its end; a transaction that has not written them (it may have written
    #temp tables) is committed and begun again in sqlite before each statement, so that it sees
    what other sessions commit and never meets a false deadlock. What ASE's rollback must still
    undo is kept here: a copy of each #temp table taken before the transaction first writes it,
    and the #temp tables it created. Inside a savepoint, sqlite's own rollback does it (the
    transaction then counts as a writer)."""

    _TARGET = re.compile(r"\s*(?:insert\s+(?:into\s+)?|update\s+|delete\s+(?:from\s+)?|create\s+table\s+)"
                         r"(?:tempdb\s*\.\s*\w*\s*\.\s*)?(#\w+)\s*(?:[(\s]|$)", re.I)

    def __init__(self, session):
        self.session = session
        self.copies = {}       # #temp table (lower case) -> (its name, the copy's name)
        self.created = []      # #temp tables created in the transaction
        self._names = itertools.count(1)

    def begin(self):
        self.copies = {}
        self.created = []

    def write(self, stmt):
        """Prepares a write; False when it is not one this class can undo (anything but
        INSERT/UPDATE/DELETE of a #temp table or CREATE TABLE #name)."""
        m = self._TARGET.match(Q.code_only(stmt))
        if not m:
            return False
        name = m.group(1)
        key = name.lower()
        conn = self.session.conn
        if re.match(r"\s*create", stmt, re.I):
            exists = conn.execute("select 1 from sqlite_temp_master where type = 'table' and name = ?", (name,))
            if exists.fetchone() is None:   # (a CREATE of an existing table fails: no undo)
                self.created.append(name)
        elif key not in self.copies and name not in self.created:
            copy = self._copy_name(conn)
            try:
                # the rowid goes with each row: an identity column's value is its row's rowid
                conn.execute('CREATE TEMP TABLE "%s" AS SELECT rowid AS "#rowid", * FROM temp."%s"'
                             % (copy, name.replace('"', '""')))
            except sqlite3.Error:
                return False   # no such table: the write itself reports it
            self.copies[key] = (name, copy)
        return True

    @staticmethod
    def _restore(conn, name, copy):
        """The table's rows as the copy holds them, with their rowids; the triggers that fill in
        identity and timestamp values leave the rows as they were."""
        target = 'temp."%s"' % name.replace('"', '""')
        columns = ", ".join('"%s"' % r[1].replace('"', '""')
                            for r in conn.execute("PRAGMA temp.table_info(\"%s\")" % name.replace('"', '""')))
        conn.execute("DELETE FROM " + target)
        conn.restoring = True
        try:
            conn.execute('INSERT INTO %s (rowid, %s) SELECT "#rowid", %s FROM temp."%s" ORDER BY "#rowid"'
                         % (target, columns, columns, copy))
        finally:
            conn.restoring = False

    def _copy_name(self, conn):
        """A name for a copy: a #temp table's, so that it never hides a table of the database
        (a temp table answers first for an unqualified name), and none the session has."""
        existing = {r[0].lower() for r in conn.execute("select name from sqlite_temp_master where type = 'table'")}
        while True:
            copy = "#hv_undo_%d" % next(self._names)
            if copy not in existing:
                return copy

    def committed(self):
        for _name, copy in self.copies.values():
            self.session.conn.execute('DROP TABLE IF EXISTS temp."%s"' % copy)
        self.begin()

    def rolled_back(self):
        """After sqlite's rollback: what sqlite committed along the way is undone from the copies
        (those made since the last commit went with the rollback, as did the writes they cover)."""
        conn = self.session.conn
        for name in self.created:
            conn.execute('DROP TABLE IF EXISTS temp."%s"' % name)
        existing = {r[0] for r in conn.execute("select name from sqlite_temp_master where type = 'table'")}
        for name, copy in self.copies.values():
            if copy in existing:
                if name in existing:
                    self._restore(conn, name, copy)
                conn.execute('DROP TABLE temp."%s"' % copy)
        self.begin()
