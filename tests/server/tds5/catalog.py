"""Side catalog of declared column types, the procedure registry and the plugin hook.

Tables are created in sqlite with a declared type of the form <AFFINITY>_HV<n>, where n
names an entry of this catalog (the ASE type as declared, and whether it admits NULL).
sqlite reports that declared type for result columns that are plain column references,
which is how result columns get their TDS formats back.
"""

import importlib.util
import re
import threading

from . import types as T


class TypeCatalog:
    """Process-wide: every session shares the one sqlite database."""

    def __init__(self):
        self._lock = threading.Lock()  # guards the two maps
        self._by_key = {}
        self._by_decl = {}

    def key_for(self, declared, nullable):
        spec = T.parse_declared(declared, nullable)
        if spec is None:
            raise T.TypeError_(2715, "Can't find type '%s'." % declared.strip())
        with self._lock:
            ident = (spec.declared(), nullable, spec.usertype)
            key = self._by_decl.get(ident)
            if key is None:
                key = "%s_HV%d" % (T.affinity(spec), len(self._by_key) + 1)
                self._by_decl[ident] = key
                self._by_key[key.upper()] = spec
        return key

    def spec_for_decltype(self, decltype):
        """The TypeSpec of a sqlite declared type, or None when it is not one of ours."""
        if not decltype:
            return None
        with self._lock:
            spec = self._by_key.get(decltype.upper())
        if spec is not None:
            return spec
        plain = {"INTEGER": "int", "INT": "int", "REAL": "float", "TEXT": "varchar(255)",
                 "BLOB": "varbinary(255)", "NUMERIC": "float"}.get(decltype.upper())
        return T.parse_declared(plain) if plain else T.parse_declared(decltype)


class ProcResult:
    """What a Python-defined procedure hands back: result sets, return status, outputs."""

    def __init__(self):
        self.results = []        # (list of (name, declared type or TypeSpec), list of rows)
        self.return_status = 0
        self.outputs = {}        # parameter name (without @) or position -> value
        self.messages = []       # (number, severity, text)
        self.count = None        # rows affected reported by DONEPROC

    def add_result(self, columns, rows):
        self.results.append((columns, list(rows)))


class Procedures:
    """Name -> callable(session, args) returning a ProcResult. Names compare case-insensitively.
    args is a list of ProcArg."""

    def __init__(self):
        self._lock = threading.Lock()  # guards _procs
        self._procs = {}

    def register(self, name, func):
        with self._lock:
            self._procs[name.lower()] = func

    def find(self, name):
        short = re.sub(r"^.*\.", "", name.strip())
        with self._lock:
            return self._procs.get(name.lower()) or self._procs.get(short.lower())


class ProcArg:
    __slots__ = ("name", "value", "is_output", "spec", "sent")

    def __init__(self, name, value, is_output=False, spec=None, sent=None):
        self.name = name
        self.value = value
        self.is_output = is_output
        self.spec = spec
        self.sent = sent    # CHAR, VARCHAR or TEXT when the value came as characters (conversions.py)


class Registry:
    """What a plugin receives: register procedures, run setup SQL (system tables, views)."""

    def __init__(self, procedures, setup_sql):
        self.procedures = procedures
        self._setup = setup_sql

    def procedure(self, name, func):
        self.procedures.register(name, func)

    def sql(self, text):
        """Runs setup SQL in ASE dialect (CREATE TABLE with ASE types, INSERT ...)."""
        self._setup(text)


def load_plugin(path, registry):
    """Loads a Python file and calls its register(registry)."""
    spec = importlib.util.spec_from_file_location("halvik_server_plugin_%d" % abs(hash(path)), path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    module.register(registry)


# ---------------------------------------------------------------- built-in test procedures

def _arg(args, index, name, default=None):
    for a in args:
        if a.name and a.name.lstrip("@").lower() == name:
            return a.value
    if index < len(args) and not args[index].name:
        return args[index].value
    return default


def sp_halvik_double(session, args):
    """@value int, @doubled int output: doubled := 2 * value; return status := value."""
    result = ProcResult()
    value = _arg(args, 0, "value", 0) or 0
    result.outputs["doubled"] = int(value) * 2
    result.outputs[1] = int(value) * 2
    result.return_status = int(value)
    return result


def sp_halvik_rows(session, args):
    """@count int: a result of that many rows (n int, label varchar(20))."""
    result = ProcResult()
    count = int(_arg(args, 0, "count", 0) or 0)
    result.add_result([("n", "int"), ("label", "varchar(20)")],
                      ((i, "row %d" % i) for i in range(1, count + 1)))
    result.count = count
    return result


def sp_halvik_echo(session, args):
    """Returns every argument as one row whose columns carry the argument's own types;
    output arguments come back unchanged."""
    result = ProcResult()
    cols = []
    row = []
    for i, a in enumerate(args):
        cols.append(((a.name or "p%d" % (i + 1)).lstrip("@"), a.spec))
        row.append(a.value)
        if a.is_output:
            result.outputs[i] = a.value
    if cols:
        result.add_result(cols, [row])
    return result


def sp_halvik_fail(session, args):
    """Raises the server error given by @number and @text."""
    number = int(_arg(args, 0, "number", 50000) or 50000)
    text = _arg(args, 1, "text", "procedure failed") or "procedure failed"
    raise T.TypeError_(number, str(text))


def builtin_procedures():
    procs = Procedures()
    procs.register("sp_halvik_double", sp_halvik_double)
    procs.register("sp_halvik_rows", sp_halvik_rows)
    procs.register("sp_halvik_echo", sp_halvik_echo)
    procs.register("sp_halvik_fail", sp_halvik_fail)
    from . import procs as sql_procs   # the catalog procedures over procedures written in SQL
    sql_procs.register(procs)
    from . import catprocs             # the catalog procedures over the system tables
    catprocs.register(procs)
    return procs
