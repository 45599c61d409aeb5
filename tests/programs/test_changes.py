"""What changes while pvwatch follows PVs, besides their values: properties
(the same lines over both protocols), updates lost when pvwatch falls behind
(counted, none lost silently), and one PV that floods beside a thousand slow
ones (whose updates do not wait behind it)."""

import fcntl
import os
import re
import subprocess
import sys
import time

import pexpect
import pytest

import softioc
from conftest import DB, PROTOCOLS, TYPES_DB, program

sys.path.insert(0, DB)
import flood  # noqa: E402  (tests/db/flood.py)

PVA_ONLY = pytest.mark.skipif(not softioc.kit_speaks_pva(), reason="the kit was built without pvAccess")

# Each change at the IOC, and the line that pvwatch prints for it.
PROPERTY_CHANGES = [
    ("TEST:PROP.EGU", "cm", "TEST:PROP",
     "units cm, precision 2, display -10 to 10, control 0 to 0, alarm -8 to 8, warning -5 to 5"),
    ("TEST:PROP.PREC", "4", "TEST:PROP",
     "units cm, precision 4, display -10 to 10, control 0 to 0, alarm -8 to 8, warning -5 to 5"),
    ("TEST:PROP.HOPR", "20", "TEST:PROP",
     "units cm, precision 4, display -10 to 20, control 0 to 0, alarm -8 to 8, warning -5 to 5"),
    ("TEST:PROP.LOPR", "-20", "TEST:PROP",
     "units cm, precision 4, display -20 to 20, control 0 to 0, alarm -8 to 8, warning -5 to 5"),
    ("TEST:PROP.HIHI", "9", "TEST:PROP",
     "units cm, precision 4, display -20 to 20, control 0 to 0, alarm -8 to 9, warning -5 to 5"),
    ("TEST:PROP.LOLO", "-9", "TEST:PROP",
     "units cm, precision 4, display -20 to 20, control 0 to 0, alarm -9 to 9, warning -5 to 5"),
    ("TEST:PROP.HHSV", "NO_ALARM", "TEST:PROP",
     "units cm, precision 4, display -20 to 20, control 0 to 0, alarm -9 to nan, warning -5 to 5"),
    ("TEST:PROPSTATES.ZRST", "stopped", "TEST:PROPSTATES", "states stopped, on"),
]


@PROTOCOLS
def test_property_changes_get_a_line_of_their_own(prefix):
    with softioc.SoftIoc([TYPES_DB], pva=softioc.kit_speaks_pva()) as ioc:
        names = [prefix + "TEST:PROP", prefix + "TEST:PROPSTATES"]
        child = pexpect.spawn(program("pvwatch"), names, env=ioc.client_env(), encoding="utf-8", timeout=10)
        try:
            child.expect_exact(f"{names[0]:<30} ")
            child.expect_exact("1.50 mm")
            child.expect_exact(f"{names[1]:<30} ")
            child.expect_exact("on")
            for field, value, record, properties in PROPERTY_CHANGES:
                assert ioc.caput(field, value)
                child.expect(re.escape(f"{prefix + record:<30} *** properties: {properties}") + r"\r\n")
            # a value printed after them has the new units and precision; the
            # property changes ran no value line of their own
            assert ioc.caput("TEST:PROP", "2")
            child.expect(r"(.*)\r\n")
            assert child.match.group(1).endswith(" 2.0000 cm"), child.before + child.match.group(0)
            assert "1.5" not in child.before and "mm" not in child.before, child.before
        finally:
            child.close(force=True)


@PVA_ONLY
def test_updates_merged_while_pvwatch_is_held_are_counted(tmp_path):
    # pvwatch's output into a pipe of one page that is not read for a while:
    # pvwatch stops in its write, pvAccess' queue fills, the server merges
    with softioc.SoftIoc([os.path.join(DB, "counter.db")], pva=True) as ioc:
        proc = subprocess.Popen([program("pvwatch"), "pva://COUNT:N"], env=ioc.client_env(),
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            fcntl.fcntl(proc.stdout.fileno(), fcntl.F_SETPIPE_SZ, 4096)
            time.sleep(3)
            lines = []
            deadline = time.monotonic() + 3
            while time.monotonic() < deadline:
                lines.append(proc.stdout.readline().decode())
        finally:
            proc.kill()
            proc.wait()
    lost = [l for l in lines if "*** updates lost: " in l]
    assert lost, "the held pvwatch lost nothing: the test provoked nothing"
    # every gap in the count has its line before the value after it
    last, said = None, False
    for line in lines[1:-1]:
        if "*** updates lost: " in line:
            said = True
            continue
        value = float(line.split()[-1])
        if last is not None and value != last + 1:
            assert said, f"{last} then {value} without a line of the loss"
        last, said = value, False


def seconds_of_day(stamp):
    # "HH:MM:SS.ffffff" of a line's time stamp (local time, as pvwatch prints it)
    return int(stamp[0:2]) * 3600 + int(stamp[3:5]) * 60 + float(stamp[6:15])


@PROTOCOLS
def test_a_flood_does_not_hold_up_a_thousand_slow_pvs(tmp_path, prefix):
    db = tmp_path / "flood.db"
    flood.write(str(db), 1000)
    names = tmp_path / "names"
    names.write_text("\n".join([prefix + "FLOOD:N"] + [f"{prefix}SLOW:{j:05d}" for j in range(1000)]) + "\n")
    with softioc.SoftIoc([str(db)], pva=softioc.kit_speaks_pva(), ready_timeout=60) as ioc:
        proc = subprocess.Popen([program("pvwatch"), "-f", str(names)], env=ioc.client_env(),
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        slow_seen, floods, worst = set(), 0, 0.0
        try:
            start = time.monotonic()
            measuring = None
            for line in proc.stdout:
                now = time.time()
                if time.monotonic() - start > 30:
                    break
                if line.startswith(prefix + "FLOOD:N "):
                    floods += measuring is not None
                    continue
                if not line.startswith(prefix + "SLOW:") or "***" in line:
                    continue
                slow_seen.add(line.split()[0])
                if measuring is None:
                    if len(slow_seen) == 1000:
                        measuring = time.monotonic()  # all connected: from here on
                    continue
                # the update's wait: from its processing at the IOC to here
                local = time.localtime(now)
                today = local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec + now % 1
                worst = max(worst, (today - seconds_of_day(line[42:57])) % 86400)
                if time.monotonic() - measuring > 4:
                    break
        finally:
            proc.kill()
            proc.wait()
    assert measuring is not None, f"{len(slow_seen)} of the slow PVs seen"
    assert floods > 2000, "the flood was no flood"
    # The bound is the plain build's: a sanitized pvwatch beside a loaded
    # machine's other cases cannot print 20,000 lines a second, and then every
    # update waits, the flood's and the slow ones' alike.
    if not softioc.kit_sanitizers():
        assert worst < 0.1, f"a slow PV's update waited {worst:.3f} s"
