#!/usr/bin/python3
"""leftovers.py MARK: fails, naming them, if processes of a test run still live.

tests/isolated gives everything a run starts the environment word MARK (in
ZUVODAV_SUITE, which children inherit), and calls this once the run is over.
Any process that still carries it (an IOC, a caRepeater, a program a test
started) outlived its test: it is named with the test that started it, where
its environment tells (pytest's PYTEST_CURRENT_TEST, ctest's test name is not
inherited), then killed, and the check fails.
"""
import os
import signal
import sys


def _environ(pid):
    try:
        with open(f"/proc/{pid}/environ", "rb") as f:
            raw = f.read()
    except OSError:  # gone, or not ours to read
        return {}
    env = {}
    for item in raw.split(b"\0"):
        key, sep, value = item.partition(b"=")
        if sep:
            env[key.decode(errors="replace")] = value.decode(errors="replace")
    return env


def _stat(pid):
    """(state, parent pid) of a process, or None once it is gone."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
    except (OSError, IndexError):
        return None
    return fields[0], int(fields[1])


def _cmdline(pid):
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            return f.read().replace(b"\0", b" ").decode(errors="replace").strip()
    except OSError:
        return "?"


def leftovers(mark):
    """The live processes carrying MARK, other than this one and its ancestors."""
    ours = set()
    pid = os.getpid()
    while pid > 1:
        ours.add(pid)
        stat = _stat(pid)
        if stat is None:
            break
        pid = stat[1]
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) in ours:
            continue
        pid = int(entry)
        stat = _stat(pid)
        if stat is None or stat[0] in ("Z", "X"):
            continue
        env = _environ(pid)
        if mark in env.get("ZUVODAV_SUITE", "").split():
            found.append((pid, stat[1], _cmdline(pid), env.get("PYTEST_CURRENT_TEST")))
    return found


def main(argv):
    if len(argv) != 2 or not argv[1]:
        print("usage: leftovers.py MARK", file=sys.stderr)
        return 2
    found = leftovers(argv[1])
    for pid, ppid, cmd, test in found:
        origin = f", started in {test}" if test else ""
        print(f"leftover process of the test run: pid {pid} (parent {ppid}): {cmd}{origin}",
              file=sys.stderr)
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    if found:
        print(f"leftovers.py: {len(found)} process(es) outlived the tests that started them; killed",
              file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
