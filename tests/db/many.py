#!/usr/bin/python3
"""Writes a database of N analog inputs BENCH:00000 ... with value i.5, one
decimal and units mm: the many-channel tests and the benchmarks serve it.

    tests/db/many.py OUT.db N
"""
import sys


def write(path, n):
    with open(path, "w") as f:
        for i in range(n):
            f.write(f'record(ai, "BENCH:{i:05d}") {{ field(INP, "{i}.5") field(PREC, "1") '
                    f'field(EGU, "mm") field(PINI, "YES") }}\n')


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    write(sys.argv[1], int(sys.argv[2]))
