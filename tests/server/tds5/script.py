"""Scripted answers: a test hands the server exact bytes for requests it chooses.

File format, one directive per line ('#' starts a comment):

  rule REGEX        starts a rule; it answers the next request whose trace line matches
                    REGEX (Python re.search; trace lines look like "LANGUAGE select 1",
                    "LOGIN user=sa ...", "RPC sp_x ...", "DYNAMIC prepare dyn1 ...", "MSG 31,32")
  times N|always    how many matching requests the rule answers (default 1)
  packet N          payload bytes per packet for what follows (default: negotiated size - 8)
  tokens HEX        token bytes to send (whitespace inside HEX is ignored)
  flush             sends what is pending as packets without the last-packet bit
  delay MS          flushes, then waits MS milliseconds (at most 60000)
  attention [HEX]   from here on an attention that arrives during a delay ends the answer
                    as a server does: the tokens before it are sent, then HEX (tokens a server
                    still sends after it saw the attention: the rest of a result's rows, the
                    DONE that ends it), then a DONE with the attention bit, these in the
                    message's last packets (without the step, an attention is read after the
                    whole answer and acknowledged in a message of its own); a later
                    `attention` step replaces HEX for the delays after it
  ackdelay MS       from here on an attention that ends the answer (see `attention`) is
                    acknowledged MS milliseconds after it arrived (at most 60000), nothing sent
                    in between: a server rolling back a large update answers only when done
  drip MS           from here on every byte goes out on its own, MS milliseconds after the one
                    before (at most 60000; 0: whole packets again): an answer that arrives a
                    byte at a time
  raw HEX           flushes, then writes HEX to the socket as it is (no packet header added)
  close             flushes, then closes the connection
  end               ends the rule; whatever is pending goes out, the last packet marked last
"""

import re
import threading


class ScriptError(Exception):
    pass


class Rule:
    def __init__(self, pattern):
        self.pattern = re.compile(pattern)
        self.remaining = 1
        self.steps = []   # (op, arg)

    def matches(self, line):
        return self.remaining != 0 and self.pattern.search(line) is not None


def _hex(text, lineno):
    cleaned = "".join(text.split())
    try:
        return bytes.fromhex(cleaned)
    except ValueError:
        raise ScriptError("line %d: bad hex" % lineno)


def parse_script(text):
    rules = []
    current = None
    for lineno, line in enumerate(text.splitlines(), start=1):
        line = line.split("#", 1)[0].strip()
        if not line:
            continue
        op, _, arg = line.partition(" ")
        op = op.lower()
        arg = arg.strip()
        if op == "rule":
            if current is not None:
                raise ScriptError("line %d: rule inside a rule" % lineno)
            current = Rule(arg)
            continue
        if current is None:
            raise ScriptError("line %d: %s outside a rule" % (lineno, op))
        if op == "end":
            rules.append(current)
            current = None
        elif op == "times":
            current.remaining = -1 if arg.lower() == "always" else int(arg)
        elif op == "packet":
            n = int(arg)
            if not 1 <= n <= 65527:
                raise ScriptError("line %d: packet payload %d out of 1..65527" % (lineno, n))
            current.steps.append(("packet", n))
        elif op in ("tokens", "raw"):
            current.steps.append((op, _hex(arg, lineno)))
        elif op in ("delay", "ackdelay", "drip"):
            current.steps.append((op, min(int(arg), 60000)))
        elif op == "attention":
            current.steps.append((op, _hex(arg, lineno)))
        elif op in ("flush", "close"):
            current.steps.append((op, None))
        else:
            raise ScriptError("line %d: unknown directive %r" % (lineno, op))
    if current is not None:
        raise ScriptError("rule without end")
    return rules


class Script:
    def __init__(self, rules):
        self.rules = rules
        self._lock = threading.Lock()  # guards the rules' remaining counts (connections race for them)

    @classmethod
    def load(cls, path):
        with open(path, "r", encoding="utf-8") as f:
            return cls(parse_script(f.read()))

    def take(self, line):
        """The rule that answers this request, or None (its count is used up here)."""
        with self._lock:
            for rule in self.rules:
                if rule.matches(line):
                    if rule.remaining > 0:
                        rule.remaining -= 1
                    return rule
        return None
