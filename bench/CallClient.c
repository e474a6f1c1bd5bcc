// The client of bench/calls.sh: N calls of one kind through unixODBC after WARMUP calls, and
// what they cost the client process per call.
//   call_client CONNSTR MODE N WARMUP
// MODE: select1 (read to SQL_NO_DATA) | select1_one (one SQLFetch, then close) | select1_manual
// (select1 with autocommit off: every statement decides on the transaction first) | bigsel (a
// 16 KB statement) | bigins (a 16 KB insert) | bigsel2k (a 2,000-byte statement) | fetch100 (the
// 100 rows of "select top 100 * from bench_rows", every column bound after the execution, every
// row fetched to SQL_NO_DATA)
// Prints: cpu_us_per_call wall_us_per_call voluntary_switches_per_call involuntary_per_call
// (the context switches of every thread of the process: getrusage's RUSAGE_SELF sums them)
#include <sql.h>
#include <sqlext.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <time.h>

static void die(SQLSMALLINT type, SQLHANDLE h, const char *what) {
    SQLCHAR state[6], msg[512]; SQLINTEGER native; SQLSMALLINT len;
    if (SQLGetDiagRec(type, h, 1, state, &native, msg, sizeof msg, &len) == SQL_SUCCESS)
        fprintf(stderr, "%s: %s %s\n", what, state, msg);
    else fprintf(stderr, "%s failed\n", what);
    exit(1);
}
#define CHECK(rc, type, h, what) do { SQLRETURN r_ = (rc); if (!SQL_SUCCEEDED(r_) && r_ != SQL_NO_DATA) die(type, h, what); } while (0)

static double now(void) { struct timespec t; clock_gettime(CLOCK_MONOTONIC, &t); return t.tv_sec + t.tv_nsec / 1e9; }
static double cpu(struct rusage *u) { getrusage(RUSAGE_SELF, u); return u->ru_utime.tv_sec + u->ru_utime.tv_usec / 1e6 + u->ru_stime.tv_sec + u->ru_stime.tv_usec / 1e6; }

static char *make_stmt(const char *prefix, const char *suffix, size_t total) {
    size_t p = strlen(prefix), s = strlen(suffix), n = total - p - s;
    char *q = malloc(total + 1);
    memcpy(q, prefix, p); memset(q + p, 'x', n); memcpy(q + p + n, suffix, s); q[total] = 0;
    return q;
}

int main(int argc, char **argv) {
    if (argc < 5) { fprintf(stderr, "usage\n"); return 2; }
    const char *mode = argv[2]; int n = atoi(argv[3]), warm = atoi(argv[4]);
    SQLHENV env; SQLHDBC dbc; SQLHSTMT st;
    SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env);
    SQLSetEnvAttr(env, SQL_ATTR_ODBC_VERSION, (SQLPOINTER)SQL_OV_ODBC3, 0);
    SQLAllocHandle(SQL_HANDLE_DBC, env, &dbc);
    CHECK(SQLDriverConnect(dbc, NULL, (SQLCHAR *)argv[1], SQL_NTS, NULL, 0, NULL, SQL_DRIVER_NOPROMPT), SQL_HANDLE_DBC, dbc, "connect");
    SQLAllocHandle(SQL_HANDLE_STMT, dbc, &st);
    const char *q = "select 1";
    int fetch = 1, drain = strcmp(mode, "select1_one") != 0;
    if (!strcmp(mode, "select1_manual"))
        CHECK(SQLSetConnectAttr(dbc, SQL_ATTR_AUTOCOMMIT, (SQLPOINTER)SQL_AUTOCOMMIT_OFF, 0), SQL_HANDLE_DBC, dbc, "autocommit");
    if (!strcmp(mode, "bigsel")) q = make_stmt("select len('", "')", 16384);
    else if (!strcmp(mode, "bigsel2k")) q = make_stmt("select len('", "')", 2000);
    else if (!strcmp(mode, "bigins")) {
        CHECK(SQLExecDirect(st, (SQLCHAR *)"create table #t (v varchar(16384))", SQL_NTS), SQL_HANDLE_STMT, st, "create");
        SQLFreeStmt(st, SQL_CLOSE);
        q = make_stmt("insert into #t values ('", "')", 16384);
        fetch = 0;
    }
    int rows = 0;
    if (!strcmp(mode, "fetch100")) { q = "select top 100 * from bench_rows"; rows = 100; }
    SQLINTEGER v; SQLLEN ind;
    // fetch100's row: id, name, value, ts, amount
    SQLINTEGER id; char name[48], amount[32]; double value; SQL_TIMESTAMP_STRUCT ts; SQLLEN inds[5];
    struct rusage u0, u1;
    double c0 = 0, w0 = 0;
    for (int i = 0; i < warm + n; i++) {
        if (i == warm) { c0 = cpu(&u0); w0 = now(); }
        CHECK(SQLExecDirect(st, (SQLCHAR *)q, SQL_NTS), SQL_HANDLE_STMT, st, "exec");
        if (rows) {
            CHECK(SQLBindCol(st, 1, SQL_C_SLONG, &id, 0, &inds[0]), SQL_HANDLE_STMT, st, "bind");
            CHECK(SQLBindCol(st, 2, SQL_C_CHAR, name, sizeof name, &inds[1]), SQL_HANDLE_STMT, st, "bind");
            CHECK(SQLBindCol(st, 3, SQL_C_DOUBLE, &value, 0, &inds[2]), SQL_HANDLE_STMT, st, "bind");
            CHECK(SQLBindCol(st, 4, SQL_C_TYPE_TIMESTAMP, &ts, 0, &inds[3]), SQL_HANDLE_STMT, st, "bind");
            CHECK(SQLBindCol(st, 5, SQL_C_CHAR, amount, sizeof amount, &inds[4]), SQL_HANDLE_STMT, st, "bind");
            int got = 0;
            SQLRETURN rc;
            while ((rc = SQLFetch(st)) != SQL_NO_DATA) {
                CHECK(rc, SQL_HANDLE_STMT, st, "fetch");
                got++;
            }
            if (got != rows) { fprintf(stderr, "%d rows, not %d\n", got, rows); exit(1); }
            CHECK(SQLCloseCursor(st), SQL_HANDLE_STMT, st, "close");
        } else if (fetch) {
            CHECK(SQLFetch(st), SQL_HANDLE_STMT, st, "fetch");
            CHECK(SQLGetData(st, 1, SQL_C_SLONG, &v, 0, &ind), SQL_HANDLE_STMT, st, "getdata");
            if (drain && SQLFetch(st) != SQL_NO_DATA) { fprintf(stderr, "more rows\n"); exit(1); }
            CHECK(SQLCloseCursor(st), SQL_HANDLE_STMT, st, "close");
        } else {
            SQLFreeStmt(st, SQL_CLOSE);
        }
    }
    double c1 = cpu(&u1), w1 = now();
    printf("%.2f %.2f %.3f %.3f\n", (c1 - c0) * 1e6 / n, (w1 - w0) * 1e6 / n,
           (double)(u1.ru_nvcsw - u0.ru_nvcsw) / n, (double)(u1.ru_nivcsw - u0.ru_nivcsw) / n);
    SQLFreeHandle(SQL_HANDLE_STMT, st);
    SQLDisconnect(dbc);
    SQLFreeHandle(SQL_HANDLE_DBC, dbc);
    SQLFreeHandle(SQL_HANDLE_ENV, env);
    return 0;
}
