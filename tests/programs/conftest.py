"""Fixtures of the program tests: the built programs and a live test IOC."""
import os
import signal
import subprocess
import sys
import time

import pytest

TESTS = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TOP = os.path.dirname(TESTS)
sys.path.insert(0, TESTS)

import softioc  # noqa: E402  (the one launcher)

DB = os.path.join(TESTS, "db")
TYPES_DB = os.path.join(DB, "types.db")
TYPES_ACF = os.path.join(DB, "types.acf")
GAP_DB = os.path.join(TOP, "demo", "gap.db")
GAP_READ_ONLY_DB = os.path.join(DB, "gap-read-only.db")
GAP_AS_TEXT_DB = os.path.join(DB, "gap-as-text.db")
SETWAIT_QUICK_DB = os.path.join(DB, "setwait-quick.db")
RETYPE_BEFORE_DB = os.path.join(DB, "retype-before.db")
RETYPE_AFTER_DB = os.path.join(DB, "retype-after.db")
LARGE_ARRAY_DB = os.path.join(DB, "large-array.db")
# A server that sends at most 16384 bytes of an array, and no more on demand.
SMALL_ARRAY_SERVER = {"EPICS_CA_MAX_ARRAY_BYTES": "16384", "EPICS_CA_AUTO_ARRAY_BYTES": "NO"}

def program(name):
    """Path of a built program of the kit."""
    path = softioc.kit_program(name)
    if not os.path.exists(path):
        pytest.fail(f"{path} is not built (run make)")
    return path


@pytest.fixture
def types_ioc():
    """A fresh IOC with one record per native type."""
    with softioc.SoftIoc([TYPES_DB], acf=TYPES_ACF) as ioc:
        yield ioc


# The protocols a case runs over: Channel Access, and pvAccess where the kit speaks it.
PROTOCOLS = pytest.mark.parametrize(
    "prefix", ["", "pva://"] if softioc.kit_speaks_pva() else [""],
    ids=["ca", "pva"] if softioc.kit_speaks_pva() else ["ca"])


@pytest.fixture
def both_ioc():
    """The types IOC over both protocols (softIocPVA), where the kit speaks pvAccess."""
    with softioc.SoftIoc([TYPES_DB], acf=TYPES_ACF, pva=softioc.kit_speaks_pva()) as ioc:
        yield ioc


@pytest.fixture
def gap_ioc():
    """A fresh simulated undulator gap."""
    with softioc.SoftIoc([GAP_DB]) as ioc:
        yield ioc


@pytest.fixture
def fast_gap_ioc():
    """The simulated gap at 50 mm/s, for tests that move it often."""
    with softioc.SoftIoc([GAP_DB], macros="STEP=5,SCAN=.1 second") as ioc:
        yield ioc


class Run:
    def __init__(self, proc, elapsed):
        self.returncode = proc.returncode
        self.stdout = proc.stdout
        self.stderr = proc.stderr
        self.elapsed = elapsed
        self.lines = proc.stdout.splitlines()


def run(ioc, name, *args, timeout=60, stdin=None):
    """Runs a program of the kit against `ioc`, output read from pipes."""
    start = time.monotonic()
    proc = subprocess.run([program(name)] + [str(a) for a in args], env=ioc.client_env(),
                          input=stdin, capture_output=True, text=True, timeout=timeout,
                          errors="replace")
    return Run(proc, time.monotonic() - start)


def run_until(ioc, name, last_line, *args, timeout=90, sig=signal.SIGINT, wrap=lambda command: command):
    """Runs a program that does not end by itself until it prints `last_line`
    (or, given a function of the lines so far, until that is true), then stops
    it with `sig`.  `wrap` runs it elsewhere (in a test network's client
    namespace, `ioc` being the network).  Gives (stdout lines, stderr text,
    exit status)."""
    done = last_line if callable(last_line) else lambda lines: lines[-1] == last_line
    proc = subprocess.Popen(wrap([program(name)] + list(args)), env=ioc.client_env(),
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, errors="replace")
    lines = []
    deadline = time.monotonic() + timeout
    try:
        for line in proc.stdout:  # a pipe: the program's own buffering shows here
            lines.append(line.rstrip("\n"))
            if done(lines):
                break
            if time.monotonic() > deadline:
                break
        proc.send_signal(sig)
        rest, err = proc.communicate(timeout=10)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    lines += rest.splitlines()
    return lines, err, proc.returncode
