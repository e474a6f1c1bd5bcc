#!/usr/bin/env python3
"""Instructions per row of one fetch, from a callgrind output file (bench/fetch-budget.sh).

    callgrind_per_row.py OUT CLIENT DRIVER ROWS

Prints "all-but-the-client driver-object client", each per row: the self cost of every object of
the process but the client's own, that of the driver's shared object alone, and the client's.
Fails when the client or the driver object counted nothing: an object that no longer goes by
the name given (a renamed library, another path) would otherwise count as 0 and pass any budget.
"""
import sys


def per_object(path):
    """The self cost of each object named in a callgrind output file."""
    # A cost line belongs to the object of the function it follows; the line after "calls=" is a
    # call's inclusive cost and is skipped.
    names, costs, current, skip, totals = {}, {}, None, False, None

    def object_of(spec):
        # "(id) name" names the id (in "ob=" or a call's "cob="); "(id)" refers to it.
        spec = spec.strip()
        if not spec.startswith("("):
            return spec
        key, _, name = spec[1:].partition(")")
        if name.strip():
            names[key] = name.strip()
        return names.get(key, key)

    with open(path, errors="replace") as lines:
        for line in lines:
            if line.startswith("ob="):
                current = object_of(line[3:])
                continue
            if line.startswith("cob="):
                object_of(line[4:])
                continue
            if line.startswith("calls="):
                skip = True
                continue
            if line.startswith("totals:"):
                totals = int(line.split()[1])
                continue
            first = line[:1]
            if first.isdigit() or first in "+-*":
                if skip:
                    skip = False
                    continue
                fields = line.split()
                if len(fields) > 1 and current is not None:
                    costs[current] = costs.get(current, 0) + int(fields[1])
    total = sum(costs.values())
    if totals is not None and totals != total:
        raise ValueError("callgrind's totals %d differ from the objects' sum %d" % (totals, total))
    return costs


def main(argv):
    path, client, driver, rows = argv[1], argv[2], argv[3], int(argv[4])
    try:
        costs = per_object(path)
    except (OSError, ValueError) as error:
        sys.exit("%s: %s" % (path, error))
    seen = ", ".join(sorted(costs)) or "none"
    for role, name in (("client", client), ("driver object", driver)):
        if costs.get(name, 0) == 0:
            sys.exit("%s: no instruction counted in the %s %s (objects counted: %s)"
                     % (path, role, name, seen))
    total, own, lib = sum(costs.values()), costs[client], costs[driver]
    print("%.0f %.0f %.0f" % ((total - own) / rows, lib / rows, own / rows))


if __name__ == "__main__":
    main(sys.argv)
