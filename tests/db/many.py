#!/usr/bin/python3
"""Writes a database of N analog inputs PREFIX:OFFSET ... PREFIX:OFFSET+N-1
(five digits), record j with value j + 0.5, one decimal and units mm: the
many-channel tests and the benchmarks serve it (BENCH:00000 and up), and each
IOC of a test network a set of its own (NET00:00000 ..., NET01:01000 ..., or
BENCH:01000 ... for the benchmarks).

    tests/db/many.py OUT.db N [PREFIX [OFFSET]]
"""
import sys


def write(path, n, prefix="BENCH", offset=0):
    with open(path, "w") as f:
        for j in range(offset, offset + n):
            f.write(f'record(ai, "{prefix}:{j:05d}") {{ field(INP, "{j}.5") field(PREC, "1") '
                    f'field(EGU, "mm") field(PINI, "YES") }}\n')


if __name__ == "__main__":
    if len(sys.argv) not in (3, 4, 5):
        sys.exit(__doc__)
    write(sys.argv[1], int(sys.argv[2]), *(sys.argv[3:4] or ["BENCH"]),
          *[int(a) for a in sys.argv[4:5]])
