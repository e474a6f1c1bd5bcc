"""Sessions side by side: private #temp tables, readers that never wait, a writer that waits
for another writer at most the configured time, attention interrupting a running statement."""

import threading
import time
import unittest

import servercase
from tds5 import codec as C
from tds5 import tokens as K

LOCK_WAIT = 0.6
# runs for many seconds in sqlite unless interrupted
LONG_SELECT = ("with recursive c(x) as (select 1 union all select x + 1 from c where x < 2000000000) "
               "select count(*) from c")


class ConcurrencyTests(servercase.SessionsTestCase):
    SERVER_ARGS = {"extra": ["--lock-wait", str(LOCK_WAIT)]}

    def test_temp_tables_are_private_and_end_with_the_session(self):
        a, b = self.connect(), self.connect()
        self.sql(a, "create table #work (i int)\ninsert into #work values (1)")
        self.assertEqual([e[0] for e in b.language("select * from #work").eeds], [208])
        self.sql(b, "create table #work (s varchar(5))\ninsert into #work values ('b')")
        self.assertEqual(self.sql(a, "select * from #work").rows, [[1]])
        self.assertEqual(self.sql(b, "select * from #work").rows, [["b"]])
        a.language("begin tran\ncreate table #in_tran (i int)\nselect 1\ninsert into #in_tran values (2)\ncommit")
        self.assertEqual(self.sql(a, "select * from #in_tran").rows, [[2]])
        a.close()
        c = self.connect()
        self.assertEqual([e[0] for e in c.language("select * from #work").eeds], [208])
        self.sql(c, "create table #work (i int)")   # the name is free again

    def test_a_reading_transaction_blocks_nobody(self):
        reader, writer = self.connect(), self.connect()
        self.sql(writer, "create table t_read (i int)")
        # pyodbc with autocommit off: a transaction stays open after its reads
        self.sql(reader, "begin tran\nselect count(*) from t_read")
        self.sql(writer, "insert into t_read values (1)")   # no wait: a wait would end in 12205
        # read committed: the open reading transaction sees the other session's commit
        self.assertEqual(self.sql(reader, "select count(*) from t_read").rows, [[1]])
        self.sql(reader, "insert into t_read values (2)\ncommit")
        self.assertEqual(self.sql(writer, "select count(*) from t_read").rows, [[2]])

    def test_a_writer_waits_for_another_writer_then_gets_the_lock_error(self):
        first, second = self.connect(), self.connect()
        self.sql(first, "create table t_write (i int)")
        self.sql(first, "begin tran\ninsert into t_write values (1)")
        started = time.monotonic()
        a = second.language("insert into t_write values (2)\nselect count(*) from t_write")
        waited = time.monotonic() - started
        self.assertEqual([e[0] for e in a.eeds], [12205])
        self.assertGreaterEqual(waited, LOCK_WAIT * 0.9)
        self.assertEqual(a.rows, [[0]])   # the batch goes on; the uncommitted row is not seen
        # inside a transaction the lock error rolls the waiting session's transaction back
        a = second.language("begin tran\ninsert into t_write values (4)\nselect @@trancount")
        self.assertEqual([e[0] for e in a.eeds], [12205])
        self.assertIn("Aborting the transaction.", a.eeds[0][2])
        self.assertEqual(a.rows, [[0]])
        self.assertEqual(a.tran_states[-1], 0)
        # a writer whose wait ends with the other's commit goes through
        timer = threading.Timer(0.2, lambda: first.language("commit"))
        timer.start()
        a = self.sql(second, "insert into t_write values (3)\nselect count(*) from t_write")
        timer.join()
        self.assertEqual(a.rows, [[2]])

    def test_attention_interrupts_a_running_statement(self):
        c = self.connect()
        answer = {}
        thread = threading.Thread(target=lambda: answer.setdefault("a", c.language(LONG_SELECT)))
        thread.start()
        time.sleep(0.3)
        sent = time.monotonic()
        c.send(C.PKT_ATTENTION, b"")
        thread.join(10)
        elapsed = time.monotonic() - sent
        self.assertFalse(thread.is_alive())
        a = answer["a"]
        self.assertEqual(a.dones[-1][1] & K.DONE_ATTN, K.DONE_ATTN)
        self.assertEqual(a.rows, [])
        self.assertLess(elapsed, 0.5)   # polled every 10 ms while sqlite runs
        self.assertEqual(self.sql(c, "select 5").rows, [[5]])

    def test_ten_sessions_at_once(self):
        clients = [self.connect() for _ in range(10)]
        writer, runner, *others = clients
        self.sql(writer, "create table t_ten (i int)\ninsert into t_ten values (1)")
        self.sql(writer, "begin tran\ninsert into t_ten values (2)")   # held open throughout
        long_answer = {}
        long_thread = threading.Thread(target=lambda: long_answer.setdefault("a", runner.language(LONG_SELECT)))
        long_thread.start()
        time.sleep(0.2)
        slowest = []
        errors = []

        def work(c, n):
            try:
                for i in range(5):
                    started = time.monotonic()
                    rows = c.language("select count(*) + %d from t_ten" % n).rows
                    slowest.append(time.monotonic() - started)
                    if rows != [[1 + n]]:
                        errors.append((n, i, rows))
            except Exception as e:   # reported below
                errors.append(repr(e))

        threads = [threading.Thread(target=work, args=(c, n)) for n, c in enumerate(others)]
        for t in threads:
            t.start()
        # another thread cancels the long statement meanwhile
        runner.send(C.PKT_ATTENTION, b"")
        for t in threads:
            t.join(20)
        long_thread.join(10)
        self.assertEqual(errors, [])
        self.assertLess(max(slowest), 1.0)
        self.assertEqual(long_answer["a"].dones[-1][1] & K.DONE_ATTN, K.DONE_ATTN)
        self.sql(writer, "commit")
        self.assertEqual(self.sql(others[0], "select count(*) from t_ten").rows, [[2]])


if __name__ == "__main__":
    unittest.main()
