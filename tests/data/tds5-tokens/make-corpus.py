#!/usr/bin/python3
"""Seed corpus of tds5_token_fuzz: the test server's real answers, captured as token streams.

Each file is one fuzz input: byte 0 picks the path of the fuzz target (0x00: the answer to a
login; 0x01: the answer to a language request, rows decoded into variants; 0x03 | (n - 1) << 2:
the same through the fast row path in blocks of n rows), the rest is the answer's tokens
without packet headers. Run with /usr/bin/python3 from anywhere; the files are written next to
this script. The answers change only with the server, so the files are kept in the tree.

Files named broken-*.bin are answers whose bytes are wrong, which once made the engine fail an
assertion or write past a buffer: the ones in BROKEN are built here, the others were found by
the fuzzer and are kept as it wrote them. tds_test (Tds5TokenReplayTest.cpp) replays them all
and checks the error each raises.
"""

import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "server"))

import tdsclient  # noqa: E402
from serverproc import ServerProcess  # noqa: E402
from tds5 import codec as C  # noqa: E402
from tds5 import types as T  # noqa: E402

SETUP = [
    "create table every_type (i int null, si smallint null, ti tinyint null, bi bigint null,"
    " ui unsigned int null, usi unsigned smallint null, ubi unsigned bigint null,"
    " n numeric(20,5) null, d decimal(9,2) null, m money null, sm smallmoney null, f float null,"
    " r real null, dt datetime null, sdt smalldatetime null, da date null, t time null,"
    " bdt bigdatetime null, bt bigtime null, c char(10) null, vc varchar(300) null,"
    " uc unichar(5) null, uvc univarchar(20) null, tx text null, utx unitext null, im image null,"
    " b binary(4) null, vb varbinary(300) null, bit bit)",
    "insert into every_type values (-2147483648, -32768, 0, -9223372036854775808, 4294967295,"
    " 65535, 18446744073709551615, -123456789012345.12345, 1234567.89, -922337203685477.5808,"
    " 214748.3647, 1.5e300, -3.25, '1753-01-01 00:00:00.000', '2079-06-06 23:59',"
    " '0001-01-01', '23:59:59.997', '9999-12-31 23:59:59.999999', '00:00:00.000001',"
    " 'fixed', 'variable text', 'uni', 'unicode \u00e9\u4e2d', 'long text', 'unitext \u00e9',"
    " 0x0102030405, 0xCAFE, 0xDEADBEEF, 1)",
    "insert into every_type values (null, null, null, null, null, null, null, null, null, null,"
    " null, null, null, null, null, null, null, null, null, null, null, null, null, null, null,"
    " null, null, null, 0)",
    "insert into every_type (vc, vb, bit) values ('xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx', null, 1)",
    "create procedure twice @v int, @out int output, @text varchar(20) output as"
    " begin select @out = @v * 2 select @text = 'twice' select @v as v, 'in proc' as s return @v + 1 end",
]

QUERIES = {
    "every-type": "select * from every_type",
    "several-results": "select 1 as one select 'two' as two, 2.5 as f select * from every_type where i is null",
    "error": "select nope from no_such_table",
    "error-after-rows": "select i from every_type select 1/0 select x from y",
    "raiserror": "raiserror 50003 'failed %1! here', 'x' select 1",
    "print": "print 'hello %1!', 'there' select @@version",
    "procedure-output": "declare @o int, @t varchar(20) exec twice 20, @o output, @t output select @o, @t",
    "procedure-rpc-like": "exec sp_halvik_double 21",
    "rows": "exec sp_halvik_rows 40",
    "empty-result": "select i, vc from every_type where 1 = 0",
    "browse": "select i, c from every_type for browse",
    "transaction": "begin transaction select @@trancount commit transaction",
    "set-options": "set textsize 100 set rowcount 2 select tx, im from every_type set rowcount 0",
}

_DONE = "fd 0000 0000 00000000"
_EED_WITH_PARAMS = "e5 1000 01000000 01 10 00 01 0000 0000 00 00 0000"   # status 1: PARAMFMT, PARAMS follow
_LOGINACK_NEGOTIATE = "ad 1000 07 05000000 06 48616c76696b 0f000000"
_INT_FORMAT = "ec 0a00 0100 00 00 00000000 38 00"
_NARROW_ROWS = "ee 0b00 0100 0161 20 00000000 38 00 d1 01000000 d1 02000000"
_WIDE_ROWS = ("ee 2a00 0400" + "".join(" 01%02x 20 00000000 27 ff 00" % ord(c) for c in "abcd")
              + " d1 03616263 03646566 03676869 036a6b6c" * 3)

BROKEN = {
    "broken-eed-params-without-format": "01" + _EED_WITH_PARAMS + _DONE,
    "broken-eed-params-without-values": "01" + _EED_WITH_PARAMS + _INT_FORMAT + _DONE,
    # a wider row format before the result's DONE, read through the fast row path in blocks of 8
    "broken-row-format-inside-block": "1f" + _NARROW_ROWS + _WIDE_ROWS + _DONE,
    "broken-negotiate-without-message": "00" + _LOGINACK_NEGOTIATE + _DONE,
    "broken-negotiate-without-key": "00" + _LOGINACK_NEGOTIATE + "65 03 01 0100" + _DONE,
    "broken-negotiate-key-not-bytes": "00" + _LOGINACK_NEGOTIATE + "65 03 01 0100" + _INT_FORMAT + "d7 01000000" + _DONE,
    "broken-negotiate-without-nonce": "00" + _LOGINACK_NEGOTIATE + "65 03 01 1e00"
                                      + "ec 1400 0200 00 00 00000000 25 08 00 00 00 00000000 25 08 00"
                                      + "d7 01 aa 01 bb" + _DONE,
}


def main():
    for name, text in BROKEN.items():
        with open(os.path.join(HERE, name + ".bin"), "wb") as f:
            f.write(bytes.fromhex(text))
    paths = []
    with ServerProcess(trace=False) as server:
        plain = tdsclient.Client("127.0.0.1", server.port)
        answer = plain.login(server.user, server.password)
        paths.append(("login", bytes([0x00]) + answer.payload))
        encrypted = tdsclient.Client("127.0.0.1", server.port)
        encrypted.send(C.PKT_LOGIN, tdsclient.login_record(server.user, "", seclogin=tdsclient.SEC_LOGIN_FLAGS))
        paths.append(("login-negotiate", bytes([0x00]) + encrypted.read_answer(walk=False).payload))
        encrypted.close()
        for sql in SETUP:
            answer = plain.language(sql)
            if answer.eeds:
                raise SystemExit("setup failed: %s: %s" % (sql, answer.eeds))
        for name, sql in QUERIES.items():
            tokens = plain.language(sql).payload
            paths.append((name, bytes([0x01]) + tokens))
            paths.append((name + "-blocks", bytes([0x03 | (2 << 2)]) + tokens))
        # A procedure called by RPC with output parameters: PARAMFMT and PARAMS.
        tokens = plain.rpc("twice", [("@v", T.parse_declared("int"), 4), ("@out", T.parse_declared("int"), None),
                                     ("@text", T.parse_declared("varchar(20)"), "x")], outputs=(1, 2)).payload
        paths.append(("procedure-rpc", bytes([0x01]) + tokens))
        paths.append(("procedure-rpc-blocks", bytes([0x03]) + tokens))
        plain.close()
    for name, data in paths:
        with open(os.path.join(HERE, name + ".bin"), "wb") as f:
            f.write(data)
    print("%d files" % len(paths))


if __name__ == "__main__":
    main()
