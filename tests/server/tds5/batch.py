"""A batch or procedure body as a tree of statements: simple statements (run one by one),
BEGIN...END blocks, IF/ELSE, WHILE, BREAK, CONTINUE and RETURN.

Statements need no separator in ASE: one ends where a word that begins another statement
stands outside parentheses and CASE expressions, except where that word continues the
statement ('insert into t select', 'union select', 'update t set', 'create view v as select').
"""

import re

from . import sqltext as Q

STARTERS = {"select", "insert", "update", "delete", "create", "drop", "alter", "set", "use", "begin",
            "commit", "rollback", "save", "exec", "execute", "truncate", "print", "waitfor", "declare",
            "grant", "revoke", "raiserror", "checkpoint", "dump", "load", "if", "while", "return", "break",
            "continue", "else", "end", "go"}
_TOKEN = re.compile(r"[A-Za-z_][\w$#]*|@@?\w+|#\w+|[();.]")


class Node:
    """kind: 'sql' (text), 'block' (body), 'if' (condition, body, orelse), 'while' (condition,
    body), 'break', 'continue', 'return' (text: the expression or ''). line: where it starts."""

    __slots__ = ("kind", "text", "condition", "body", "orelse", "line", "verb")

    def __init__(self, kind, line, text="", condition="", body=None, orelse=None, verb=""):
        self.kind = kind
        self.line = line
        self.text = text
        self.condition = condition
        self.body = body
        self.orelse = orelse
        self.verb = verb

    def __repr__(self):
        return "Node(%s, %r)" % (self.kind, self.text or self.condition)


class BatchSyntaxError(Exception):
    def __init__(self, text, line):
        super().__init__(text)
        self.text = text
        self.line = line


class _MissingEnd(Exception):
    pass


class _Parser:
    def __init__(self, text):
        self.text = text
        masked = Q.code_only(text)
        self.tokens = []     # (lower-case word or punctuation, start, end, parenthesis depth)
        depth = 0
        for m in _TOKEN.finditer(masked):
            word = m.group()
            if word == "(":
                depth += 1
            elif word == ")":
                depth = max(depth - 1, 0)
            # a word after a dot is a name part (t.select), never a keyword
            prev_dot = m.start() > 0 and masked[m.start() - 1] == "."
            self.tokens.append(("." + word.lower() if prev_dot else word.lower(), m.start(), m.end(),
                                depth if word != "(" else depth - 1))
        self.pos = 0
        self._breaks = [m.end() for m in re.finditer(r"\r\n|\r|\n", text)]

    def line_of(self, offset):
        lo, hi = 0, len(self._breaks)
        while lo < hi:
            mid = (lo + hi) // 2
            if self._breaks[mid] <= offset:
                lo = mid + 1
            else:
                hi = mid
        return lo + 1

    def peek(self, ahead=0):
        i = self.pos + ahead
        return self.tokens[i][0] if i < len(self.tokens) else None

    def start(self):
        return self.tokens[self.pos][1] if self.pos < len(self.tokens) else len(self.text)

    def error(self, word):
        raise BatchSyntaxError("Incorrect syntax near the keyword '%s'." % word, self.line_of(self.start()))

    # ------------------------------------------------------------ statements

    def statements(self, until_end):
        nodes = []
        while self.pos < len(self.tokens):
            word = self.peek()
            if word == ";":
                self.pos += 1
                continue
            if word == "end":
                if until_end:
                    return nodes
                self.error("end")
            if word == "else":
                self.error("else")
            nodes.append(self.statement())
        if until_end:
            raise _MissingEnd()
        return nodes

    def statement(self):
        word = self.peek()
        line = self.line_of(self.start())
        if word == "begin" and self.peek(1) not in ("tran", "transaction"):
            self.pos += 1
            try:
                body = self.statements(until_end=True)
            except _MissingEnd:
                raise BatchSyntaxError("Incorrect syntax near the keyword 'begin'.", line)
            self.pos += 1   # END
            return Node("block", line, body=body)
        if word in ("if", "while"):
            begin = self.tokens[self.pos][2]
            self.pos += 1
            self.skip_condition()
            condition = self.text[begin:self.start()].strip()
            if not condition or self.pos >= len(self.tokens):
                self.error(word)
            body = self.statement()
            orelse = None
            if word == "if" and self.peek() == "else":
                self.pos += 1
                if self.pos >= len(self.tokens):
                    self.error("else")
                orelse = self.statement()
            return Node(word, line, condition=condition, body=body, orelse=orelse)
        if word in ("break", "continue"):
            self.pos += 1
            return Node(word, line)
        if word == "return":
            begin = self.tokens[self.pos][2]
            self.pos += 1
            self.skip_condition()
            return Node("return", line, text=self.text[begin:self.start()].strip())
        if word == "create" and self.peek(1) in ("proc", "procedure"):
            # the rest of the batch is the procedure's body
            begin = self.start()
            self.pos = len(self.tokens)
            return Node("sql", line, text=self.text[begin:].strip(), verb="create")
        begin = self.start()
        self.skip_simple()
        return Node("sql", line, text=self.text[begin:self.start()].strip(), verb=word)

    def skip_condition(self):
        """To the first statement word outside parentheses (the condition or RETURN expression)."""
        case = 0
        while self.pos < len(self.tokens):
            word, _s, _e, depth = self.tokens[self.pos]
            if depth == 0:
                if word == "case":
                    case += 1
                elif word == "end" and case:
                    case -= 1
                elif word in STARTERS or word == ";":
                    return
            self.pos += 1

    def skip_simple(self):
        verb = self.peek()
        self.pos += 1
        if verb in ("begin", "commit", "rollback", "save"):
            return self.skip_transaction()
        case = 0
        seen_select = seen_set = seen_values = False
        previous = verb
        while self.pos < len(self.tokens):
            word, _s, _e, depth = self.tokens[self.pos]
            if depth == 0:
                if word == ";":
                    return
                if word == "case":
                    case += 1
                elif word == "end" and case:
                    case -= 1
                elif word in ("else",) and case:
                    pass
                elif word == "values":
                    seen_values = True
                elif word in STARTERS and not self.continues(verb, word, previous, seen_select, seen_set, seen_values):
                    return
                if word == "select":
                    seen_select = True
                elif word == "set":
                    seen_set = True
            previous = word if depth == 0 else previous
            self.pos += 1

    @staticmethod
    def continues(verb, word, previous, seen_select, seen_set, seen_values):
        if previous in ("union", "all", "except", "intersect") and word == "select":
            return True
        if (previous == "on" and word in ("delete", "update")) or (previous == "for" and word in ("update", "select")):
            return True   # on delete cascade, select ... for update, cursor ... for select
        if verb in ("grant", "revoke") and previous in ("grant", "revoke", "select", "insert", "update", "delete",
                                                        "references", "execute", "exec"):
            return True   # the privileges of grant select, update on t to u
        if verb == "grant" and previous == "with" and word == "grant":
            return True   # grant ... with grant option
        if word == "select":
            return (verb in ("insert", "with") and not seen_select and not seen_values) or \
                (verb == "create" and previous == "as")
        if word == "set":
            return verb == "update" and not seen_set
        if word in ("exec", "execute"):
            return verb == "insert" and not seen_select and not seen_values
        return False

    def skip_transaction(self):
        """BEGIN/COMMIT/ROLLBACK/SAVE [TRAN|TRANSACTION|WORK] [name]."""
        if self.peek() in ("tran", "transaction", "work"):
            self.pos += 1
            word = self.peek()
            if word is not None and word not in STARTERS and word != ";" and re.match(r"[a-z_#]", word):
                self.pos += 1


def parse(text):
    """The statements of a batch; BatchSyntaxError for an unbalanced BEGIN/END or a stray ELSE."""
    return _Parser(text).statements(until_end=False)


def flatten(nodes):
    """The texts of every simple statement, in order (tests look at the split with it)."""
    out = []
    for n in nodes:
        if n.kind == "sql":
            out.append(n.text)
        elif n.kind == "block":
            out += flatten(n.body)
        elif n.kind in ("if", "while"):
            out.append("%s %s" % (n.kind, n.condition))
            out += flatten([n.body])
            if n.orelse is not None:
                out.append("else")
                out += flatten([n.orelse])
        else:
            out.append((n.kind + " " + n.text).strip())
    return out
