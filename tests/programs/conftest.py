"""Fixtures of the program tests: the built programs and a live test IOC."""
import os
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

BUILD = os.environ.get("ZUVODAV_BUILD_DIR", os.path.join(TOP, "build"))


def program(name):
    """Path of a built program of the kit."""
    sub = "setwait" if name.startswith("setwait") else name
    path = os.path.join(BUILD, sub, name)
    if not os.path.exists(path):
        pytest.fail(f"{path} is not built (run make)")
    return path


@pytest.fixture
def types_ioc():
    """A fresh IOC with one record per native type."""
    with softioc.SoftIoc([TYPES_DB], acf=TYPES_ACF) as ioc:
        yield ioc


@pytest.fixture
def gap_ioc():
    """A fresh simulated undulator gap."""
    with softioc.SoftIoc([GAP_DB]) as ioc:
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
