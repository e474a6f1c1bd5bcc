"""The pyodbc side of bench/calls.sh.
  calls.py select1 CONNSTR N WARMUP       pyodbc "select 1" loop; prints cpu_us wall_us vcsw ivcsw per call
  calls.py catalog CONNSTR                each catalog call of bench/catalog_client.py in a loop;
                                          prints label|cpu_us|wall_us|vcsw|ivcsw|rows per line
  calls.py catalog_one CONNSTR LABEL N    the catalog call LABEL N times after one (callgrind's
                                          runs of bench/calls.sh)
  calls.py summary FILE INSTR NAME...     the table of medians per call and driver beside the
                                          instructions per call of file INSTR (lines
                                          call|driver|instructions; "-" for none); the last
                                          driver named is the base of the ratios"""
import collections
import resource
import statistics
import sys
import time

CATALOG_LOOPS = {"SQLTables (all)": 30, "SQLColumns (one table)": 300, "SQLColumns (all tables)": 3,
                 "SQLPrimaryKeys": 400, "SQLStatistics": 400, "SQLProcedureColumns (all)": 30,
                 "SQLGetTypeInfo (all)": 300}


def usage():
    u = resource.getrusage(resource.RUSAGE_SELF)
    return u.ru_utime + u.ru_stime, u.ru_nvcsw, u.ru_nivcsw


def measure(n, step):
    c0, v0, i0 = usage()
    w0 = time.perf_counter()
    for _ in range(n):
        step()
    w1 = time.perf_counter()
    c1, v1, i1 = usage()
    return (c1 - c0) * 1e6 / n, (w1 - w0) * 1e6 / n, (v1 - v0) / n, (i1 - i0) / n


def main():
    mode = sys.argv[1]
    if mode == "summary":
        cells = collections.defaultdict(list)
        drivers, calls = sys.argv[4:], []
        for line in open(sys.argv[2]):
            call, driver, *figures = line.rstrip("\n").split("|")
            cells[(call, driver)].append([float(x) for x in figures[:4]])
            calls += [call] if call not in calls else []
        instructions = {}
        if sys.argv[3] != "-":
            for line in open(sys.argv[3]):
                call, driver, count = line.rstrip("\n").split("|")
                instructions[(call, driver)] = float(count)
        base = drivers[-1]
        print("| call | " + " | ".join("%s: CPU us (wall us), switches v+i, K instr" % d for d in drivers)
              + " | CPU / " + base + " | instr / " + base + " |")
        print("|---" * (len(drivers) + 3) + "|")
        for call in calls:
            med = {d: [statistics.median(r[i] for r in cells[(call, d)]) for i in range(4)]
                   for d in drivers if cells.get((call, d))}

            def cell(d):
                if d not in med:
                    return "-"
                count = instructions.get((call, d))
                return "%.1f (%.0f), %.1f+%.1f, %s" % (med[d][0], med[d][1], med[d][2], med[d][3],
                                                      "%.1f" % (count / 1000) if count is not None else "-")
            cpu = " / ".join("%.2f" % (med[d][0] / med[base][0]) if d in med and base in med else "-"
                             for d in drivers[:-1])
            instr = " / ".join("%.2f" % (instructions[(call, d)] / instructions[(call, base)])
                               if (call, d) in instructions and (call, base) in instructions else "-"
                               for d in drivers[:-1])
            print("| %s | %s | %s | %s |" % (call, " | ".join(cell(d) for d in drivers), cpu, instr))
        return
    import pyodbc
    pyodbc.pooling = False
    conn = pyodbc.connect(sys.argv[2], autocommit=True, timeout=30)
    cur = conn.cursor()
    if mode == "select1":
        n, warm = int(sys.argv[3]), int(sys.argv[4])
        for _ in range(warm):
            cur.execute("select 1").fetchall()
        print("%.2f %.2f %.3f %.3f" % measure(n, lambda: cur.execute("select 1").fetchall()))
    elif mode == "catalog_one":
        sys.path.insert(0, sys.path[0])
        import catalog_client
        call = dict(catalog_client.CALLS)[sys.argv[3]]
        call(cur).fetchall()
        for _ in range(int(sys.argv[4])):
            call(cur).fetchall()
    else:
        sys.path.insert(0, sys.path[0])
        import catalog_client
        for label, call in catalog_client.CALLS:
            rows = len(call(cur).fetchall())
            figures = measure(CATALOG_LOOPS[label], lambda: call(cur).fetchall())
            print("%s|%.2f|%.2f|%.3f|%.3f|%d" % ((label,) + figures + (rows,)))
    conn.close()


if __name__ == "__main__":
    main()
