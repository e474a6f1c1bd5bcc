"""Scripted answers (exact bytes, packet sizes, delays, a close mid-answer) and the trace."""

import socket
import time
import unittest

from serverproc import ServerProcess
from tdsclient import Client
from tds5 import codec as C
from tds5 import script as S
from tds5 import tokens as K
from tds5 import types as T

ROW_TOKENS = "ee0b00" "0100" "0161" "00" "00000000" "38" "00" + "d1" + "2a000000" + "fd" "1000" "0000" "01000000"


class ScriptParsingTests(unittest.TestCase):
    def test_directives(self):
        rules = S.parse_script("# comment\nrule ^LANGUAGE select 1$\n times 2\n packet 4\n tokens fd 00 00\n"
                               " flush\n delay 10\n raw 0401\n attention\n attention fd 2000\n ackdelay 90000\n"
                               " drip 5\n close\nend\n")
        self.assertEqual(len(rules), 1)
        self.assertEqual(rules[0].remaining, 2)
        self.assertEqual([op for op, _a in rules[0].steps],
                         ["packet", "tokens", "flush", "delay", "raw", "attention", "attention", "ackdelay", "drip",
                          "close"])
        self.assertEqual([a for op, a in rules[0].steps if op in ("ackdelay", "drip")], [60000, 5])
        self.assertEqual([a for op, a in rules[0].steps if op == "attention"], [b"", bytes.fromhex("fd2000")])

    def test_errors(self):
        cases = ["tokens 00\n", "rule x\n tokens 0g\nend\n", "rule x\n packet 0\nend\n", "rule x\n",
                 "rule x\n bogus 1\nend\n", "rule x\nrule y\nend\n"]
        for text in cases:
            with self.subTest(text=text):
                with self.assertRaises((S.ScriptError, ValueError)):
                    S.parse_script(text)


class ScriptedServerTests(unittest.TestCase):
    SCRIPT = (
        "rule ^LANGUAGE select 42$\n packet 4\n tokens %s\nend\n"
        "rule ^LANGUAGE select 'bad envchange'\n tokens e3 0800 04 0130 00 fd 0000 0000 00000000\nend\n"
        "rule ^LANGUAGE select 'slow'\n tokens %s\n delay 300\n tokens fd 0000 0000 00000000\nend\n"
        "rule ^LANGUAGE select 'close'\n tokens ee0b0001\n close\nend\n"
        "rule ^LANGUAGE select 'cancellable'\n times 2\n attention\n tokens %s\n delay 2000\n"
        " tokens %s\n tokens fd 1000 0000 02000000\nend\n"
        "rule ^LANGUAGE select 'raw'\n raw 0401000c00000100 fd000000\nend\n"
        # the rest of the first result and its DONE (more, count) go before the acknowledgement
        "rule ^LANGUAGE select 'finishing'\n times 2\n attention d12b000000 fd 1100 0000 02000000\n tokens %s\n"
        " delay 2000\n tokens d12b000000 fd 1100 0000 02000000\n tokens %s\n tokens fd 1000 0000 01000000\nend\n"
        # the acknowledgement 1.5 s after the attention, and an answer a byte every 50 ms
        "rule ^LANGUAGE select 'late'\n attention\n ackdelay 1500\n delay 20000\n tokens %s\nend\n"
        "rule ^LANGUAGE select 'drip'\n drip 50\n tokens %s\nend\n"
    ) % (ROW_TOKENS, ROW_TOKENS[:-18], ROW_TOKENS[:-18], "d12a000000", ROW_TOKENS[:-18], ROW_TOKENS[:-18],
         ROW_TOKENS, ROW_TOKENS)

    @classmethod
    def setUpClass(cls):
        cls.server = ServerProcess(script=cls.SCRIPT)

    @classmethod
    def tearDownClass(cls):
        cls.server.__exit__()

    def client(self):
        c = Client(self.server.host, self.server.port)
        c.login("halvik", "halvik-pw")
        return c

    def test_exact_tokens_in_tiny_packets(self):
        c = self.client()
        a = c.language("select 42")
        self.assertEqual(a.payload.hex(), ROW_TOKENS)
        self.assertTrue(all(length == 12 for _s, length, _n in a.packets[:-1]))
        self.assertEqual(a.rows, [[42]])
        # the rule answered once; the same text now runs normally
        self.assertEqual(c.language("select 42").rows, [[42]])
        self.assertEqual(len(c.language("select 42").packets), 1)
        c.close()

    def test_malformed_token_goes_out_unchanged(self):
        c = self.client()
        text = b"\x00select 'bad envchange'"
        c.send(C.PKT_REQUEST, bytes([K.TOK_LANGUAGE]) + len(text).to_bytes(4, "little") + text)
        a = c.read_answer(walk=False)
        self.assertEqual(a.payload[:4], bytes.fromhex("e30800" "04"))
        c.close()

    def test_delay_between_packets(self):
        c = self.client()
        started = time.monotonic()
        a = c.language("select 'slow'")
        self.assertGreaterEqual(time.monotonic() - started, 0.25)
        self.assertEqual(a.packets[0][0], 0)
        self.assertEqual(a.rows, [[42]])
        c.close()

    @staticmethod
    def cancelled(c, text):
        """The answer to `text` with an attention sent right after the request, and how long it took."""
        body = b"\x00" + text.encode()
        started = time.monotonic()
        c.send(C.PKT_REQUEST, bytes([K.TOK_LANGUAGE]) + len(body).to_bytes(4, "little") + body)
        c.send(C.PKT_ATTENTION, b"")
        a = c.read_answer()
        return a, time.monotonic() - started

    def test_attention_during_a_delay_ends_the_answer(self):
        # Without an attention the delay runs out and both rows come; with one, the answer ends
        # at once with the acknowledgement, the tokens after the delay dropped.
        c = self.client()
        self.assertEqual(c.language("select 'cancellable'").rows, [[42], [42]])
        a, took = self.cancelled(c, "select 'cancellable'")
        self.assertLess(took, 1.5)
        self.assertEqual(a.rows, [[42]])
        self.assertEqual(a.dones, [(K.TOK_DONE, K.DONE_ATTN, 0)])
        self.assertEqual(c.language("select 7").rows, [[7]])
        c.close()

    def test_attention_during_a_delay_gets_the_given_tokens_before_its_acknowledgement(self):
        # Without an attention: two results (42, 43; 42). With one during the delay: the first
        # result's rest and its DONE, then the acknowledgement, together in the last packet.
        c = self.client()
        a = c.language("select 'finishing'")
        self.assertEqual(a.rows, [[42], [43], [42]])
        self.assertEqual(a.dones, [(K.TOK_DONE, K.DONE_MORE | K.DONE_COUNT, 2), (K.TOK_DONE, K.DONE_COUNT, 1)])
        a, took = self.cancelled(c, "select 'finishing'")
        self.assertLess(took, 1.5)
        self.assertEqual(a.rows, [[42], [43]])
        self.assertEqual(a.dones, [(K.TOK_DONE, K.DONE_MORE | K.DONE_COUNT, 2), (K.TOK_DONE, K.DONE_ATTN, 0)])
        last = a.packets[-1]
        self.assertEqual(last[0] & 1, 1)
        self.assertGreaterEqual(last[1], 8 + 5 + 9 + 9)   # the row, both DONEs
        self.assertEqual(c.language("select 7").rows, [[7]])
        c.close()

    def test_late_acknowledgement_and_a_dripping_answer(self):
        # The attention ends the delay, but nothing comes for 1.5 s: then the acknowledgement
        # alone. An answer of 8 + 28 bytes a byte every 50 ms takes 1.75 s and arrives whole.
        c = self.client()
        body = b"\x00select 'late'"
        c.send(C.PKT_REQUEST, bytes([K.TOK_LANGUAGE]) + len(body).to_bytes(4, "little") + body)
        c.send(C.PKT_ATTENTION, b"")
        started = time.monotonic()
        c.sock.settimeout(1.2)
        with self.assertRaises(socket.timeout):
            c.sock.recv(1, socket.MSG_PEEK)
        c.sock.settimeout(10)
        a = c.read_answer()
        self.assertGreaterEqual(time.monotonic() - started, 1.4)
        self.assertEqual((a.rows, a.dones), ([], [(K.TOK_DONE, K.DONE_ATTN, 0)]))
        started = time.monotonic()
        a = c.language("select 'drip'")
        self.assertGreaterEqual(time.monotonic() - started, (8 + len(ROW_TOKENS) // 2 - 1) * 0.05 - 0.1)
        self.assertEqual(a.rows, [[42]])
        self.assertEqual(c.language("select 7").rows, [[7]])
        c.close()

    def test_close_mid_answer(self):
        c = self.client()
        with self.assertRaises((C.PeerClosed, ConnectionError, socket.error)):
            c.language("select 'close'")
        c.close()

    def test_raw_bytes(self):
        c = self.client()
        c.send(C.PKT_REQUEST, bytes([K.TOK_LANGUAGE]) + b"\x0d\x00\x00\x00\x00select 'raw'")
        self.assertEqual(c._exact(12), bytes.fromhex("0401000c00000100fd000000"))
        c.close()


class ScriptedLoginTests(unittest.TestCase):
    def test_scripted_login_answer_then_normal_requests(self):
        # a LOGINACK whose packet-size change says "0", which a client must ignore
        script = ("rule ^LOGIN user=halvik\n"
                  " tokens e3 0700 04 0130 03353132 ad 0c00 05 05000000 026162 10000302 fd 0000 0000 00000000\n"
                  "end\n")
        with ServerProcess(script=script) as server:
            c = Client(server.host, server.port)
            a = c.login("halvik", "wrong password: the script answers anyway")
            self.assertEqual(a.envchanges, [(K.ENV_PACKETSIZE, "0", "512")])
            self.assertEqual(a.loginack, K.LOGIN_OK)
            self.assertEqual(c.language("select 3").rows, [[3]])
            c.close()


class TraceTests(unittest.TestCase):
    def test_every_request_is_one_line(self):
        with ServerProcess() as server:
            c = Client(server.host, server.port)
            c.login("halvik", "halvik-pw")
            i4 = T.parse_declared("int", True)
            c.language("select @a\r\nselect 2", [("", i4, 7)])
            c.rpc("sp_halvik_double", [("@value", i4, 2), ("@doubled", i4, None)], outputs=(1,))
            c.dynamic(K.DYN_PREPARE, "dyn1", "create proc dyn1 as select ?")
            c.dynamic(K.DYN_EXEC, "dyn1", params=[("", T.parse_declared("varchar(5)", True), "it's")])
            c.dynamic(K.DYN_DEALLOC, "dyn1")
            c.close()
            time.sleep(0.1)
            lines = server.trace_lines()
        self.assertTrue(lines[0].startswith("LOGIN user=halvik app=tdsclient "))
        self.assertEqual(lines[1:], [
            "LANGUAGE select @a\\r\\nselect 2 || ? INTN(4) ut=13 = 7",
            "RPC sp_halvik_double || @value INTN(4) ut=13 = 2 || @doubled INTN(4) ut=13 out = NULL",
            "DYNAMIC prepare dyn1 create proc dyn1 as select ?",
            "DYNAMIC execute dyn1 || ? VARCHAR(5) ut=2 = 'it''s'",
            "DYNAMIC deallocate dyn1",
        ])


if __name__ == "__main__":
    unittest.main()
