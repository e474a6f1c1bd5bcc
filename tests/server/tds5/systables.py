"""The system tables of every database, built from the server's state, and the evaluation of
the SELECTs that read them.

One in-memory sqlite database holds, per server database D, the tables "D.sysobjects",
"D.sysusers", "D.syscolumns", "D.systypes", "D.sysprocedures", "D.sysindexes" and
"D.sysprotects" with the columns (and the values) of ASE's tables; "master.sysdatabases" and
"sybsystemprocs.spt_datatype_info" beside them. They are rebuilt only when the schema of the
shared store, the procedures or the directory (owners, databases, grants) changed, so a
catalog of a thousand tables is not rebuilt per query.

Each database is its own sqlite file (sqlexec.Database); the `Directory` keeps what sqlite
does not: the owner of each object, the identity and check-constraint marks of columns, GRANT
and REVOKE.
"""

import functools
import re
import sqlite3
import threading

from . import catquery as CQ
from . import sqltext as Q
from . import types as T

# (uid, gid, name): dbo, guest, two users, the group public and a group with a member
# sysusers of the server's default database: (uid, gid, name): dbo, guest, two users, the group
# public and a group with a member
USERS = [(0, 0, "public"), (1, 0, "dbo"), (2, 0, "guest"), (3, 16384, "alice"), (4, 0, "bob"),
         (16384, 16384, "staff")]
# sysusers of every other database: the same uid names another user there, as uids are per database
OTHER_USERS = [(0, 0, "public"), (1, 0, "dbo"), (2, 0, "guest"), (3, 0, "carol"), (4, 0, "bob")]

# an object name qualified by one of those users, where a statement names an object
OWNER_PREFIX = r"(\b(?:from|join|into|update|table|view|on|exec|execute|proc|procedure)\s+|,\s*)" \
               r"(?:alice|bob|carol|guest)\s*\.\s*(?=[\w\[\"#])"


def users(session, database=None):
    """name -> uid of a database's users (the session's current database by default)."""
    return {name: uid for uid, _gid, name in _user_rows(session.db, database or session.database)}


def _user_rows(db, database):
    return USERS if database.lower() == db.default_db.lower() else OTHER_USERS

# kind -> (storage type code, ODBC 2 data_type, sql_data_type, data_precision, storage length,
#          numeric_scale, numeric_radix): the raw values of ASE's type table
_KINDS = {
    "bit": (50, -7, None, 1, 1, 0, 2), "tinyint": (48, -6, None, 3, 1, 0, 10),
    "smallint": (52, 5, None, 5, 2, 0, 10), "int": (56, 4, None, 10, 4, 0, 10),
    "bigint": (191, -5, None, 19, 8, 0, 10), "unsigned smallint": (65, 5, None, 5, 2, 0, 10),
    "unsigned int": (66, 4, None, 10, 4, 0, 10), "unsigned bigint": (67, -5, None, 20, 8, 0, 10),
    "float": (62, 6, None, 15, 8, None, 2), "real": (59, 7, None, 7, 4, None, 2),
    "money": (60, 3, None, 19, 8, 4, 10), "smallmoney": (122, 3, None, 10, 4, 4, 10),
    "datetime": (61, 11, 9, 23, 8, 3, None), "smalldatetime": (58, 11, 9, 16, 4, 0, None),
    "bigdatetime": (187, 11, 9, 26, 8, 6, None), "date": (49, 9, 9, 10, 4, None, None),
    "time": (51, 10, 9, 12, 4, 3, None), "bigtime": (188, 10, 9, 15, 8, 6, None),
    "text": (35, -1, None, 2147483647, 16, None, None), "image": (34, -4, None, 2147483647, 16, None, None),
    "unitext": (174, -10, None, 1073741823, 16, None, None),
    "char": (47, 1, None, None, None, None, None), "varchar": (39, 12, None, None, None, None, None),
    "binary": (45, -2, None, None, None, None, None), "varbinary": (37, -3, None, None, None, None, None),
    "unichar": (135, -8, None, None, None, None, None), "univarchar": (155, -9, None, None, None, None, None),
    "numeric": (63, 2, None, None, None, None, 10), "decimal": (55, 3, None, None, None, None, 10),
}
# systypes: (name, usertype, kind); a user type named after its base (unsigned ones as ASE names them)
_SYSTYPES = [
    ("char", 1, "char"), ("varchar", 2, "varchar"), ("binary", 3, "binary"), ("varbinary", 4, "varbinary"),
    ("tinyint", 5, "tinyint"), ("smallint", 6, "smallint"), ("int", 7, "int"), ("float", 8, "float"),
    ("numeric", 10, "numeric"), ("money", 11, "money"), ("datetime", 12, "datetime"), ("bit", 16, "bit"),
    ("sysname", 18, "varchar"), ("text", 19, "text"), ("image", 20, "image"), ("smallmoney", 21, "smallmoney"),
    ("smalldatetime", 22, "smalldatetime"), ("real", 23, "real"), ("nchar", 24, "char"),
    ("nvarchar", 25, "varchar"), ("decimal", 26, "decimal"), ("unichar", 34, "unichar"),
    ("univarchar", 35, "univarchar"), ("unitext", 36, "unitext"), ("date", 37, "date"), ("time", 38, "time"),
    ("bigint", 43, "bigint"), ("usmallint", 44, "unsigned smallint"), ("uint", 45, "unsigned int"),
    ("ubigint", 46, "unsigned bigint"), ("timestamp", 80, "varbinary"), ("bigdatetime", 187, "bigdatetime"),
    ("bigtime", 188, "bigtime"),
]
USERTYPE_KINDS = {usertype: kind for _name, usertype, kind in _SYSTYPES}
# the nullable storage codes of the fixed-size kinds (ASE stores a nullable int as intn)
_NULLABLE_CODE = {"bit": 50, "tinyint": 38, "smallint": 38, "int": 38, "bigint": 38, "unsigned smallint": 68,
                  "unsigned int": 68, "unsigned bigint": 68, "float": 109, "real": 109, "money": 110,
                  "smallmoney": 110, "datetime": 111, "smalldatetime": 111, "date": 123, "time": 147,
                  "numeric": 108, "decimal": 106}

_SCHEMA = {
    "sysusers": "suid int, uid int, gid int, name varchar(30), environ varchar(255)",
    "sysobjects": "name varchar(255), id int, uid int, type char(2), userstat smallint, sysstat smallint, "
                  "indexdel smallint, schemacnt smallint, sysstat2 int, crdate datetime, expdate datetime, "
                  "deltrig int, instrig int, updtrig int, seltrig int, ckfirst int, cache smallint, "
                  "loginame varchar(30)",
    "syscolumns": "id int, number smallint, colid smallint, status tinyint, type tinyint, length int, "
                  "offset smallint, usertype smallint, cdefault int, domain int, name varchar(255), "
                  "printfmt varchar(255), prec tinyint, scale tinyint, status2 int, xtype int, xdbid int",
    "systypes": "uid int, usertype smallint, variable bit, allownulls bit, type tinyint, length int, "
                "tdefault int, domain int, name varchar(255), printfmt varchar(255), prec tinyint, "
                "scale tinyint, ident tinyint, hierarchy tinyint, xtypeid int, xdbid int",
    "sysprocedures": "type smallint, id int, sequence int, status smallint, number smallint",
    "sysindexes": "name varchar(255), id int, indid smallint, status smallint, status2 smallint, keycnt smallint",
    "sysprotects": "id int, uid int, action smallint, protecttype tinyint, columns varchar(255), grantor int",
    "sysdatabases": "name varchar(30), dbid smallint, suid int, status smallint, crdate datetime",
    "spt_datatype_info": "ss_dtype tinyint, type_name varchar(30), data_type smallint, data_precision int, "
                         "numeric_scale smallint, numeric_radix smallint, length int, literal_prefix varchar(32), "
                         "literal_suffix varchar(32), create_params varchar(32), nullable smallint, "
                         "case_sensitive smallint, searchable smallint, unsigned_attribute smallint, "
                         "money smallint, auto_increment smallint, local_type_name varchar(128), aux int, "
                         "sql_data_type smallint, sql_datetime_sub smallint",
}
_PER_DATABASE = ("sysobjects", "sysusers", "syscolumns", "systypes", "sysprocedures", "sysindexes", "sysprotects")

# sysprotects.action of each privilege, as ASE numbers them
ACTIONS = {"references": 151, "select": 193, "insert": 195, "delete": 196, "update": 197, "execute": 224}


def column_types():
    """table -> {column: TypeSpec} of the system tables."""
    out = {}
    for table, text in _SCHEMA.items():
        out[table] = {}
        for piece in Q.split_top(text):
            name, declared = piece.strip().split(None, 1)
            out[table][name] = T.parse_declared(declared)
    return out


COLUMN_TYPES = column_types()


class Directory:
    """The server's catalog state beyond sqlite's schema; process-wide, guarded by a lock."""

    def __init__(self, default_db):
        self.lock = threading.RLock()
        self.default_db = default_db
        self.version = 0
        self.owners = {}      # (database lower, object lower) -> owner
        # Tables of one name and several owners: the first keeps the name in sqlite, each later
        # one is stored under a name of its own. (database lower, owner lower, name lower) ->
        # (sqlite name, owner, name), and the sqlite names back: (database lower, sqlite name
        # lower) -> (owner, name).
        self.shadows = {}
        self.shadowed = {}
        self.columns = {}     # (database lower, table lower) -> {column lower: (identity, checks)}
        self.ids = {}         # (database lower, object lower) -> id
        # (database, object lower, column lower or None, grantee uid, action, grantor uid,
        #  protecttype: 0 with grant option, 1 without)
        self.grants = []
        self.built = None     # (key, connection) of the system tables last built

    def changed(self):
        with self.lock:
            self.version += 1

    def object_id(self, database, name):
        key = (database.lower(), name.lower())
        with self.lock:
            if key not in self.ids:
                self.ids[key] = 1000000 + 16 * len(self.ids)
            return self.ids[key]

    def owner(self, database, name):
        with self.lock:
            return self.owners.get((database.lower(), name.lower()), "dbo")

    def shadow(self, database, owner, name):
        """The sqlite name of owner's table `name` when another owner's table holds the name;
        None otherwise."""
        with self.lock:
            found = self.shadows.get((database.lower(), owner.lower(), name.lower()))
            return found[0] if found else None

    def shadowed_owners(self, database, name):
        """The owners (lower case) of the tables `name` of a database stored under a name of their
        own."""
        with self.lock:
            return {k[1] for k in self.shadows if k[0] == database.lower() and k[2] == name.lower()}

    def has_shadows(self):
        with self.lock:
            return bool(self.shadows)

    def unshadow(self, database, stored):
        """(owner, name) of a table stored under a name of its own; None for any other."""
        with self.lock:
            return self.shadowed.get((database.lower(), stored.lower()))


def directory(db):
    """The directory of a Database (created with it on first use)."""
    found = getattr(db, "directory", None)
    if found is None:
        with _create_lock:
            found = getattr(db, "directory", None)
            if found is None:
                found = db.directory = Directory(db.default_db)
    return found


_create_lock = threading.Lock()


# ------------------------------------------------------------------ names of new objects

_OBJECT_NAME = re.compile(r"^\s*create\s+(?:unique\s+)?(?:(?:non)?clustered\s+)?(table|view|index)\s+"
                          r"((?:(?:\[[^\]]*\]|\w+)?\s*\.\s*)?(?:(?:\[[^\]]*\]|\w+)?\s*\.\s*)?(?:\[[^\]]*\]|#?\w+))", re.I)


def split_name(session, text):
    """(database, owner, name) of `[db.][owner.]name`, the current database and user filled in.
    An owner or database that does not exist is refused as the server refuses it."""
    from .sqlexec import SqlError
    parts = [Q.unquote(p.strip()) for p in text.split(".")]
    name = parts[-1]
    owner = parts[-2] if len(parts) > 1 else ""
    database = parts[-3] if len(parts) > 2 else ""
    database = database or session.database
    match = session.db.find_database(database)
    if match is None:
        raise SqlError(911, "Attempt to locate entry in sysdatabases for database '%s' by name failed - no entry "
                            "found under that name. Make sure that name is entered properly." % database)
    owner = owner or current_user(session)
    uid = users(session, match).get(owner)
    if uid is None or uid == 0 or uid >= 16384:
        raise SqlError(2760, "Specified owner name '%s' either does not exist or you do not have permission to "
                             "use it." % owner)
    return match, owner, name


def note_create(session, stmt):
    """Records the owner of a table or view being created (before it is): (database, owner,
    name), or None for another statement."""
    m = _OBJECT_NAME.match(Q.code_only(stmt))
    if not m or m.group(1).lower() == "index" or "#" in m.group(2):
        return None
    database, owner, name = split_name(session, stmt[m.start(2):m.end(2)])
    d = directory(session.db)
    key = (database.lower(), owner.lower(), name.lower())
    stored = "hv_own_%s_%s" % (owner.lower(), name.lower())
    with d.lock:
        if key in d.shadows and not _stored_exists(session, database, d.shadows[key][0]):
            del d.shadowed[(database.lower(), d.shadows.pop(key)[0].lower())]   # dropped since
        taken = object_exists(session, database, name) and \
            d.owners.get((database.lower(), name.lower()), "dbo").lower() != owner.lower()
        if taken and m.group(1).lower() == "table" and not re.search(r"[^\w]", stored):
            # another owner's table holds the name: this one is stored under a name of its own
            d.shadows[key] = (stored, owner, name)
            d.shadowed[(database.lower(), stored)] = (owner, name)
        elif key not in d.shadows:
            d.owners[(database.lower(), name.lower())] = owner
        d.changed()
    return database, owner, name


def _stored_exists(session, database, stored):
    return session.conn.execute("SELECT 1 FROM %s.sqlite_master WHERE type = 'table' AND lower(name) = ?"
                                % session.schema(database), (stored.lower(),)).fetchone() is not None


def resolve_table(session, database, owner, name):
    """(database, owner, sqlite name) of a table named in a statement, as the server finds it
    (find_table). A #temp table has neither database nor owner here."""
    if name.startswith("#"):
        return "", "", name
    found = session.db.find_database(database) if database else session.database
    database = found or database
    if not found:
        return database, owner, name
    owner, stored = find_table(session, database, owner, name) or (owner, name)
    return database, owner, stored


def find_table(session, database, owner, name, creating=False):
    """(owner, sqlite name) of the table `name` of a database as the server finds it: an owner
    given names that owner's table; without one the user's own table comes first, then dbo's.
    None where the table found so has none while another owner's table holds the name (the
    server answers 208). A name no table holds comes back as it is. While a table is being
    created (creating) its name is taken as recorded, before the table exists."""
    d = directory(session.db)
    holder = d.owner(database, name)
    shadowed = d.shadowed_owners(database, name)

    def own_table(who):
        if who.lower() in shadowed:
            stored = d.shadow(database, who, name)
            if creating or _stored_exists(session, database, stored):
                return who, stored
        if holder.lower() == who.lower() and (not shadowed or creating or _table_exists(session, database, name)):
            return holder, name
        return None

    found = own_table(owner) if owner else own_table(user_in(session, database)) or own_table("dbo")
    if found is None and (creating or not _table_exists(session, database, name)):
        found = owner or holder, name   # no table holds the name: sqlite reports it
    return found


def _table_exists(session, database, name):
    return session.conn.execute("SELECT 1 FROM %s.sqlite_master WHERE type IN ('table', 'view') AND lower(name) = ?"
                                % session.schema(database), (name.lower(),)).fetchone() is not None


# Where a statement names a table, and the name: `db.owner.t`, `db..t`, `owner.t` or `t`.
_TABLE_REF = re.compile(r"(\b(?:from|join|into|update|table)\s+|,\s*)"
                        r"(?:(\[[^\]]+\]|\w+)\s*\.\s*(\[[^\]]*\]|\w*)\s*\.\s*|(\[[^\]]+\]|\w+)\s*\.\s*)?"
                        r"(\[[^\]]+\]|#?\w+)(?![\w$#.\]])", re.I)


def shadow_refs(session, sql):
    """Names of tables as the server finds them (find_table): a table stored under a name of
    its own (see Directory.shadows) is named by that name, `owner.t` and `db.owner.t` where a
    statement names a table, and the bare name and `db..t` too where it is the one they find
    (the user's own, else dbo's), in the database in use and in another. In a select the table
    keeps its name as its alias. A name that finds no table while another owner's table holds it
    is refused (208). Every other name is left to _names."""
    from .sqlexec import SqlError
    d = directory(session.db)
    # found where literals and comments are blanked out, [names] kept
    masked = "".join(piece if kind == "code" or piece[0] == "[" else " " * len(piece)
                     for kind, piece in Q.segments(sql))
    if "." not in masked and not d.has_shadows():
        return sql
    verb = Q.first_word(sql)
    select, creating = verb == "select", verb == "create"
    out, pos = [], 0
    for m in _TABLE_REF.finditer(masked):
        db_text, owner_text, lone_owner, name = m.group(2), m.group(3), m.group(4), Q.unquote(m.group(5))
        if name.startswith("#"):
            continue
        if db_text is not None:
            database = session.db.find_database(Q.unquote(db_text))
            if database is None:
                continue   # _names refuses it
            owner = Q.unquote(owner_text)
        else:
            database, owner = session.database, Q.unquote(lone_owner) if lone_owner else ""
        if owner and owner not in users(session, database):
            if db_text is None:
                continue   # a qualifier that names no user: an alias's column, or sqlite's to refuse
            found = None   # `db.owner.t` of an owner the database does not know
        else:
            found = find_table(session, database, owner, name, creating)
        if found is None:
            raise SqlError(208, "%s not found. Specify owner.objectname or use sp_help to check whether the object "
                                "exists (sp_help may produce lots of output)." % name)
        stored = found[1]
        if stored.lower() == name.lower():
            continue   # the table that holds the name: _names drops the owner
        prefix = "" if database.lower() == session.database.lower() else sql[m.start(2):m.end(2)] + ".."
        aliased = _ALIAS_AFTER.match(masked, m.end()) is not None
        keep = select and m.group(1).strip().lower() in ("from", "join", ",") and not aliased
        out += [sql[pos:m.start()], m.group(1), prefix, stored, " " + name if keep else ""]
        pos = m.end()
    return "".join(out) + sql[pos:]


# a table alias after a table's name (a word that is not the next clause's)
_ALIAS_AFTER = re.compile(r"\s+(?:as\s+)?(?!(?:where|group|order|having|union|join|inner|left|right|full|cross|"
                          r"outer|on|holdlock|noholdlock|for|compute|set|values|select|plan|at)\b)[A-Za-z_\[]", re.I)


def note_columns(db, database, table, marks):
    """Identity and check-constraint marks of a new table's columns: {column: (identity, checks)}."""
    d = directory(db)
    with d.lock:
        d.columns[(database.lower(), table.lower())] = {k.lower(): v for k, v in marks.items()}
        d.changed()


def create_database(session, stmt):
    from .sqlexec import SqlError
    m = re.match(r"\s*create\s+database\s+(\[[^\]]+\]|\w+)\s*$", stmt, re.I)
    if not m:
        raise SqlError(102, "Incorrect syntax near 'database'.")
    name = Q.unquote(m.group(1))
    if not session.db.add_database(name):
        raise SqlError(1801, "Database '%s' already exists." % name)
    directory(session.db).changed()


def current_user(session):
    """The session's user in the current database (user_in)."""
    return user_in(session, session.database)


def user_in(session, database):
    """The session's user in a database: its login when that database's sysusers lists it, else
    the database owner (the login owns the databases it uses)."""
    uid = users(session, database).get(session.user)
    return session.user if uid is not None and 0 < uid < 16384 else "dbo"


# ------------------------------------------------------------------ GRANT and REVOKE

_GRANT = re.compile(r"^\s*(grant|revoke)\s+(.+?)\s+on\s+(\S+?)\s*(?:\(([^)]*)\))?\s+(?:to|from)\s+(.+?)"
                    r"(\s+with\s+grant\s+option)?(\s+cascade)?\s*$", re.I | re.S)


def grant(session, stmt):
    """GRANT/REVOKE privileges ON object [(columns)] TO/FROM users: recorded in sysprotects."""
    from .sqlexec import SqlError
    m = _GRANT.match(stmt)
    if not m:
        raise SqlError(102, "Incorrect syntax near '%s'." % stmt.split()[0])
    verb, privileges, target, columns, grantees = m.group(1).lower(), m.group(2), m.group(3), m.group(4), m.group(5)
    words = [p.strip().lower() for p in privileges.split(",")]
    if words == ["all"] or words == ["all privileges"]:
        words = ["select", "insert", "delete", "update", "references"]
    for word in words:
        if word not in ACTIONS:
            raise SqlError(102, "Incorrect syntax near '%s'." % word)
    database, _owner, name = split_name(session, target)
    if not object_exists(session, database, name):
        raise SqlError(208, "%s not found. Specify owner.objectname or use sp_help to check whether the object "
                            "exists (sp_help may produce lots of output)." % name)
    # execute goes with procedures only, the others with tables and views; columns only for
    # the privileges that name columns
    procedure = session.db.find_sql_procedure(database, name) is not None
    for word in words:
        if (word == "execute") != procedure or (columns and word not in ("select", "update", "references")):
            raise SqlError(4607, "Privilege %s may not be GRANTed or REVOKEd." % word.upper())
    grantable = bool(m.group(6))
    known = users(session, database)
    grantees = [Q.unquote(u.strip()) for u in grantees.split(",")]
    for user in grantees:
        if user not in known:
            raise SqlError(11110, "User '%s' does not exist in the current database." % user)
    cols = [c.strip().lower() for c in columns.split(",")] if columns else [None]
    d = directory(session.db)
    with d.lock:
        for user in grantees:
            for word in words:
                for col in cols:
                    entry = (database.lower(), name.lower(), col, known[user], ACTIONS[word],
                             known.get(current_user(session), 1), 0 if grantable else 1)
                    d.grants = [g for g in d.grants if g[:5] != entry[:5] and
                                not (col is None and g[:2] == entry[:2] and g[3:5] == entry[3:5])]
                    if verb == "grant":
                        d.grants.append(entry)
        d.changed()


def object_exists(session, database, name):
    if session.db.find_sql_procedure(database, name) is not None:
        return True
    row = session.conn.execute("SELECT 1 FROM %s.sqlite_master WHERE type IN ('table', 'view') AND lower(name) = ?"
                               % session.schema(database), (name.lower(),)).fetchone()
    return row is not None


# ------------------------------------------------------------------ building the tables


def _storage(spec):
    """(type code, length, prec, scale) of a column as syscolumns holds it."""
    kind = spec.kind
    code, _dt, _sql, _precision, length, _scale, _radix = _KINDS.get(kind, _KINDS["varchar"])
    if spec.nullable and kind in _NULLABLE_CODE:
        code = _NULLABLE_CODE[kind]
    if length is None:
        length = spec.length
    if kind in ("numeric", "decimal"):
        return code, spec.length, spec.precision, spec.scale
    return code, length, None, None


def _base_usertype(spec):
    if spec.usertype in (T.UT_NCHAR, T.UT_NVARCHAR, T.UT_SYSNAME, T.UT_TIMESTAMP):
        return spec.usertype
    base = T.parse_declared(spec.declared(), nullable=False)
    return base.usertype if base is not None else spec.usertype


def _key(session):
    schema = tuple(session.conn.execute("PRAGMA %s.schema_version" % session.schema(database)).fetchone()[0]
                   for database in session.db.database_names())
    procs = tuple(sorted((p.database.lower(), p.name.lower(), id(p)) for p in _all_procedures(session.db)))
    d = directory(session.db)
    return schema, hash(procs), d.version, tuple(session.db.database_names())


def _all_procedures(db):
    with db._procs_lock:
        return list(db._sql_procs.values())


def _build(session):
    """A new in-memory database with the system tables of every database."""
    d = directory(session.db)
    conn = sqlite3.connect(":memory:", check_same_thread=False, isolation_level=None)
    databases = session.db.database_names()
    for database in databases:
        for table in _PER_DATABASE:
            conn.execute('CREATE TABLE "%s.%s" (%s)' % (database.lower(), table, _SCHEMA[table]))
    conn.execute('CREATE TABLE "master.sysdatabases" (%s)' % _SCHEMA["sysdatabases"])
    conn.execute('CREATE TABLE "sybsystemprocs.spt_datatype_info" (%s)' % _SCHEMA["spt_datatype_info"])
    conn.executemany('INSERT INTO "master.sysdatabases" VALUES (?, ?, 1, 0, NULL)', list(_dbids(databases).items()))
    conn.executemany('INSERT INTO "sybsystemprocs.spt_datatype_info" VALUES (?, ?, ?, ?, ?, ?, ?, NULL, NULL, NULL, '
                     '1, 0, 3, NULL, 0, 0, ?, 0, ?, NULL)', _datatype_rows())
    # the nullable storage types: data_type 0 and no aux, the catalog texts derive the type from
    # the storage length (their magic strings)
    conn.executemany('INSERT INTO "sybsystemprocs.spt_datatype_info" VALUES (?, ?, 0, NULL, NULL, NULL, NULL, NULL, '
                     'NULL, NULL, 1, 0, 3, NULL, 0, 0, ?, NULL, NULL, NULL)', _NULLABLE_ROWS)
    system = {database.lower(): list(_PER_DATABASE) for database in databases}
    system["master"].append("sysdatabases")
    for database in databases:
        low = database.lower()
        schema = session.schema(database)
        tables = session.conn.execute("SELECT name, type FROM %s.sqlite_master WHERE type IN ('table', 'view') AND "
                                      "name NOT LIKE 'sqlite!_%%' ESCAPE '!' "
                                      "ORDER BY name" % schema).fetchall()
        prefix = 'INSERT INTO "%s.' % low
        conn.executemany(prefix + 'sysusers" VALUES (?, ?, ?, ?, NULL)',
                         [(uid if uid < 16384 else -2, uid, gid, name)
                          for uid, gid, name in _user_rows(session.db, database)])
        uids = {name: uid for uid, _gid, name in _user_rows(session.db, database)}
        conn.executemany(prefix + 'systypes" VALUES (1, ?, ?, 1, ?, ?, NULL, NULL, ?, NULL, ?, ?, NULL, NULL, NULL, NULL)',
                         _systypes_rows())
        objects, columns, procedures, indexes = [], [], [], []
        for name in system[low] + (["spt_datatype_info"] if low == "sybsystemprocs" else []):
            oid = d.object_id(database, name)
            objects.append((name, oid, 1, "U" if name == "spt_datatype_info" else "S"))
            for colid, (cname, spec) in enumerate(COLUMN_TYPES[name].items(), 1):
                columns.append(_column_row(oid, colid, cname, spec, (False, 0), colid))
        for name, kind in tables:
            # a table stored under a name of its own shows its own name and owner
            owner, shown = d.unshadow(database, name) or (d.owner(database, name), name)
            oid = d.object_id(database, name)
            objects.append((shown, oid, uids.get(owner, 1), "U" if kind == "table" else "V"))
            marks = d.columns.get((low, name.lower()), {})
            bit = 0
            for cid, cname, decl, _notnull, _default, _pk in session.conn.execute(
                    'PRAGMA %s.table_info("%s")' % (schema, name.replace('"', '""'))).fetchall():
                spec = session.db.catalog.spec_for_decltype(decl) or T.parse_declared("varchar(255)")
                columns.append(_column_row(oid, cid + 1, cname, spec, marks.get(cname.lower(), (False, 0)), bit))
                bit += spec.kind == "bit"
            if kind == "table":
                indexes.extend(_index_rows(session, schema, name, oid))
        for proc in _all_procedures(session.db):
            if proc.database.lower() != low:
                continue
            oid = d.object_id(database, proc.name)
            objects.append((proc.name, oid, uids.get(proc.owner, 1), "P"))
            # the stored tree takes several rows (sequence 0, 1, ...) for a long procedure
            procedures += [(oid, sequence) for sequence in range(1 + len(proc.text or "") // 255)]
            for colid, p in enumerate(proc.params, 1):
                code, length, prec, scale = _storage(T.parse_declared(p.spec.declared(), nullable=False) or p.spec)
                columns.append((oid, 1, colid, 0, code, length, 0, _base_usertype(p.spec), 0, 0, "@" + p.name, None,
                                prec, scale, 2 if p.is_output else 1, None, None))
        conn.executemany(prefix + 'sysobjects" VALUES (?, ?, ?, ?, 0, 0, 0, 0, 0, NULL, NULL, 0, 0, 0, 0, 0, 0, NULL)',
                         objects)
        conn.executemany(prefix + 'syscolumns" VALUES (%s)' % ", ".join("?" * 17), columns)
        conn.executemany(prefix + 'sysprocedures" VALUES (0, ?, ?, 0, 1)', procedures)
        conn.executemany(prefix + 'sysindexes" VALUES (?, ?, ?, ?, 0, ?)', indexes)
        conn.executemany(prefix + 'sysprotects" VALUES (?, ?, ?, ?, ?, ?)',
                         [(d.object_id(database, obj), uid, action, kind, col, grantor)
                          for db_name, obj, col, uid, action, grantor, kind in d.grants if db_name == low])
    _functions(conn)
    return conn


def _column_row(oid, colid, name, spec, marks, bit):
    identity, checks = marks
    code, length, prec, scale = _storage(spec)
    status = 0x08 if spec.nullable else 0
    if spec.kind == "bit":
        status |= bit & 7          # a bit column's position in its byte
    if checks > 1:
        status |= 0x10
    if identity:
        status |= 0x80
    return (oid, 0, colid, status, code, length, 0, _base_usertype(spec), 0, 0, name, None, prec, scale, 0, None, None)


def _index_rows(session, schema, table, oid):
    rows = []
    for indid, (_seq, index, unique, origin, _partial) in enumerate(session.conn.execute(
            'PRAGMA %s.index_list("%s")' % (schema, table.replace('"', '""'))).fetchall(), 2):
        keys = session.conn.execute('PRAGMA %s.index_info("%s")' % (schema, index.replace('"', '""'))).fetchall()
        status = (0x02 if unique else 0) | (0x800 if origin == "pk" else 0x1000 if origin == "u" else 0)
        rows.append((index, oid, indid, status, len(keys)))
    return rows


def index_columns(session, index, database=None):
    return [r[2] for r in session.conn.execute('PRAGMA %s.index_info("%s")' % (
        session.schema(database or session.database), index.replace('"', '""'))).fetchall()]


def _systypes_rows():
    rows = []
    for name, usertype, kind in _SYSTYPES:
        code, _dt, _sql, _precision, length, scale, _radix = _KINDS[kind]
        variable = 1 if kind in ("varchar", "varbinary", "univarchar") else 0
        if length is None:
            length = {"char": 255, "varchar": 255, "binary": 255, "varbinary": 255, "unichar": 510,
                      "univarchar": 510, "numeric": 17, "decimal": 17}[kind]
        if name == "sysname":
            length = 30
        if name == "timestamp":
            length = 8
        rows.append((usertype, variable, code, length, name, None, scale if scale is not None else None))
    return rows


_NULLABLE_ROWS = [(38, "intn", "intn"), (109, "floatn", "floatn"), (110, "moneyn", "moneyn"),
                  (111, "datetimn", "datetimn")]


def _datatype_rows():
    rows = []
    for kind, (code, data_type, sql_type, precision, length, scale, radix) in _KINDS.items():
        name = {"unsigned smallint": "usmallint", "unsigned int": "uint", "unsigned bigint": "ubigint"}.get(kind, kind)
        rows.append((code, name, data_type, precision, scale, radix, length, name, sql_type))
    return rows


# ------------------------------------------------------------------ functions of the evaluation

_CURRENT = threading.local()


@functools.lru_cache(maxsize=256)
def _declared(declared):
    return T.parse_declared(declared)


def _convert(declared, value):
    """convert(type, value) as the server converts: to bit every non-zero number is 1."""
    if value is None:
        return None
    spec = _declared(declared)
    kind = spec.kind
    try:
        if kind == "bit":
            return 1 if (float(value) if isinstance(value, str) else value) != 0 else 0
        if kind in ("tinyint", "smallint", "int", "bigint", "unsigned smallint", "unsigned int", "unsigned bigint"):
            return int(float(value)) if isinstance(value, str) else int(value)
        if kind in ("float", "real"):
            return float(value)
        if kind in ("char", "varchar", "unichar", "univarchar", "text"):
            text = value if isinstance(value, str) else str(value)
            return text[:spec.length] if kind not in ("text",) else text
    except ValueError:
        raise sqlite3.OperationalError("hv: Implicit conversion of '%s' to %s is not allowed" % (value, declared))
    return value


def _like(pattern, value, escape=None):
    if pattern is None or value is None:
        return None
    return 1 if _like_rx(pattern, escape).match(str(value)) else 0


_LIKE_CACHE = {}


def _like_rx(pattern, escape=None):
    key = (pattern, escape)
    found = _LIKE_CACHE.get(key)
    if found is not None:
        return found
    out, i = [], 0
    while i < len(pattern):
        ch = pattern[i]
        if escape and ch == escape and i + 1 < len(pattern):
            out.append(re.escape(pattern[i + 1]))
            i += 2
            continue
        if ch == "%":
            out.append(".*")
        elif ch == "_":
            out.append(".")
        elif ch == "[":
            close = pattern.find("]", i + 2)
            if close < 0:
                out.append(re.escape(ch))
            else:
                body = pattern[i + 1:close]
                negate = body.startswith("^")
                body = body[1:] if negate else body
                chars = "".join("\\" + c if c in "\\]^[" else c for c in body)
                out.append("[%s%s]" % ("^" if negate else "", chars))
                i = close
        else:
            out.append(re.escape(ch))
        i += 1
    rx = re.compile("".join(out) + r"\Z", re.S | re.I)
    if len(_LIKE_CACHE) > 1000:
        _LIKE_CACHE.clear()
    _LIKE_CACHE[key] = rx
    return rx


def _substring(text, start, length):
    if text is None or start is None or length is None:
        return None
    text = str(text)
    if length < 0:
        return None
    end = start + length - 1
    start = max(start, 1)
    if end < start or start > len(text):
        return None
    return text[start - 1:end]


def _session():
    session = getattr(_CURRENT, "session", None)
    if session is None:
        raise sqlite3.OperationalError("hv: no session")
    return session


def _user_name(uid=None):
    session = _session()
    if uid is None:
        return current_user(session)
    return next((name for u, _g, name in _user_rows(session.db, session.database) if u == uid), None)


def _user_id(name=None):
    session = _session()
    return users(session).get(current_user(session) if name is None else name)


def _dbids(databases):
    """name -> dbid: the system databases as the server numbers them, then the others by name."""
    fixed = {"master": 1, "tempdb": 2, "sybsystemprocs": 4}
    ids = {d: fixed[d.lower()] for d in databases if d.lower() in fixed}
    others = sorted((d for d in databases if d.lower() not in fixed), key=str.lower)
    ids.update((d, dbid) for dbid, d in enumerate(others, 5))
    return ids


def _db_id(name=None):
    name = str(_session().database if name is None else name).lower()
    return next((i for d, i in _dbids(_session().db.database_names()).items() if d.lower() == name), None)


def _object_id(name):
    session = _session()
    database, _owner, short = (lambda p: (p[-3] if len(p) > 2 and p[-3] else session.database, None, p[-1]))(
        [Q.unquote(x) for x in str(name).split(".")])
    if not object_exists(session, database, short) and short.lower() not in COLUMN_TYPES:
        return None
    return directory(session.db).object_id(database, short)


def _object_name(oid):
    d = directory(_session().db)
    with d.lock:
        return next((name for (_db, name), i in d.ids.items() if i == oid), None)


def _index_col(table, indid, keyno, _uid=None):
    """index_col(table, indid, keyno): the table in the current database unless it names one."""
    session = _session()
    parts = [Q.unquote(x) for x in str(table).split(".")]
    database = session.db.find_database(parts[-3]) if len(parts) > 2 and parts[-3] else session.database
    if database is None:
        return None
    indexes = session.conn.execute('PRAGMA %s.index_list("%s")' % (
        session.schema(database), parts[-1].replace('"', '""'))).fetchall()
    if not 2 <= indid < len(indexes) + 2:
        return None
    keys = index_columns(session, indexes[indid - 2][1], database)
    return keys[keyno - 1] if 1 <= keyno <= len(keys) else None


def _functions(conn):
    conn.create_function("hv_convert", 2, _convert, deterministic=True)
    conn.create_function("like", 2, _like, deterministic=True)
    conn.create_function("like", 3, _like, deterministic=True)
    conn.create_function("hv_ascii", 1, lambda s: ord(str(s)[0]) if s not in (None, "") else None, deterministic=True)
    conn.create_function("hv_char", 1, lambda n: chr(n) if n is not None and 0 <= n < 256 else None, deterministic=True)
    conn.create_function("hv_substring", 3, _substring, deterministic=True)
    conn.create_function("hv_charindex", 2, lambda a, b: None if a is None or b is None else str(b).find(str(a)) + 1,
                         deterministic=True)
    conn.create_function("hv_user_name", 0, _user_name)
    conn.create_function("hv_user_name", 1, _user_name)
    conn.create_function("hv_user_id", 0, _user_id)
    conn.create_function("hv_user_id", 1, _user_id)
    conn.create_function("hv_db_name", 0, lambda: _session().database)
    conn.create_function("hv_db_id", 0, _db_id)
    conn.create_function("hv_db_id", 1, _db_id)
    conn.create_function("hv_object_id", 1, _object_id)
    conn.create_function("hv_object_name", 1, _object_name)
    conn.create_function("hv_get_xtypename", 2, lambda _x, _db: None)
    conn.create_function("hv_index_col", 3, _index_col)
    conn.create_function("hv_index_col", 4, _index_col)


# ------------------------------------------------------------------ evaluation


def _table_name(session, database, table):
    from .sqlexec import SqlError
    low = table.lower()
    if low not in COLUMN_TYPES:
        raise CQ.CatalogError("The catalog evaluation of the test server reads only system tables, not '%s'." % table)
    database = (database or session.database).lower()
    if database not in {d.lower() for d in session.db.database_names()}:
        raise SqlError(911, "Attempt to locate entry in sysdatabases for database '%s' by name failed - no entry "
                            "found under that name. Make sure that name is entered properly." % database)
    if low == "sysdatabases":
        database = "master"
    if low == "spt_datatype_info":
        if database != "sybsystemprocs":
            raise SqlError(208, "%s not found. Specify owner.objectname or use sp_help to check whether the object "
                                "exists (sp_help may produce lots of output)." % table)
    return '"%s.%s"' % (database, low)


def evaluate(session, text):
    """(columns as (name, TypeSpec), rows) of a SELECT over the system tables."""
    from .sqlexec import SqlError
    try:
        query = CQ.Query(text)
        query.expand_stars(lambda table: list(COLUMN_TYPES.get(table.lower(), {})))
        sql = CQ.Translator(lambda database, table: _table_name(session, database, table),
                            COLUMN_TYPES).translate(query)
    except CQ.CatalogError as e:
        raise SqlError(e.number, e.text)
    d = directory(session.db)
    with d.lock:
        key = _key(session)
        if d.built is None or d.built[0] != key:
            d.built = (key, _build(session))
        conn = d.built[1]
        _CURRENT.session = session
        try:
            cursor = conn.execute(sql)
            rows = cursor.fetchall()
        except sqlite3.Error as e:
            message = str(e)
            raise SqlError(102 if "syntax" in message else 14216,
                           message[4:] if message.startswith("hv: ") else
                           "The catalog evaluation of the test server cannot run this text: %s" % message)
        finally:
            _CURRENT.session = None
    names = [c[0] for c in cursor.description]
    specs = _result_types(query, rows)
    return [(n, s) for n, s in zip(names, specs)], _fitted(specs, rows)


_INTS = ["tinyint", "smallint", "int", "bigint"]


def _combine(a, b):
    if a is None:
        return b
    if b is None:
        return a
    if a.kind in _INTS and b.kind in _INTS:
        return a if _INTS.index(a.kind) >= _INTS.index(b.kind) else b
    if a.kind in ("char", "varchar") and b.kind in ("char", "varchar"):
        return T.parse_declared("varchar(%d)" % max(a.length, b.length, 1))
    return a


def _expr_type(tokens, tables):
    """The declared type of a select expression, from its form: convert/cast, a column, a
    literal, CASE, a function or arithmetic."""
    while len(tokens) > 2 and tokens[0].text == "(" and CQ._split_top(tokens[1:-1], lambda t: False) and \
            _closes(tokens):
        tokens = tokens[1:-1]
    if not tokens:
        return None
    first = tokens[0]
    if len(tokens) == 1:
        if first.kind == "string":
            body = first.text[2:-1] if first.text[0] in "Nn" else first.text[1:-1]
            return T.parse_declared("varchar(%d)" % max(len(body.replace("''", "'")), 1))
        if first.kind == "number":
            return T.parse_declared("int" if re.fullmatch(r"\d+", first.text) else "float")
        if first.low == "null":
            return None
        return _column_type(None, CQ.name_of(first), tables)
    if len(tokens) == 3 and tokens[1].text == ".":
        return _column_type(CQ.name_of(tokens[0]).lower(), CQ.name_of(tokens[2]), tables)
    if first.low == "case" and tokens[-1].low == "end":
        result, depth = None, 0
        for i, tok in enumerate(tokens[1:-1], 1):
            if tok.low == "case":
                depth += 1
            elif tok.low == "end":
                depth -= 1
            elif depth == 0 and tok.low in ("then", "else"):
                j, inner = i + 1, 0
                while j < len(tokens) - 1 and not (inner == 0 and tokens[j].low in ("when", "else", "end")):
                    inner += (tokens[j].low == "case") - (tokens[j].low == "end")
                    j += 1
                result = _combine(result, _expr_type(tokens[i + 1:j], tables))
        return result
    if first.kind == "word" and tokens[1].text == "(" and _closes(tokens[1:]):
        name = first.low
        args = CQ._split_top(tokens[2:-1], lambda t: t.text == ",")
        if name == "convert":
            return T.parse_declared(" ".join(t.text for t in args[0]))
        if name == "cast":
            inner = tokens[2:-1]
            at = max(i for i, t in enumerate(inner) if t.low == "as")
            declared = " ".join(t.text for t in inner[at + 1:])
            spec = T.parse_declared({"varchar": "varchar(30)", "char": "char(30)", "integer": "int"}.get(
                declared.lower(), declared))
            return spec
        kind = CQ._FUNCTIONS.get(name, (None, None))[1]
        if kind == "arg":
            return _expr_type(args[0], tables)
        if kind == "args":
            result = None
            for arg in args:
                result = _combine(result, _expr_type(arg, tables))
            return result
        return T.parse_declared(kind) if kind else None
    result = None
    for operand in CQ._split_top(tokens, lambda t: t.text in ("+", "-", "*", "/", "%", "||")):
        result = _combine(result, _expr_type(operand, tables))
    return result


def _closes(tokens):
    """Whether the parenthesis at tokens[0] closes at the last token."""
    depth = 0
    for i, tok in enumerate(tokens):
        depth += (tok.text == "(") - (tok.text == ")")
        if depth == 0:
            return i == len(tokens) - 1
    return False


def _column_type(alias, column, tables):
    candidates = [table for a, table in tables if alias is None or a == alias]
    for table in candidates:
        spec = COLUMN_TYPES.get(table, {}).get(column.lower())
        if spec is not None:
            return spec
    return None


def _result_types(query, rows):
    specs = None
    for select in query.selects:
        tables = [(alias.lower(), table.lower()) for _db, table, alias in select.tables]
        here = [_expr_type(expr, tables) for expr, _alias in select.items]
        specs = here if specs is None else [_combine(a, b) for a, b in zip(specs, here)]
    out = []
    for i, spec in enumerate(specs):
        if spec is None:
            values = [r[i] for r in rows if r[i] is not None]
            spec = T.parse_declared("int" if values and all(isinstance(v, int) for v in values) else "varchar(30)")
        elif spec.kind in ("char", "varchar"):
            longest = max((len(str(r[i])) for r in rows if r[i] is not None), default=0)
            spec = T.parse_declared("%s(%d)" % (spec.kind, max(spec.length, min(longest, 255), 1)))
        else:
            spec = T.parse_declared(spec.declared())
        out.append(spec)
    return out


def _fitted(specs, rows):
    """The rows with values of the columns' kinds: a number in a character column becomes its
    text, a float or text in an integer column an integer (columns already right stay as sqlite
    gave them)."""
    fixes = []
    for i, spec in enumerate(specs):
        want, make = (str, str) if spec.kind in ("char", "varchar") else (int, lambda v: int(float(v))) \
            if spec.kind in _INTS else (None, None)
        if want is not None and any(r[i] is not None and not isinstance(r[i], want) for r in rows):
            fixes.append((i, want, make))
    if not fixes:
        return rows
    out = []
    for row in rows:
        row = list(row)
        for i, want, make in fixes:
            if row[i] is not None and not isinstance(row[i], want):
                row[i] = make(row[i])
        out.append(tuple(row))
    return out



def write(session, out, text):
    """(token, status, count) after answering a SELECT over the system tables; None for another
    statement."""
    from . import results as R
    from . import tokens as K
    if not CQ.reads_system_tables(text):
        return None
    columns, rows = evaluate(session, text)
    count = R.write_result(session, out, [K.Column(name, spec) for name, spec in columns], rows)
    session.last_rowcount = count
    return K.TOK_DONE, (0 if session.nocount else K.DONE_COUNT), count


# ------------------------------------------------------------------ identity and timestamp columns


def special_column(name, declared, tail_code, specials):
    """(declared type, nullable) of an identity or timestamp column, noted in specials; None for
    another column. Neither is sqlite's key: the server fills them in with triggers."""
    from .sqlexec import SqlError
    if re.search(r"\bidentity\b", tail_code):
        spec = T.parse_declared(declared, nullable=False)
        if spec is None or spec.kind not in ("numeric", "decimal", "tinyint", "smallint", "int", "bigint",
                                              "unsigned smallint", "unsigned int", "unsigned bigint") or spec.scale:
            raise SqlError(2749, "Identity column '%s' must be of type numeric with scale 0, or an integer type."
                           % Q.unquote(name))
        if any(kind == "identity" for kind, _c in specials):
            raise SqlError(2739, "Only one identity column is allowed per table.")
        specials.append(("identity", Q.unquote(name)))
        return declared, False
    if " ".join(declared.lower().split()) == "timestamp":
        if any(kind == "timestamp" for kind, _c in specials):
            raise SqlError(2738, "A table can only have one timestamp column.")
        specials.append(("timestamp", Q.unquote(name)))
        return declared, False
    return None


def trigger_tag(table):
    """What names a table's triggers: its name in hex, distinct for distinct names (tables "id t"
    and "id_t" get triggers of their own)."""
    return table.encode().hex()


def special_triggers(table, specials, schema="main", counter="tempdb"):
    """The triggers that fill in the identity and timestamp columns of a new table and refuse
    explicit values, as the server refuses them. They live in the schema of the table (sqlite
    binds the names of a trigger's body there). The timestamp values come from the database's
    counter (the functions hv_dbts and hv_nextts of sqlexec.Database.connect, `counter` naming
    the database, "tempdb" the session's own for its #temp tables): kept outside the tables, so
    that no name of the user's is taken by it."""
    quoted = '"%s"' % table.replace('"', '""')
    tag = trigger_tag(table)
    # a #temp table's rows put back by a rollback (tempundo) keep their identity and timestamp
    restored = " AND NOT hv_restoring()" if schema == "temp" else ""
    counter = "'%s'" % counter.lower().replace("'", "''")
    out = []
    for kind, column in specials:
        col = '"%s"' % column.replace('"', '""')
        if kind == "identity":
            refuse = ("hv:584:Explicit value specified for identity field in table '%s' when 'SET IDENTITY_INSERT' "
                      "is OFF." % table).replace("'", "''")
            out += ["CREATE TRIGGER " + schema + ".hv_idins_%s BEFORE INSERT ON %s WHEN NEW.%s IS NOT NULL%s BEGIN "
                    "SELECT RAISE(ABORT, '%s'); END" % (tag, quoted, col, restored, refuse),
                    "CREATE TRIGGER " + schema + ".hv_idset_%s AFTER INSERT ON %s WHEN 1%s BEGIN UPDATE %s SET %s = NEW.rowid "
                    "WHERE rowid = NEW.rowid; END" % (tag, quoted, restored, quoted, col),
                    "CREATE TRIGGER " + schema + ".hv_idupd_%s BEFORE UPDATE OF %s ON %s WHEN OLD.%s IS NOT NULL BEGIN "
                    "SELECT RAISE(ABORT, 'hv:8102:Cannot update identity column ''%s''.'); END"
                    % (tag, col, quoted, col, column.replace("'", "''"))]
        else:
            # the update that stamps a row passes the check of hv_tsupd: its value is the current one
            out += ["CREATE TRIGGER " + schema + ".hv_tsins_%s BEFORE INSERT ON %s WHEN NEW.%s IS NOT NULL%s BEGIN "
                    "SELECT RAISE(ABORT, 'hv:273:Cannot insert a non-null value into a timestamp column. Use "
                    "INSERT with a column list or with a default of NULL for the timestamp column.'); END"
                    % (tag, quoted, col, restored),
                    "CREATE TRIGGER " + schema + ".hv_tsupd_%s BEFORE UPDATE OF %s ON %s WHEN NEW.%s IS NOT OLD.%s AND "
                    "NEW.%s IS NOT hv_timestamp(hv_dbts(%s)) BEGIN "
                    "SELECT RAISE(ABORT, 'hv:272:Cannot update a timestamp column.'); END"
                    % (tag, col, quoted, col, col, col, counter),
                    "CREATE TRIGGER " + schema + ".hv_tsnew_%s AFTER INSERT ON %s WHEN 1%s BEGIN "
                    "UPDATE %s SET %s = hv_timestamp(hv_nextts(%s)) WHERE rowid = NEW.rowid; END"
                    % (tag, quoted, restored, quoted, col, counter),
                    "CREATE TRIGGER " + schema + ".hv_tschg_%s AFTER UPDATE ON %s WHEN NEW.%s IS OLD.%s BEGIN "
                    "UPDATE %s SET %s = hv_timestamp(hv_nextts(%s)) WHERE rowid = NEW.rowid; END"
                    % (tag, quoted, col, col, quoted, col, counter)]
    return out


def drop_index(session, stmt):
    """ASE's DROP INDEX [[db.]owner.]table.index as sqlite's DROP INDEX schema.index (sqlite's
    index names are unique in each database's file)."""
    from .sqlexec import SqlError
    m = re.match(r"\s*drop\s+index\s+((?:[^.,\s]*\s*\.\s*)+)?([^.,\s]+)\s*$", stmt, re.I)
    if not m or not m.group(1) or not m.group(1).split(".")[-2].strip():
        raise SqlError(102, "Incorrect syntax near 'index'.")
    parts = [p.strip() for p in m.group(1).split(".")[:-1]]
    database = session.database
    if len(parts) == 3:
        database = session.db.find_database(Q.unquote(parts[0]))
        if database is None:
            raise SqlError(911, "Attempt to locate entry in sysdatabases for database '%s' by name failed - no "
                                "entry found under that name. Make sure that name is entered properly."
                           % Q.unquote(parts[0]))
    elif len(parts) > 3:
        raise SqlError(102, "Incorrect syntax near 'index'.")
    return "DROP INDEX %s.%s" % (session.schema(database), m.group(2))


_CREATE_INDEX = re.compile(r"^(\s*create\s+(?:unique\s+)?(?:(?:non)?clustered\s+)?index\s+)(\[[^\]]+\]|\w+)(\s+on\s+)"
                           r"((?:(?:\[[^\]]*\]|\w*)\s*\.\s*){2}(?:\[[^\]]+\]|\w+))", re.I)


def create_index(session, stmt):
    """CREATE INDEX name ON db.owner.table (...) for a table of another database as sqlite
    has it: the index name carries the database's schema, the table is named plainly."""
    m = _CREATE_INDEX.match(stmt)
    if not m:
        return stmt
    database, _owner, table = split_name(session, m.group(4))
    if database.lower() == session.database.lower():
        return stmt
    return m.group(1) + "%s.%s" % (session.schema(database), m.group(2)) + m.group(3) + \
        '"%s"' % table.replace('"', '""') + stmt[m.end():]


def prefix_database(name):
    """The database of a called name `db.owner.proc` or `db..proc`, else None."""
    parts = [Q.unquote(p.strip()) for p in name.split(".")]
    return parts[0] if len(parts) == 3 and parts[0] else None


def identity_column(session, table, database=None):
    """The identity column of a table of a database (the one in use by default), lower case,
    or None."""
    d = directory(session.db)
    with d.lock:
        marks = d.columns.get(((database or session.database).lower(), table.lower()), {})
    return next((column for column, (identity, _checks) in marks.items() if identity), None)


_INSERT_VALUES = re.compile(r"^(\s*insert\s+(?:into\s+)?)((?:\w+\s*\.\s*){0,2}\w+)(\s+values\s*\()", re.I)


def insert_without_identity(session, stmt):
    """INSERT t VALUES (...) into a table with an identity column lists the other columns, as
    the server leaves the identity column out of a VALUES list without column names."""
    m = _INSERT_VALUES.match(stmt)
    if not m:
        return stmt
    parts = [Q.unquote(p.strip()) for p in m.group(2).split(".")]
    table = parts[-1]
    database = session.db.find_database(parts[0]) if len(parts) == 3 else session.database
    if database is None:
        return stmt
    identity = identity_column(session, table, database)
    if identity is None:
        return stmt
    names = [r[1] for r in session.conn.execute('PRAGMA %s.table_info("%s")' % (
        session.schema(database), table.replace('"', '""'))).fetchall() if r[1].lower() != identity]
    if not names:
        return stmt   # the table is gone (its marks outlive a DROP): sqlite reports it missing
    listed = ", ".join(n if re.fullmatch(r"\w+", n) else '"%s"' % n.replace('"', '""') for n in names)
    return m.group(1) + m.group(2) + " (%s)" % listed + \
        stmt[m.end(2):]


_SUBQUERY = re.compile(r"(\bexists\s*)?\(\s*select\b", re.I)


def system_subqueries(session, expression):
    """An expression with its subqueries over the system tables answered: `exists (select ...)`
    becomes true or false, `(select ...)` its first value (IF and WHILE conditions, SET)."""
    from . import results as R
    if not any(name in expression.lower() for name in CQ.SYSTEM_TABLES):
        return expression
    masked = Q.code_only(expression)
    out, pos = [], 0
    for m in _SUBQUERY.finditer(masked):
        if m.start() < pos:
            continue
        open_pos = masked.index("(", m.start())
        close = Q.find_close(masked, open_pos)
        inner = expression[open_pos + 1:close] if close > 0 else ""
        if not CQ.reads_system_tables(inner):
            continue
        rows = evaluate(session, inner)[1]
        if m.group(1):
            answer = "(1 = %d)" % (1 if rows else 0)
        else:
            answer = R.sql_literal(rows[0][0]) if rows else "NULL"
        out += [expression[pos:m.start()], answer]
        pos = close + 1
    return "".join(out) + expression[pos:]
