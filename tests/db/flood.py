#!/usr/bin/python3
"""Writes a database of one PV that updates at about 10 kHz beside N that
update at 10 Hz, as a site's monitoring sees them: FLOOD:N counts once for
each output of ten independent pairs of calcout records that process each
other after a delay (each pair counts at about 1 kHz, as tests/db/counter.db
does); SLOW:00000 ... SLOW:N-1 count at the 0.1 s scan, with units.

    tests/db/flood.py OUT.db N [PAIRS]

PAIRS 0 leaves the flood out: a site's monitoring of N PVs at 10 Hz alone.
"""
import sys


def write(path, n, pairs=10):
    with open(path, "w") as f:
        if pairs:
            f.write('record(calc, "FLOOD:N") { field(CALC, "VAL+1") }\n')
        # EPICS starts a delay half a sleep quantum early: 6 ms runs 1 ms
        for p in range(pairs):
            for me, other, pini in (("A", "B", "YES"), ("B", "A", "NO")):
                f.write(f'record(calcout, "FLOOD:{p}{me}") {{ field(ODLY, "0.006") field(CALC, "1") '
                        f'field(OUT, "FLOOD:{p}{other}.PROC") field(FLNK, "FLOOD:N") field(PINI, "{pini}") }}\n')
        for j in range(n):
            f.write(f'record(calc, "SLOW:{j:05d}") {{ field(SCAN, ".1 second") field(CALC, "VAL+1") '
                    f'field(EGU, "cts") }}\n')


if __name__ == "__main__":
    if len(sys.argv) not in (3, 4):
        sys.exit(__doc__)
    write(sys.argv[1], int(sys.argv[2]), *[int(a) for a in sys.argv[3:4]])
