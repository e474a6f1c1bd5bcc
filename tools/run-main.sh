#!/usr/bin/env bash
# The main job: build the driver, start the TDS 5.0 test server on loopback, register
# the driver and a data source with unixODBC (a private set-up under build-release/odbc-home),
# and run queries through isql.
# Usage: bash tools/run-main.sh
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

bash tools/install-deps.sh

build=build-release
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DHALVIK_BUILD_TESTS=OFF -DHALVIK_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target halvikodbcase
driver="$root/$build/odbc/libhalvikodbcase.so"

# The test server: a TDS 5.0 peer on loopback, executing SQL on an in-memory database.
user=halvik
password=halvik-secret
log="$root/$build/tds5server.log"
/usr/bin/python3 tests/server/tds5server.py --port 0 --host 127.0.0.1 --user "$user" --password "$password" \
  --auth negotiate >"$log" 2>&1 &
server_pid=$!
trap 'kill $server_pid 2>/dev/null || true' EXIT
port=""
for _ in $(seq 1 100); do
  port=$(sed -n 's/^listening on .*:\([0-9]*\)$/\1/p' "$log" | head -n 1)
  [ -n "$port" ] && break
  sleep 0.05
done
[ -n "$port" ] || { echo "the test server did not start:"; cat "$log"; exit 1; }

# A private unixODBC set-up: the driver and one data source.
home="$root/$build/odbc-home"
mkdir -p "$home"
cat >"$home/odbcinst.ini" <<INI
[Halvik ASE]
Description = Halvik ODBC driver for Adaptive Server Enterprise
Driver = $driver
Threading = 1
INI
cat >"$home/odbc.ini" <<INI
[HalvikDemo]
Driver = Halvik ASE
Server = 127.0.0.1
Port = $port
Database = master
INI
export ODBCSYSINI="$home" ODBCINSTINI=odbcinst.ini ODBCINI="$home/odbc.ini"

echo "== driver registered with unixODBC:"
odbcinst -q -d
echo "== data source:"
odbcinst -q -s
echo "== queries through isql:"
isql -v -b HalvikDemo "$user" "$password" <<'SQL' || true
select @@version
create table demo (id int primary key, name varchar(30), price numeric(10,2))
insert into demo values (1, 'first', 12.50)
insert into demo values (2, 'second', 7.25)
select id, name, price from demo order by id
update demo set price = price * 2 where id = 2
delete from demo where id = 1
select id, name, price from demo order by id
select * from no_such_table
SQL
echo "== the server's error with its native error number (pyodbc shows it in parentheses):"
/usr/bin/python3 - "$user" "$password" <<'PY' || true
import sys, pyodbc
connection = pyodbc.connect("DSN=HalvikDemo;UID=%s;PWD=%s" % (sys.argv[1], sys.argv[2]), autocommit=True)
try:
    connection.cursor().execute("select * from no_such_table")
except pyodbc.Error as error:
    print(error.args[1])
PY
