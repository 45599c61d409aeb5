#!/usr/bin/python3
"""The records of a site of many IOCs, and the client's file of their names:
the one generator of the site-scale run (bench/site.py) and of its smaller
case in the tests.

IOC k serves S<kkk>:... , RECORDS records in all, of four kinds:
  S007:CNT0000 ...  counters (a tenth): calc records that step by one at 1 Hz,
                    so that a client can count every step it missed or saw twice
  S007:AI0000 ...   analog outputs (seven tenths): value 1000*k + j + 0.25,
                    three decimals, units mm
  S007:MB0000 ...   enumerations (a tenth): mbbi with three states, "On"
  S007:WF0000 ...   arrays (the rest): waveforms of 8 doubles holding 3

    tests/db/siteiocs.py ioc OUT.db K [RECORDS]        one IOC's database
    tests/db/siteiocs.py names OUT.txt IOCS [RECORDS] [PVA_IOCS]
                                                   every name, one a line; the
                                                   names of the first PVA_IOCS
                                                   IOCs with "pva://"
"""
import sys

RECORDS = 1000
KINDS = ("CNT", "AI", "MB", "WF")


def counts(records):
    """How many records of each kind an IOC of `records` serves."""
    counters = enums = records // 10
    arrays = records // 10
    return {"CNT": counters, "AI": records - counters - enums - arrays, "MB": enums, "WF": arrays}


def prefix(k):
    return f"S{k:03d}"


def names(k, records=RECORDS):
    """IOC k's record names, counters first."""
    return [f"{prefix(k)}:{kind}{j:04d}" for kind, n in counts(records).items() for j in range(n)]


def is_counter(name):
    return ":CNT" in name


def analog_value(k, j):
    return 1000 * k + j + 0.25


def write_ioc(path, k, records=RECORDS):
    n = counts(records)
    with open(path, "w") as f:
        for j in range(n["CNT"]):
            name = f"{prefix(k)}:CNT{j:04d}"
            f.write(f'record(calc, "{name}") {{ field(SCAN, "1 second") field(CALC, "A+1") '
                    f'field(INPA, "{name} NPP") }}\n')
        for j in range(n["AI"]):
            f.write(f'record(ao, "{prefix(k)}:AI{j:04d}") {{ field(VAL, "{analog_value(k, j)}") '
                    f'field(PREC, "3") field(EGU, "mm") field(PINI, "YES") }}\n')
        for j in range(n["MB"]):
            f.write(f'record(mbbi, "{prefix(k)}:MB{j:04d}") {{ field(ZRST, "Off") field(ONST, "On") '
                    f'field(TWST, "Fault") field(VAL, "1") field(PINI, "YES") }}\n')
        for j in range(n["WF"]):
            f.write(f'record(waveform, "{prefix(k)}:WF{j:04d}") {{ field(FTVL, "DOUBLE") field(NELM, "8") '
                    f'field(INP, {{const:[{k}, {j}, 0.5]}}) field(PINI, "YES") }}\n')


def write_names(path, iocs, records=RECORDS, pva_iocs=0):
    with open(path, "w") as f:
        for k in range(iocs):
            scheme = "pva://" if k < pva_iocs else ""
            for name in names(k, records):
                f.write(f"{scheme}{name}\n")


if __name__ == "__main__":
    args = sys.argv[1:]
    try:
        if len(args) in (3, 4) and args[0] == "ioc":
            write_ioc(args[1], int(args[2]), *[int(a) for a in args[3:]])
        elif len(args) in (3, 4, 5) and args[0] == "names":
            write_names(args[1], *[int(a) for a in args[2:]])
        else:
            sys.exit(__doc__)
    except ValueError:
        sys.exit(__doc__)
