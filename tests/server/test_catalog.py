"""The system tables and their evaluation: the driver's catalog texts against rows written by
hand for a fixture schema (identity, bit, nullable and NOT NULL columns, a column with two
check constraints, a view, a procedure with an output parameter, two owners, a group and two
databases), texts that differ in one column expression, the rows each DDL statement changes,
identity and timestamp columns, and the constructs the evaluation refuses."""

import unittest

import servercase
from tds5 import types as T

DB = "halvik"
OTHER = "cat2"

FIXTURE = [
    "create database cat2",
    "create table fx_items (id int identity, code varchar(10) not null, flag bit, flag2 bit, "
    "note varchar(20) null, qty int check (qty > 0) check (qty < 100), primary key (code))",
    "create table alice.fx_owned (a int null)",
    "create view fx_view as select code, qty from fx_items",
    "create proc fx_proc @a int, @b varchar(10) output as select @a",
    "create table cat2.dbo.fx_other (x smallint)",
    "create table cat2.carol.fx_carol (y int)",
    "create table fx_parent (p1 int, p2 varchar(5), primary key (p1, p2))",
    "create table fx_child (c int identity, p1 int, p2 varchar(5), ts timestamp, "
    "foreign key (p1, p2) references fx_parent (p1, p2))",
    "create unique index fx_child_u on fx_child (p2)",
    "grant select on fx_items to bob",
    "grant update on fx_items (note) to alice",
]

# The driver's texts (SQLTables, SQLColumns, SQLProcedures, SQLProcedureColumns) with ordinary
# names; {cat} is the catalog, {pre} the database prefix, {where} the conditions.
TABLES = ("SELECT   '{cat}' as TABLE_CAT,   su.name as TABLE_SCHEM,   so.name as TABLE_NAME,   CASE WHEN so.type = "
          "'S' THEN 'SYSTEM TABLE'        WHEN so.type = 'U' THEN 'TABLE'        WHEN so.type = 'V' THEN 'VIEW'        "
          "ELSE NULL END as TABLE_TYPE,   CAST(NULL as VARCHAR) as REMARKS FROM   {pre}sysusers su,   {pre}sysobjects so "
          "WHERE   su.uid = so.uid   {where} ORDER BY   TABLE_TYPE,   TABLE_CAT,   TABLE_SCHEM,   TABLE_NAME")
NULLABLE_BIT = "convert(smallint, convert(bit, sc.status))"
NULLABLE_MASK = "case when sc.status & 8 = 8 then 1 else 0 end"
COLUMNS = ("SELECT   '{cat}' as TABLE_CAT,   su.name as TABLE_SCHEM,   so.name as TABLE_NAME,   sc.name as COLUMN_NAME,   "
           "sdti.data_type as DATA_TYPE,   st.name as TYPE_NAME,   CASE WHEN sc.prec IS NULL THEN     (CASE WHEN "
           "sdti.data_precision IS NULL THEN sc.length           ELSE sdti.data_precision END)        ELSE sc.prec END "
           "as COLUMN_SIZE,   sc.length As BUFFER_LENGTH,   CASE WHEN sc.scale IS NULL THEN sdti.numeric_scale        "
           "ELSE sc.scale END as DECIMAL_DIGITS,   sdti.numeric_radix as NUM_PREC_RADIX,   {nullable} as NULLABLE,   "
           "CAST(NULL as VARCHAR) as REMARKS,   CAST(NULL as VARCHAR) as COLUMN_DEF,   CASE WHEN sdti.sql_data_type IS "
           "NULL THEN sdti.data_type        ELSE sdti.sql_data_type END as SQL_DATA_TYPE,   CAST(NULL as SMALLINT) as "
           "SQL_DATETIME_SUB,   CASE WHEN sc.type IN (47, 39, 45, 37, 35, 34, 135, 155) THEN sc.length        ELSE 0 "
           "END as CHAR_OCTET_LENGTH,   CAST(sc.colid as INTEGER) as ORDINAL_POSITION,   case when {nullable}=0 then "
           "'NO' else 'YES' end as IS_NULLABLE FROM   {pre}sysusers su,   {pre}sysobjects so,   {pre}syscolumns sc,   "
           "sybsystemprocs.dbo.spt_datatype_info sdti,   {pre}systypes st WHERE   su.uid = so.uid AND   so.id = sc.id "
           "AND   sc.usertype = st.usertype AND   st.type = sdti.ss_dtype AND   so.type IN ('S', 'U', 'V')   {where} "
           "ORDER BY   TABLE_CAT,   TABLE_SCHEM,   TABLE_NAME,   ORDINAL_POSITION")
PROCEDURES = ("SELECT   {cat} as PROCEDURE_CAT,   user_name(o.uid) as PROCEDURE_SCHEM,   o.name as PROCEDURE_NAME,   -1 "
              "as NUM_INPUT_PARAMS,   -1 as NUM_OUTPUT_PARAMS,   -1 as NUM_RESULT_SETS,   convert(varchar(254), null) as "
              "REMARKS,   case when o.type = 'P' then convert(smallint, 1)        when o.type in ('F', 'SF') then "
              "convert(smallint, 2)        end as PROCEDURE_TYPE FROM   {pre}sysobjects o,   {pre}sysprocedures p,   "
              "{pre}sysusers u WHERE   {where}   p.sequence = 0 AND   o.type in ('P', 'F', 'SF') AND   p.id = o.id AND   "
              "u.uid = user_id() ORDER BY   PROCEDURE_CAT,   PROCEDURE_SCHEM,   PROCEDURE_NAME")
_POS = "2 * (d.ss_dtype % 35 + 1) + 2 - 8 / c.length, 1)"
_SQLTYPE = "isnull(d.sql_data_type, d.data_type + convert(smallint, isnull(d.aux, ascii(substring('666AAA@@@CB??GG', " \
           + _POS + ") - 60)))"
PROCEDURE_COLUMNS = (
    "SELECT   {cat} as PROCEDURE_CAT,   user_name(o.uid) AS PROCEDURE_SCHEM,   o.name AS PROCEDURE_NAME,   case when "
    "c.name = 'Return Type' then 'RETURN_VALUE' else c.name end AS COLUMN_NAME,   case when c.name = 'Return Type'then "
    "convert(smallint, 5)        when c.status2 = 1 then convert(smallint, 1)        when c.status2 = 2 then "
    "convert(smallint, 4)        when c.status2 = 4 then convert(smallint, 2)        else convert(smallint, 0) end AS "
    "COLUMN_TYPE,   case when t.name = 'date' then convert(smallint, 91)        when t.name = 'time' then "
    "convert(smallint, 92)        when t.name = 'datetime' then convert(smallint, 93)        else d.data_type + "
    "convert(smallint, isnull(d.aux, ascii(substring('66AAA@@@CB??GG',             " + _POS + ") - 60)) end AS "
    "DATA_TYPE,   case when t.name = 'extended type' then isnull(get_xtypename(c.xtype, c.xdbid), t.name)        when "
    "t.type = 58 then 'smalldatetime'        when t.usertype in (44, 45, 46) then 'unsigned ' + substring(t.name, "
    "charindex('u', t.name) + 1, charindex('t', t.name))        else t.name end AS TYPE_NAME,   case when "
    "d.data_precision = 0 then convert(int, 0)        else isnull(convert(int, c.prec), isnull(d.data_precision, "
    "convert(int, c.length))) +              isnull(d.aux, convert(int, ascii(substring('???AAAFFFCKFOLS',             "
    + _POS + ")- 60)) end AS COLUMN_SIZE,   isnull(d.length, convert(int, c.length)) + convert(int, isnull(d.aux, "
    "ascii(substring('AAA<BB<DDDHJSPP',              " + _POS + ") - 64)) AS BUFFER_LENGTH,    isnull(convert(smallint, "
    "c.scale), convert(smallint, d.numeric_scale)) + convert(smallint,             isnull(d.aux, "
    "ascii(substring('<<<<<<<<<<<<<<?',             " + _POS + ") - 60)) AS DECIMAL_DIGITS,   d.numeric_radix AS "
    "NUM_PREC_RADIX,   convert(smallint, 1) AS NULLABLE,   convert(varchar(254), NULL) AS REMARKS,   "
    "convert(varchar(254), NULL) AS COLUMN_DEF,   " + _SQLTYPE + "  AS SQL_DATA_TYPE,   case when (" + _SQLTYPE + ") = 91 "
    "then convert(smallint, 1)        when (" + _SQLTYPE + ") = 92 then convert(smallint, 2)        when (" + _SQLTYPE +
    ") = 93 then convert(smallint, 3) end AS SQL_DATETIME_SUB,   case when d.data_type = 4 then convert(smallint, NULL)"
    "        else convert(smallint, substring('0111111', charindex(char(c.type), '/''-%#\"') + 1, 1)) *             "
    "isnull(convert(int, c.prec), isnull(convert(int, d.data_precision),             convert(int, c.length))) + "
    "isnull(d.aux, convert(int, ascii(substring('???AAAFFFCKFOLS',             " + _POS + ") - 60)) end AS "
    "CHAR_OCTET_LENGTH,   case when c.name = 'Return Type' then convert(int, 0) else convert(int, c.colid) end AS "
    "ORDINAL_POSITION,   'YES' AS IS_NULLABLE FROM   {pre}syscolumns c,   {pre}sysobjects o,   {pre}systypes t,   "
    "sybsystemprocs.dbo.spt_datatype_info d WHERE   {w1}   o.id = c.id AND   c.type *= d.ss_dtype AND   c.usertype *= "
    "t.usertype AND   o.type in ('P', 'F', 'SF') AND   d.ss_dtype not in (111, 109, 38, 110) UNION SELECT   {cat} AS "
    "PROCEDURE_CAT,   user_name(o.uid) AS PROCEDURE_SCHEM,   o.name AS PROCEDURE_NAME,   'RETURN_VALUE' AS COLUMN_NAME,"
    "   convert(smallint, 5) AS COLUMN_TYPE,   convert(smallint, 4) AS DATA_TYPE,   'int' AS TYPE_NAME,   10 AS "
    "COLUMN_SIZE,   4 AS BUFFER_LENGTH,   convert(smallint, 0) AS DECIMAL_DIGITS,   convert(smallint, 10) AS "
    "NUM_PREC_RADIX,   convert(smallint, 1) AS NULLABLE,   convert(varchar(254), NULL) AS REMARKS,   "
    "convert(varchar(254), NULL) AS COLUMN_DEF,   NULL AS SQL_DATA_TYPE,   NULL AS SQL_DATETIME_SUB,   NULL AS "
    "CHAR_OCTET_LENGTH,   convert(int, 0) AS ORDINAL_POSITION,   'YES' AS IS_NULLABLE FROM   {pre}sysobjects o,   "
    "{pre}sysprocedures p WHERE   {w2}   p.sequence = 0 AND   o.type = 'P' AND   p.id = o.id ORDER BY   "
    "PROCEDURE_SCHEM,   PROCEDURE_NAME,   COLUMN_TYPE,   ORDINAL_POSITION,   COLUMN_NAME")


class CatalogCase(servercase.ServerTestCase):
    SERVER_ARGS = {"trace": False}
    SETUP = FIXTURE

    def rows(self, text):
        return [tuple(r) for r in self.sql(text).rows]

    def error(self, text):
        answer = self.client.language(text)
        self.assertEqual(len(answer.eeds), 1, text)
        return answer.eeds[0][0], answer.eeds[0][2]


class DriverTexts(CatalogCase):
    def test_tables(self):
        cases = [
            ("", "AND so.name LIKE N'fx[_]%' AND so.type in ('U','V')", DB,
             [(DB, "alice", "fx_owned", "TABLE", None), (DB, "dbo", "fx_child", "TABLE", None),
              (DB, "dbo", "fx_items", "TABLE", None), (DB, "dbo", "fx_parent", "TABLE", None),
              (DB, "dbo", "fx_view", "VIEW", None)]),
            ("", "AND su.name LIKE N'alice' AND so.type in ('U','V')", DB, [(DB, "alice", "fx_owned", "TABLE", None)]),
            ("[cat2].dbo.", "AND so.type in ('U')", OTHER,
             [(OTHER, "carol", "fx_carol", "TABLE", None), (OTHER, "dbo", "fx_other", "TABLE", None)]),
            ("cat2..", "AND so.name LIKE N'sysobj%'", OTHER, [(OTHER, "dbo", "sysobjects", "SYSTEM TABLE", None)]),
            ("master.dbo.", "AND so.name LIKE N'fx%'", "master", []),
        ]
        for pre, where, cat, want in cases:
            with self.subTest(pre=pre, where=where):
                self.assertEqual(self.rows(TABLES.format(cat=cat, pre=pre, where=where)), want)

    def test_columns(self):
        common = (DB, "dbo", "fx_items")
        # name, type, type name, size, buffer, digits, radix, nullable (bit / mask), octets, position
        columns = [("id", 4, "int", 10, 4, 0, 10, 1, 0, 0, 1), ("code", 12, "varchar", 10, 10, None, None, 0, 0, 10, 2),
                   ("flag", -7, "bit", 1, 1, 0, 2, 0, 0, 0, 3), ("flag2", -7, "bit", 1, 1, 0, 2, 1, 0, 0, 4),
                   ("note", 12, "varchar", 20, 20, None, None, 1, 1, 20, 5), ("qty", 4, "int", 10, 4, 0, 10, 1, 0, 0, 6)]
        for nullable, which in ((NULLABLE_BIT, 7), (NULLABLE_MASK, 8)):
            want = [common + (name, dtype, tname, size, buf, digits, radix, c[which], None, None, dtype, None, octets,
                              pos, "YES" if c[which] else "NO")
                    for c in columns for name, dtype, tname, size, buf, digits, radix, _b, _m, octets, pos in [c]]
            with self.subTest(nullable=nullable):
                got = self.rows(COLUMNS.format(cat=DB, pre="", nullable=nullable,
                                               where="AND so.name LIKE N'fx[_]items'"))
                self.assertEqual(got, want)

    def test_the_select_list_is_evaluated(self):
        """Texts that differ in one expression differ where the expressions do."""
        def nullable(expression):
            text = COLUMNS.format(cat=DB, pre="", nullable=expression, where="AND so.name = 'fx_items'")
            return {r[3]: r[10] for r in self.rows(text)}
        bit, mask = nullable(NULLABLE_BIT), nullable(NULLABLE_MASK)
        self.assertEqual({name for name in bit if bit[name] != mask[name]}, {"id", "flag2", "qty"})
        # user_name() resolves in the current database; the prefixed sysusers in the other one
        names = self.rows("SELECT so.name, user_name(so.uid), su.name FROM [cat2].dbo.sysobjects so, "
                          "[cat2].dbo.sysusers su WHERE su.uid = so.uid AND so.type = 'U' ORDER BY so.name")
        self.assertEqual(names, [("fx_carol", "alice", "carol"), ("fx_other", "dbo", "dbo")])

    def test_procedures_and_their_columns(self):
        self.assertEqual(self.rows(PROCEDURES.format(cat="db_name()", pre="", where="o.name LIKE N'fx%' AND")),
                         [(DB, "dbo", "fx_proc", -1, -1, -1, None, 1)])
        want = [(DB, "dbo", "fx_proc", "@a", 1, 4, "int", 10, 4, 0, 10, 1, None, None, 4, None, None, 1, "YES"),
                (DB, "dbo", "fx_proc", "@b", 4, 12, "varchar", 10, 10, None, None, 1, None, None, 12, None, 10, 2,
                 "YES"),
                (DB, "dbo", "fx_proc", "RETURN_VALUE", 5, 4, "int", 10, 4, 0, 10, 1, None, None, None, None, None, 0,
                 "YES")]
        cases = [("o.name LIKE N'fx[_]proc' AND", "o.name LIKE N'fx[_]proc' AND", want),
                 ("o.name LIKE N'fx%' AND c.name LIKE N'@b' AND", "o.name LIKE N'fx%' AND 'RETURN_VALUE' LIKE N'@b' AND",
                  want[1:2]),
                 ("user_name(o.uid) LIKE N'alice' AND", "user_name(o.uid) LIKE N'alice' AND", [])]
        for w1, w2, rows in cases:
            with self.subTest(w1=w1):
                self.assertEqual(self.rows(PROCEDURE_COLUMNS.format(cat="N'%s'" % DB, pre="", w1=w1, w2=w2)), rows)

    def test_schemas_and_owner_object(self):
        self.assertEqual(self.rows("SELECT CAST(NULL as VARCHAR) As TABLE_CAT,       name as TABLE_SCHEM,        "
                                   "CAST(NULL as VARCHAR) As TABLE_NAME,        CAST(NULL as VARCHAR) As TABLE_TYPE,"
                                   "        CAST(NULL as VARCHAR) As REMARKS FROM   sysusers WHERE   uid < 16384 "
                                   "ORDER BY TABLE_CAT, TABLE_SCHEM"),
                         [(None, n, None, None, None) for n in ("alice", "bob", "dbo", "guest", "public")])
        owner_object = "select so.name from sysusers su, sysobjects so where su.gid=0 and su.uid = so.uid and " \
                       "su.name = '%s' and so.name = '%s'"
        self.assertEqual(self.rows(owner_object % ("dbo", "fx_items")), [("fx_items",)])
        self.assertEqual(self.rows(owner_object % ("bob", "fx_items")), [])
        # alice is a member of the group staff, not of public
        self.assertEqual(self.rows(owner_object % ("alice", "fx_owned")), [])
        self.assertEqual(self.rows("select name, gid from sysusers where uid >= 16384"), [("staff", 16384)])

    def test_sql_forms(self):
        cases = [
            ("select ascii('A'), char(66), substring('abcdef', 2, 3), charindex('c', 'abc'), 7 % 3, "
             "isnull(NULL, 'x'), N'n' + 'm' from sysusers where uid = 1", [(65, "B", "bcd", 3, 1, "x", "nm")]),
            ("select user_name(), user_id(), db_name(), user_name(3) from sysusers where uid = 1",
             [("dbo", 1, DB, "alice")]),
            ("select count(*) from sysobjects where name like 'fx[_]%' and name like '%[a-z]'", [(6,)]),
            ("select name from sysobjects where name like '[[]%'", []),
            ("select d.name from master..sysdatabases d where d.name in ('master', 'cat2') order by d.name",
             [("cat2",), ("master",)]),
            ("select u.name, o.name from sysusers u, sysobjects o where u.uid *= o.uid and u.uid in (2, 3) "
             "and o.type = 'U' order by 1", [("alice", "fx_owned"), ("guest", None)]),
            ("select name n from sysusers where uid = 4 union select 'zz' n from sysusers where uid = 1 order by n",
             [("bob",), ("zz",)]),
            ("select * from sysusers where uid = 4", [(4, 4, 0, "bob", None)]),
            ("select su.*, so.name from sysusers su, sysobjects so where su.uid = so.uid and so.name = 'fx_owned'",
             [(3, 3, 16384, "alice", None, "fx_owned")]),
            ("select count(*), max(name) from sysusers where uid < 16384", [(5, "public")]),
            ("select object_name(object_id('fx_items')), db_id('cat2') from sysusers where uid = 1",
             [("fx_items", 5)]),
        ]
        for text, want in cases:
            with self.subTest(text=text):
                self.assertEqual(self.rows(text), want)

    def test_the_type_of_a_nullable_storage_type(self):
        # the nullable storage types have no aux: the texts' magic string gives their type by length
        text = ("select d.type_name, d.data_type + convert(smallint, isnull(d.aux, ascii(substring("
                "'666AAA@@@CB??GG', 2 * (d.ss_dtype % 35 + 1) + 2 - 8 / {n}, 1)) - 60)) "
                "from sybsystemprocs.dbo.spt_datatype_info d where d.ss_dtype in (38, 109, 110, 111) "
                "order by d.ss_dtype")
        got = {(name, n): t for n in (1, 2, 4, 8) for name, t in self.rows(text.format(n=n))}
        self.assertEqual({k: got[k] for k in [("intn", 1), ("intn", 2), ("intn", 4), ("floatn", 4), ("floatn", 8),
                                              ("moneyn", 4), ("moneyn", 8), ("datetimn", 4), ("datetimn", 8)]},
                         {("intn", 1): -6, ("intn", 2): 5, ("intn", 4): 4, ("floatn", 4): 7, ("floatn", 8): 6,
                          ("moneyn", 4): 3, ("moneyn", 8): 3, ("datetimn", 4): 11, ("datetimn", 8): 11})
        # and every other type keeps its own data type
        self.assertEqual(self.rows("select count(*) from sybsystemprocs.dbo.spt_datatype_info "
                                   "where aux is null and ss_dtype not in (38, 109, 110, 111)"), [(0,)])

    def test_subqueries_of_conditions(self):
        answer = self.client.language(
            "if exists (select 1 from sysobjects where name = 'fx_items') print 'there'\n"
            "if not exists (select 1 from sysobjects where name = 'no_such') print 'absent'\n"
            "if exists (select 1 from sysobjects where name = 'no_such') print 'wrong'\n"
            "declare @n int\nset @n = (select count(*) from sysusers where uid < 16384)\nselect @n")
        self.assertEqual([e[2] for e in answer.eeds], ["there", "absent"])
        self.assertEqual([tuple(r) for r in answer.rows], [(5,)])

    def test_plus_adds_numbers_and_joins_texts_by_the_operands_types(self):
        where = " FROM sysobjects so, sysusers su WHERE su.uid = so.uid AND so.name = 'fx_items'"
        cases = [
            ("SELECT so.name + su.name" + where, "fx_itemsdbo"),
            ("SELECT su.name + '.' + so.name" + where, "dbo.fx_items"),
            ("SELECT upper(su.name) + so.name" + where, "DBOfx_items"),
            ("SELECT isnull(so.name, su.name) + su.name" + where, "fx_itemsdbo"),
            ("SELECT convert(varchar(10), so.uid) + su.name" + where, "1dbo"),
            ("SELECT so.uid + su.uid" + where, 2),
            ("SELECT so.uid + 1" + where, 2),
            ("SELECT (so.uid + 1) + su.uid" + where, 3),
        ]
        for text, want in cases:
            with self.subTest(text=text):
                self.assertEqual(self.rows(text), [(want,)])
        # an operand whose type the evaluation cannot tell: refused, naming the construct
        _number, message = self.error("SELECT (CASE WHEN so.id > 0 THEN so.name END) + (CASE WHEN su.uid > 0 "
                                      "THEN su.name END)" + where)
        self.assertIn("'+'", message)

    def test_constructs_not_evaluated(self):
        cases = [
            ("select soundex(name) from sysobjects", "soundex"),
            ("select name into #names from sysobjects", "into"),
            ("select so.name from sysobjects so, fx_items f", "fx_items"),
            ("select name from sysobjects where name = @name", "@name"),
            ("select name from sysobjects so join sysusers su on so.uid = su.uid", "FROM"),
            ("select convert(nosuchtype, name) from sysobjects", "nosuchtype"),
        ]
        for text, construct in cases:
            with self.subTest(text=text):
                _number, message = self.error(text)
                self.assertIn(construct, message)


class Ddl(CatalogCase):
    def test_the_catalog_follows_ddl(self):
        objects = "select name, type, user_name(uid) from sysobjects where name like 'dd[_]%' order by name"
        protects = "select o.name, user_name(p.uid), p.action, p.columns from sysprotects p, sysobjects o " \
                   "where p.id = o.id and o.name like 'dd[_]%' order by 1, 2, 3, 4"
        indexes = "select i.name, i.keycnt from sysindexes i, sysobjects o where i.id = o.id and o.name = 'dd_t' " \
                  "and i.name like 'dd%'"
        steps = [
            ("create table dd_t (a int, b varchar(5) null)", objects, [("dd_t", "U ", "dbo")]),
            ("create view dd_v as select a from dd_t", objects, [("dd_t", "U ", "dbo"), ("dd_v", "V ", "dbo")]),
            ("create proc dd_p @x int as select @x", objects,
             [("dd_p", "P ", "dbo"), ("dd_t", "U ", "dbo"), ("dd_v", "V ", "dbo")]),
            ("create unique index dd_i on dd_t (a, b)", indexes, [("dd_i", 2)]),
            ("grant select, update on dd_t to bob", protects, [("dd_t", "bob", 193, None), ("dd_t", "bob", 197, None)]),
            ("grant update on dd_t (b) to alice", protects,
             [("dd_t", "alice", 197, "b"), ("dd_t", "bob", 193, None), ("dd_t", "bob", 197, None)]),
            ("revoke update on dd_t from bob", protects, [("dd_t", "alice", 197, "b"), ("dd_t", "bob", 193, None)]),
            ("grant execute on dd_p to bob", "select o.name, p.action from sysprotects p, sysobjects o "
             "where p.id = o.id and o.name = 'dd_p'", [("dd_p", 224)]),
            ("drop index dd_t.dd_i", indexes, []),
            ("drop view dd_v", objects, [("dd_p", "P ", "dbo"), ("dd_t", "U ", "dbo")]),
            ("drop proc dd_p", objects, [("dd_t", "U ", "dbo")]),
            ("drop table dd_t", objects, []),
            ("create table bob.dd_t (a int)", objects, [("dd_t", "U ", "bob")]),
            ("drop table dd_t", objects, []),
        ]
        for statement, query, want in steps:
            with self.subTest(statement=statement):
                self.sql(statement)
                self.assertEqual(self.rows(query), want)

    def test_a_long_procedure_takes_several_rows(self):
        body = " union all ".join("select %d as n" % i for i in range(40))
        self.sql("create proc dd_long as " + body)
        self.addCleanup(self.client.language, "drop proc dd_long")
        sequences = self.rows("select p.sequence from sysprocedures p, sysobjects o where p.id = o.id "
                              "and o.name = 'dd_long' order by 1")
        self.assertGreater(len(sequences), 1)
        self.assertEqual(sequences, [(i,) for i in range(len(sequences))])
        # the driver's text takes one row per procedure: it reads sequence 0 alone
        self.assertEqual(self.rows(PROCEDURES.format(cat="db_name()", pre="", where="o.name = 'dd_long' AND")),
                         [(DB, "dbo", "dd_long", -1, -1, -1, None, 1)])
        self.assertEqual(len(self.rows(PROCEDURES.format(cat="db_name()", pre="", where="o.name = 'dd_long' AND")
                                       .replace("p.sequence = 0 AND", ""))), len(sequences))

    def test_columns_of_a_new_table(self):
        self.sql("create table cols_t (i int identity, b1 bit, b2 bit, b3 bit null, n numeric(9,2) null, "
                 "c char(4), u univarchar(5) null, ts timestamp)")
        rows = self.rows("select c.name, c.status, c.type, c.length, c.usertype, c.prec, c.scale from syscolumns c, "
                         "sysobjects o where c.id = o.id and o.name = 'cols_t' order by c.colid")
        self.assertEqual(rows, [("i", 0x80, 56, 4, 7, None, None), ("b1", 0, 50, 1, 16, None, None),
                                ("b2", 1, 50, 1, 16, None, None), ("b3", 0x08 | 2, 50, 1, 16, None, None),
                                ("n", 0x08, 108, 5, 10, 9, 2), ("c", 0, 47, 4, 1, None, None),
                                ("u", 0x08, 155, 10, 35, None, None), ("ts", 0, 37, 8, 80, None, None)])

    def test_refused_ddl(self):
        cases = [("create table nobody.dd_x (a int)", 2760), ("create table staff.dd_x (a int)", 2760),
                 ("create table nodb.dbo.dd_x (a int)", 911), ("grant select on no_such_t to bob", 208),
                 ("grant select on fx_items to nobody", 11110), ("create database cat2", 1801),
                 ("grant execute on fx_items to bob", 4607), ("grant select on fx_proc to bob", 4607),
                 ("grant insert on fx_items (note) to bob", 4607),
                 ("create table dd_x (a int identity, b numeric(5,0) identity)", 2739),
                 ("create table dd_x (a varchar(5) identity)", 2749)]
        for text, number in cases:
            with self.subTest(text=text):
                self.assertEqual(self.error(text)[0], number)

    def test_use_switches_the_database(self):
        self.sql("use cat2")
        self.addCleanup(self.sql, "use halvik")
        self.assertEqual(self.rows("select name, user_name(uid) from sysobjects where type = 'U' order by name"),
                         [("fx_carol", "carol"), ("fx_other", "dbo")])


class Databases(CatalogCase):
    """Each database keeps its own tables: a name can exist in two of them, and a prefix or
    USE reads the one of that database."""

    def test_a_name_in_two_databases(self):
        self.sql("create table db_same (v varchar(10))")
        self.sql("create table cat2..db_same (v varchar(10), w int)")
        self.sql("insert into db_same values ('here')")
        self.sql("insert into cat2..db_same values ('there', 1)")
        for text, want in [("select v from db_same", [("here",)]),
                           ("select v from cat2..db_same", [("there",)]),
                           ("select v from [cat2].dbo.db_same", [("there",)]),
                           ("select v from cat2.dbo.db_same", [("there",)]),
                           ("select v from halvik..db_same", [("here",)]),
                           ("select a.v, b.v from db_same a, cat2..db_same b", [("here", "there")]),
                           ("select count(*) from syscolumns c, sysobjects o where c.id = o.id "
                            "and o.name = 'db_same'", [(1,)]),
                           ("select count(*) from cat2..syscolumns c, cat2..sysobjects o where c.id = o.id "
                            "and o.name = 'db_same'", [(2,)])]:
            with self.subTest(text=text):
                self.assertEqual(self.rows(text), want)
        self.sql("use cat2")
        self.addCleanup(self.sql, "use halvik")
        self.assertEqual(self.rows("select v, w from db_same"), [("there", 1)])
        self.assertEqual(self.rows("select v from halvik..db_same"), [("here",)])
        self.sql("drop table db_same")
        self.assertEqual(self.error("select v from db_same")[0], 208)
        self.assertEqual(self.rows("select v from halvik.dbo.db_same"), [("here",)])

    def test_another_catalog_can_be_missing(self):
        # fx_other is only in cat2; nodb is no database
        cases = [("select x from fx_other", 208), ("select x from halvik..fx_other", 208),
                 ("select x from nodb..fx_other", 911), ("insert into fx_other values (1)", 208),
                 ("drop index nodb.dbo.fx_other.i", 911)]
        for text, number in cases:
            with self.subTest(text=text):
                self.assertEqual(self.error(text)[0], number)
        self.assertEqual(self.rows("select count(*) from cat2..fx_other"), [(0,)])

    def test_identity_timestamp_and_indexes_in_another_database(self):
        self.sql("create table cat2..db_ident (id int identity, ts timestamp, k int)")
        self.sql("insert into cat2..db_ident (k) values (7)")
        self.sql("insert into cat2..db_ident (k) values (8)")
        self.assertEqual(self.rows("select @@identity"), [(2,)])
        rows = self.rows("select id, k, ts from cat2..db_ident order by id")
        self.assertEqual([r[:2] for r in rows], [(1, 7), (2, 8)])
        self.assertNotEqual(rows[0][2], rows[1][2])
        self.assertEqual(self.error("insert into cat2..db_ident (id, k) values (5, 1)")[0], 584)
        self.assertEqual(self.error("update cat2..db_ident set ts = 0x01")[0], 272)
        self.sql("create unique index db_ident_k on cat2.dbo.db_ident (k)")
        self.assertEqual(self.error("insert into cat2..db_ident (k) values (7)")[0], 2601)
        self.assertEqual(self.rows("select o.name, c.name, c.status from cat2..syscolumns c, cat2..sysobjects o "
                                   "where c.id = o.id and o.name = 'db_ident' order by c.colid"),
                         [("db_ident", "id", 0x80), ("db_ident", "ts", 0), ("db_ident", "k", 0)])
        self.assertEqual(self.rows("select i.name from cat2..sysindexes i, cat2..sysobjects o "
                                   "where i.id = o.id and o.name = 'db_ident'"), [("db_ident_k",)])
        self.assertEqual(self.rows("select count(*) from sysindexes where name = 'db_ident_k'"), [(0,)])
        # index_col names the table in the current database unless it names another
        self.assertEqual(self.rows("select index_col('cat2..db_ident', i.indid, 1), index_col('db_ident', i.indid, 1) "
                                   "from cat2..sysindexes i where i.name = 'db_ident_k'"), [("k", None)])
        self.sql("drop index cat2.dbo.db_ident.db_ident_k")
        self.sql("insert into cat2..db_ident (k) values (7)")
        self.sql("drop table cat2..db_ident")

    def test_a_database_created_after_the_session_began(self):
        other = self.connect()
        self.sql("create database cat3")
        self.checked_sql(other, "create table cat3..db_late (a int)")
        self.checked_sql(other, "insert into cat3..db_late values (1)")
        self.assertEqual(self.rows("select a from cat3.dbo.db_late"), [(1,)])
        self.assertEqual(self.rows("select name from cat3..sysobjects where type = 'U'"), [("db_late",)])

    def test_a_procedure_reads_its_own_database(self):
        self.sql("create table db_proc_t (v varchar(10))")
        self.sql("insert into db_proc_t values ('here')")
        self.sql("create table cat2..db_proc_t (v varchar(10))")
        self.sql("insert into cat2..db_proc_t values ('there')")
        self.sql("use cat2")
        self.sql("create proc db_proc @n int as select v, db_name() from db_proc_t")
        self.sql("use halvik")
        self.assertEqual(self.rows("exec cat2..db_proc 1"), [("there", "cat2")])
        self.assertEqual(self.rows("exec cat2.dbo.db_proc 1\nselect v, db_name() from db_proc_t"),
                         [("there", "cat2"), ("here", "halvik")])
        self.assertEqual(self.error("exec db_proc 1")[0], 2812)   # not in this database
        # its parameters, as syscolumns of its database holds them
        want = [("cat2", "dbo", "db_proc", "RETURN_VALUE", 5, 4), ("cat2", "dbo", "db_proc", "@n", 1, 4)]
        for text in ("exec sp_sproc_columns 'db_proc', NULL, 'cat2'", "exec cat2..sp_odbc_getprocedurecolumns 'db_proc'"):
            with self.subTest(text=text):
                self.assertEqual([r[:6] for r in self.rows(text)], want)
        self.assertEqual(self.rows("exec sp_sproc_columns 'db_proc'"), [])
        self.sql("begin tran")
        self.addCleanup(self.client.language, "rollback tran")
        self.assertEqual(self.error("exec cat2..db_proc 1")[0], 226)

    def test_use_inside_a_transaction_is_refused(self):
        self.sql("begin tran")
        self.addCleanup(self.client.language, "rollback tran")
        self.assertEqual(self.error("use cat2")[0], 226)
        self.sql("use halvik")   # the database in use: nothing moves


class DatabaseLimit(servercase.ServerTestCase):
    def test_databases_beyond_what_a_connection_holds_are_refused(self):
        made = 0
        while made < 20:
            answer = self.client.language("create database lim%d" % made)
            if answer.eeds:
                self.assertEqual(answer.eeds[0][0], 1803)
                break
            made += 1
        self.assertGreater(made, 3)
        self.assertLess(made, 20)
        # the last one made is whole: a new session reads and writes it
        other = self.connect()
        self.checked_sql(other, "create table lim%d..t (a int)" % (made - 1))
        self.assertEqual(self.sql("select name from lim%d..sysobjects where type = 'U'" % (made - 1)).rows, [["t"]])


class IdentityAndTimestamp(CatalogCase):
    def test_identity_beside_a_primary_key(self):
        self.sql("create table it_t (k varchar(5) primary key, id numeric(10,0) identity, v int)")
        self.sql("insert into it_t (k, v) values ('a', 1)")
        self.sql("insert into it_t (k, v) values ('b', 2)")
        self.assertEqual(self.rows("select @@identity"), [(2,)])
        self.assertEqual(self.rows("select k, id from it_t order by k"), [("a", 1), ("b", 2)])
        self.assertEqual(self.error("insert into it_t (k, v) values ('a', 3)")[0], 2601)   # the key is k
        self.assertEqual(self.error("insert into it_t (k, id, v) values ('c', 9, 3)")[0], 584)
        self.assertEqual(self.error("update it_t set id = 5")[0], 8102)
        # a VALUES list without column names leaves the identity column out
        self.sql("insert into it_t values ('c', 3)")
        self.assertEqual(self.rows("select id, v from it_t where k = 'c'"), [(3, 3)])
        self.assertEqual(self.error("insert into it_t values ('d', 'x')")[0], 257)
        # the index of the primary key names k, not the identity column
        keys = self.rows("select index_col('it_t', i.indid, 1), i.keycnt from sysindexes i, sysobjects o "
                         "where i.id = o.id and o.name = 'it_t'")
        self.assertEqual(keys, [("k", 1)])
        # the identity column carries the identity bit of its row format; the others do not
        a = self.checked_sql(self.client, "select k, id, v + 1 from it_t")
        self.assertEqual([bool(f.status & 0x40) for f in a.columns], [False, True, False])

    def test_timestamp_changes_on_every_write(self):
        self.sql("create table ts_t (k int, ts timestamp, v int null)")
        self.sql("insert into ts_t (k) values (1)")
        self.sql("insert into ts_t (k) values (2)")
        first = dict(self.rows("select k, ts from ts_t"))
        self.assertEqual({len(v) for v in first.values()}, {8})
        self.assertNotEqual(first[1], first[2])
        self.sql("update ts_t set v = 5 where k = 1")
        second = dict(self.rows("select k, ts from ts_t"))
        self.assertGreater(second[1], first[1])
        self.assertEqual(second[2], first[2])
        self.assertEqual(self.error("insert into ts_t (k, ts) values (3, 0x0102)")[0], 273)
        self.assertEqual(self.error("update ts_t set ts = 0x01 where k = 1")[0], 272)
        self.sql("insert into ts_t (k, ts) values (4, NULL)")   # NULL asks for a new value
        self.sql("insert into ts_t values (5, NULL, 1)")
        self.assertEqual(len(self.rows("select ts from ts_t where k = 4")[0][0]), 8)


class Procedures(CatalogCase):
    def layout_and_rows(self, answer):
        return [c.name for c in answer.columns], [tuple(r) for r in answer.rows]

    def call(self, text):
        answer = self.sql(text)
        return [tuple(r) for r in answer.rows]

    def test_tables_and_columns(self):
        cases = [
            ("exec sp_odbc_tables N'fx[_]%', NULL, NULL, \"'TABLE'\"",
             [(DB, "alice", "fx_owned", "TABLE", None), (DB, "dbo", "fx_child", "TABLE", None),
              (DB, "dbo", "fx_items", "TABLE", None), (DB, "dbo", "fx_parent", "TABLE", None)]),
            ("exec cat2..sp_odbc_tables '%', 'carol'", [(OTHER, "carol", "fx_carol", "TABLE", None)]),
            ("exec [cat2].dbo.sp_tables 'fx%', NULL, NULL, \"'VIEW'\"", []),
            ("exec sp_tables N'fx_view', NULL, NULL, \"'VIEW','TABLE'\"", [(DB, "dbo", "fx_view", "VIEW", None)]),
            ("exec sp_odbc_columns N'fx_child', NULL, NULL, N'c'",
             [(DB, "dbo", "fx_child", "c", 4, "int identity", 10, 4, 0, 10, 0, None, None, 4, None, 0, 1, "NO")]),
            ("exec sp_columns 'fx_items', 'dbo', NULL, 'note'",
             [(DB, "dbo", "fx_items", "note", 12, "varchar", 20, 20, None, None, 1, None, None, 12, None, 20, 5,
               "YES")]),
        ]
        for text, want in cases:
            with self.subTest(text=text):
                self.assertEqual(self.call(text), want)
        names = [c.name for c in self.sql("exec sp_columns 'fx_items'").columns]
        self.assertEqual(names[:10], ["TABLE_QUALIFIER", "TABLE_OWNER", "TABLE_NAME", "COLUMN_NAME", "DATA_TYPE",
                                      "TYPE_NAME", "PRECISION", "LENGTH", "SCALE", "RADIX"])
        names = [c.name for c in self.sql("exec sp_odbc_columns 'fx_items'").columns]
        self.assertEqual(names[6:10], ["COLUMN_SIZE", "BUFFER_LENGTH", "DECIMAL_DIGITS", "NUM_PREC_RADIX"])

    def test_keys_and_special_columns(self):
        cases = [
            ("exec sp_odbc_primarykey N'fx_items', NULL, NULL", [(DB, "dbo", "fx_items", "code", 1, "fx_items_pk")]),
            ("exec sp_pkeys 'fx_parent'", [(DB, "dbo", "fx_parent", "p1", 1, "fx_parent_pk"),
                                           (DB, "dbo", "fx_parent", "p2", 2, "fx_parent_pk")]),
            ("exec sp_pkeys 'no_such_table'", []),
            # the best row identifier: the primary key, else a unique index; never the identity column
            ("exec sp_odbc_getversioncolumns N'fx_items', NULL, NULL, N'R', N'T', N'U', 3",
             [(1, "code", 12, "varchar", 10, 10, None, 1)]),
            ("exec sp_odbc_getversioncolumns N'fx_child', NULL, NULL, N'R', N'C', N'U', 3",
             [(0, "p2", 12, "varchar", 5, 5, None, 1)]),
            ("exec sp_odbc_getversioncolumns N'fx_child', NULL, NULL, N'V', N'C', N'U', 3",
             [(None, "ts", -3, "timestamp", 8, 8, None, 1)]),
            ("exec sp_special_columns 'fx_items', NULL, NULL, 'V'", []),
            ("exec sp_odbc_fkeys N'fx_parent', NULL, NULL, NULL, NULL, NULL",
             [(DB, "dbo", "fx_parent", "p1", DB, "dbo", "fx_child", "p1", 1, 1, 1, "fx_child_fk0", "fx_parent_pk", 7),
              (DB, "dbo", "fx_parent", "p2", DB, "dbo", "fx_child", "p2", 2, 1, 1, "fx_child_fk0", "fx_parent_pk", 7)]),
            ("exec sp_odbc_getindexinfo N'fx_child', NULL, NULL, N'%', N'Y', N'Q'",
             [(DB, "dbo", "fx_child", 0, "fx_child", "fx_child_u", 3, 1, "p2", "A", None, None, None)]),
        ]
        for text, want in cases:
            with self.subTest(text=text):
                self.assertEqual(self.call(text), want)

    def test_privileges_follow_grant_and_revoke(self):
        table = self.call("exec sp_odbc_gettableprivileges N'fx_items', NULL, NULL, 1")
        self.assertIn((DB, "dbo", "fx_items", "dbo", "bob", "SELECT", "NO"), table)
        self.assertNotIn("alice", {r[4] for r in table})   # a column grant is not a table grant
        columns = self.call("exec sp_odbc_getcolumnprivileges N'fx_items', NULL, NULL, N'%'")
        self.assertIn((DB, "dbo", "fx_items", "note", "dbo", "alice", "UPDATE", "NO"), columns)
        self.assertNotIn((DB, "dbo", "fx_items", "qty", "dbo", "alice", "UPDATE", "NO"), columns)
        self.sql("grant delete on fx_items to alice with grant option")
        self.addCleanup(self.sql, "revoke delete on fx_items from alice")
        self.assertIn((DB, "dbo", "fx_items", "dbo", "alice", "DELETE", "YES"),
                      self.call("exec sp_table_privileges 'fx_items'"))
        self.sql("revoke select on fx_items from bob")
        self.addCleanup(self.sql, "grant select on fx_items to bob")
        self.assertNotIn("bob", {r[4] for r in self.call("exec sp_table_privileges 'fx_items'")})

    def test_procedures(self):
        self.assertEqual(self.call("exec sp_jdbc_stored_procedures '%s', 'dbo', NULL, NULL, 0" % DB),
                         [(DB, "dbo", "fx_proc;1", None, None, None, None, 1)])
        self.assertEqual(self.call("exec sp_jdbc_stored_procedures '%s', 'dbo', NULL, NULL, 1" % DB), [])
        self.assertEqual(self.call("exec sp_stored_procedures 'fx%'"), [(DB, "dbo", "fx_proc;1", -1, -1, -1, None, 1)])
        rows = self.call("exec sp_sproc_columns 'fx_proc'")
        self.assertEqual([(r[3], r[4]) for r in rows], [("RETURN_VALUE", 5), ("@a", 1), ("@b", 4)])

    def test_called_by_rpc(self):
        vc = T.parse_declared("varchar(30)")
        answer = self.client.rpc("sp_odbc_primarykey", [("@table_name", vc, "fx_items"), ("@table_owner", vc, None)])
        self.assertEqual(answer.eeds, [])
        self.assertEqual([tuple(r) for r in answer.rows], [(DB, "dbo", "fx_items", "code", 1, "fx_items_pk")])
        answer = self.client.rpc("sp_datatype_info", [("", T.parse_declared("int"), 12)])
        self.assertEqual([(r[0], r[1], r[2]) for r in answer.rows], [("varchar", 12, 255)])

    def test_missing_objects(self):
        for text in ("exec sp_odbc_primarykey N'no_such_table', NULL, NULL",
                     "exec sp_odbc_getindexinfo N'no_such_table', NULL, NULL, N'%', N'N', N'Q'",
                     "exec sp_odbc_getversioncolumns N'no_such_table', NULL, NULL, N'R', N'T', N'U', 3",
                     "exec sp_statistics 'no_such_table'"):
            with self.subTest(text=text):
                self.assertIn("Object does not exist", self.error(text)[1])

    def test_datatype_info(self):
        every = self.call("exec sp_datatype_info")
        self.assertEqual(len(every), len({r[0] for r in every}))
        cases = [(12, ["varchar"]), (-9, ["univarchar"]), (-3, ["varbinary"]), (11, ["bigdatetime", "datetime",
                                                                                     "smalldatetime"]),
                 (93, ["bigdatetime", "datetime", "smalldatetime"]), (-1, ["text"])]
        for code, names in cases:
            with self.subTest(code=code):
                self.assertEqual([r[0] for r in self.call("exec sp_datatype_info %d" % code)], names)


class Owners(unittest.TestCase):
    """Two owners' tables of one name, as bob sees them: his own first where the name is bare,
    the other's by its owner; ROWFMT2 names each column's database, owner, table and column."""

    @classmethod
    def setUpClass(cls):
        cls.server = servercase.ServerProcess(user="bob", password="bob-pw", trace=False, extra=["--rowfmt", "2"])

    @classmethod
    def tearDownClass(cls):
        cls.server.__exit__()

    def setUp(self):
        self.client = servercase.Client(self.server.host, self.server.port)
        self.addCleanup(self.client.close)
        self.client.login("bob", "bob-pw")
        self.client.language("create database ow_db2")   # made by the first test
        for text in ["create table dbo.ow_t (id int, v varchar(10), primary key (id))",
                     "create table ow_t (id int, w varchar(10), primary key (w))",
                     "create table ow_db2..ow_u (x int)",
                     "insert into dbo.ow_t values (1, 'theirs')", "insert into ow_t values (1, 'mine')"]:
            self.sql(text)
        self.addCleanup(self.client.language, "drop table dbo.ow_t drop table ow_db2..ow_u")
        self.addCleanup(self.client.language, "drop table ow_t")

    def sql(self, text):
        answer = self.client.language(text)
        self.assertEqual(answer.eeds, [], text)
        return answer

    def test_each_owner_s_table(self):
        for text, rows, origins in [
                ("select * from ow_t", [[1, "mine"]], [(DB, "bob", "ow_t", "id"), (DB, "bob", "ow_t", "w")]),
                ("select v from dbo.ow_t", [["theirs"]], [(DB, "dbo", "ow_t", "v")]),
                ("select w from bob.ow_t", [["mine"]], [(DB, "bob", "ow_t", "w")]),
                ("select a.id, b.id, v, w from dbo.ow_t a, ow_t b where a.id = b.id", [[1, 1, "theirs", "mine"]],
                 [(DB, "dbo", "ow_t", "id"), (DB, "bob", "ow_t", "id"), (DB, "dbo", "ow_t", "v"),
                  (DB, "bob", "ow_t", "w")]),
                ("select ow_t.w from ow_t", [["mine"]], [(DB, "bob", "ow_t", "w")]),
                ("select x, x + 1 from ow_db2..ow_u", [], [("ow_db2", "bob", "ow_u", "x"), ("", "", "", "")])]:
            with self.subTest(text=text):
                answer = self.sql(text)
                self.assertEqual(answer.rows, rows)
                self.assertEqual(answer.origins, origins)
        owners = self.sql("select su.name from sysusers su, sysobjects so where su.uid = so.uid and "
                          "so.name = 'ow_t' order by su.name").rows
        self.assertEqual(owners, [["bob"], ["dbo"]])

    def test_writes_and_keys_go_to_the_table_named(self):
        self.sql("update ow_t set w = 'mine2' where id = 1")
        self.sql("update dbo.ow_t set v = 'theirs2' where id = 1")
        self.assertEqual(self.sql("select v, w from dbo.ow_t a, bob.ow_t b").rows, [["theirs2", "mine2"]])
        for owner, key in [("dbo", "id"), ("bob", "w"), ("NULL", "w")]:
            with self.subTest(owner=owner):
                rows = self.sql("exec sp_odbc_getversioncolumns 'ow_t', %s, NULL, 'R', 'C', 'U', 3"
                                % (owner if owner == "NULL" else "'%s'" % owner)).rows
                self.assertEqual([r[1] for r in rows], [key])
        self.sql("drop table ow_t")
        self.assertEqual(self.sql("select v from ow_t").rows, [["theirs2"]])
        self.assertEqual(self.client.language("create table ow_t (id int, w varchar(10), primary key (w))").eeds, [])

    def drop_after(self, names):
        """Drops the tables named when the block ends, whatever it left (errors ignored)."""
        owner = self

        class Dropping:
            def __enter__(self):
                return names

            def __exit__(self, *_exc):
                for name in reversed(names):
                    owner.client.language("drop table %s" % name)
        return Dropping()

    def test_a_qualified_name_finds_its_owner_s_table_whichever_came_first(self):
        """`db.owner.t` (and `owner.t` in the database in use) names that owner's table whichever
        owner's table was created first, in the database in use and in another; a bare name and
        `db..t` find the user's own table first, then dbo's; an owner without such a table has
        none (208), as on the server."""
        for first, second in (("dbo", "bob"), ("bob", "dbo")):
            for db in (DB, "ow_db2"):
                with self.subTest(first=first, db=db), self.drop_after([]) as made:
                    names = {"dbo": "%s.dbo.ow_q" % db, "bob": "%s.bob.ow_q" % db}
                    for owner in (first, second):
                        # `owner.t` in the database in use, `db.owner.t` in another
                        made.append("%s.ow_q" % owner if db == DB else names[owner])
                        self.sql("create table %s (k int, v varchar(10))" % made[-1])
                    self.sql("insert into %s values (1, 'theirs')" % names["dbo"])
                    self.sql("insert into %s values (1, 'mine')" % names["bob"])
                    self.sql("update %s set v = 'mine2' where k = 1" % names["bob"])
                    self.sql("update %s set v = 'theirs2' where k = 1" % names["dbo"])
                    reads = [(names["dbo"], "dbo", "theirs2"), (names["bob"], "bob", "mine2"),
                             ("%s..ow_q" % db, "bob", "mine2")]
                    if db == DB:
                        reads += [("dbo.ow_q", "dbo", "theirs2"), ("bob.ow_q", "bob", "mine2"),
                                  ("ow_q", "bob", "mine2")]
                    for name, owner, value in reads:
                        answer = self.sql("select v from %s" % name)
                        self.assertEqual(answer.rows, [[value]], name)
                        self.assertEqual(answer.origins, [(db, owner, "ow_q", "v")], name)
                    # bob's own gone, `db..t` is dbo's; an owner without one has none
                    self.sql("delete from %s where k = 1" % names["bob"])
                    self.assertEqual(self.sql("select v from %s" % names["dbo"]).rows, [["theirs2"]])
                    self.sql("drop table %s" % names["bob"])
                    self.assertEqual(self.sql("select v from %s..ow_q" % db).rows, [["theirs2"]])
                    other = "alice" if db == DB else "carol"
                    for text in ["select v from %s.%s.ow_q" % (db, other), "update %s.%s.ow_q set v = 'x'" % (db, other),
                                 "select v from %s.bob.ow_q" % db, "select v from %s.nobody.ow_q" % db]:
                        self.assertEqual([e[0] for e in self.client.language(text).eeds], [208], text)

    def test_a_bare_name_finds_dbo_s_table_before_another_owner_s(self):
        """Without a table of the user's own, a bare name and `db..t` find dbo's table, even where
        another owner's was created first; without dbo's either, none (208)."""
        for db, other in ((DB, "alice"), ("ow_db2", "carol")):
            with self.subTest(db=db), self.drop_after([]) as made:
                for owner, value in ((other, "other"), ("dbo", "dbo's")):
                    made.append("%s.ow_r" % owner if db == DB else "%s.%s.ow_r" % (db, owner))
                    self.sql("create table %s (v varchar(10))" % made[-1])
                    self.sql("insert into %s values ('%s')" % (made[-1], value.replace("'", "''")))
                names = ["%s..ow_r" % db] + (["ow_r"] if db == DB else [])
                for name in names:
                    answer = self.sql("select v from %s" % name)
                    self.assertEqual(answer.rows, [["dbo's"]], name)
                    self.assertEqual(answer.origins, [(db, "dbo", "ow_r", "v")], name)
                self.assertEqual(self.sql("select v from %s.%s.ow_r" % (db, other)).rows, [["other"]])
                self.sql("drop table %s" % made.pop())
                for name in names:
                    self.assertEqual([e[0] for e in self.client.language("select v from %s" % name).eeds], [208],
                                     name)


class Rebuilds(unittest.TestCase):
    """The system tables are built once and reused until the catalog changes."""

    def test_built_once_per_change(self):
        from tds5 import catalog, sqlexec, systables

        class Out:
            def write(self, _data):
                pass

            def poll_cancel(self):
                return False

        db = sqlexec.Database(catalog.TypeCatalog(), catalog.builtin_procedures(), DB)
        self.addCleanup(db.remove)
        session = sqlexec.Session(db, "halvik", {})
        self.addCleanup(session.close)
        session.out = Out()
        query = "select count(*) from sysobjects where type = 'U'"
        built = []
        steps = [(None, 0), (None, 0), ("create table rb_t (a int)", 1), (None, 1), ("create proc rb_p as select 1", 1),
                 ("grant select on rb_t to bob", 1), (None, 1), ("drop table rb_t", 0)]
        for statement, tables in steps:
            if statement:
                self.assertEqual(session.run_statement(statement, {}, Out())[1], 0, statement)
            self.assertEqual(systables.evaluate(session, query)[1], [(tables,)])
            built.append(systables.directory(db).built[1])
        # a new build after each change only
        self.assertEqual([a is b for a, b in zip(built, built[1:])], [True, False, True, False, False, True, False])


if __name__ == "__main__":
    unittest.main()
