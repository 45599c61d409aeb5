#!/usr/bin/python3
"""Writes the fuzz targets' seed corpus (tests/fuzz/corpus/NAME/seed-*): one
input per shape that a server's reply commonly takes, laid out as each
target's LLVMFuzzerTestOneInput reads its input.  Findings are added next to
them by hand, named after what they found."""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def stamp():
    return struct.pack("<II", 1000000000, 123456789)


# dbr_time_* headers: status, severity, stamp, padding as libca lays them out.
def time_value(type_code, value):
    head = struct.pack("<hh", 0, 0) + stamp()
    if type_code == 0:                                   # STRING
        return head + value.encode().ljust(40, b"\0")
    if type_code == 1:                                   # SHORT
        return head + struct.pack("<hh", 0, value)
    if type_code == 2:                                   # FLOAT
        return head + struct.pack("<f", value)
    if type_code == 3:                                   # ENUM
        return head + struct.pack("<hH", 0, value)
    if type_code == 4:                                   # CHAR
        return head + struct.pack("<hbx", 0, value)
    if type_code == 5:                                   # LONG
        return head + struct.pack("<i", value)
    return head + struct.pack("<id", 0, value)           # DOUBLE


def format_seeds():
    values = [(0, "hello"), (1, -12), (2, 2.5), (3, 1), (4, 65), (5, 123456), (6, 12.3456)]
    seeds = {}
    for code, value in values:
        head = bytes([code, 0, 1, 1])                    # type, elements-1, flags (units), info
        seeds[f"type{code}"] = head + time_value(code, value) + b"\3\0\0\0mm\0\0\0\0\0\0"
    seeds["no-access"] = bytes([7, 0, 1, 0])
    seeds["undefined"] = bytes([8, 0, 1, 0])
    seeds["enum-states"] = bytes([3, 0, 0, 1]) + time_value(3, 1) + struct.pack("<hhh", 0, 0, 2) + \
        b"Moving".ljust(26, b"\0") + b"Done".ljust(26, b"\0")
    return seeds


def chanpoll_seeds():
    # channel index, shape (bit 0: data, bit 1: info), then the unions
    return {f"channel{i}": bytes([i, 3]) + bytes(range(64)) for i in range(7)} | \
        {"no-info": bytes([6, 1]) + bytes(16), "nothing": bytes([0, 0])}


def setwait_seeds():
    info = bytes(600)
    return {"double-update": info + bytes([0, 0]), "enum-update": info + bytes([1, 0]),
            # ECA_BADTYPE from the server: libca's report would end the program
            "error-status": info + bytes([0, 8]) + struct.pack("<i", 14 << 3 | 2),
            # a DBR_STS_DOUBLE update on DONE's enumeration subscription
            "double-on-enum-subscription": info + bytes([1, 2, 10]) + bytes(16),
            "no-element": info + bytes([0, 4, 0])}


def main():
    for name, seeds in (("format", format_seeds()), ("chanpoll", chanpoll_seeds()),
                        ("setwait", setwait_seeds())):
        out = os.path.join(HERE, "corpus", name)
        os.makedirs(out, exist_ok=True)
        for seed, data in seeds.items():
            with open(os.path.join(out, f"seed-{seed}"), "wb") as f:
                f.write(data)


if __name__ == "__main__":
    main()
