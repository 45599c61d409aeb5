"""The kit across 16 IOCs on a private network of namespaces, each IOC with
1,000 records of its own (and one of them the simulated gap), the client in a
namespace of its own finding every channel by the ordinary broadcast search.
Where the machine cannot make namespaces, every test here is skipped, saying why."""
import os
import signal
import subprocess
import sys
import time

import pexpect
import pytest

import softioc
from conftest import DB, GAP_DB, program, run_until

sys.path.insert(0, DB)
import many  # noqa: E402  (tests/db/many.py)

IOCS = 16
RECORDS = 1000
GAP_IOC = 3
WHY_NOT = softioc.TestNetwork.available()
pytestmark = pytest.mark.skipif(WHY_NOT is not None, reason=f"no test network: {WHY_NOT}")
# A restarted IOC is found again after libca's search back-off.
RECONNECT = 30


def prefix(k):
    return f"NET{k:02d}"


@pytest.fixture(scope="module")
def network(tmp_path_factory):
    tmp = tmp_path_factory.mktemp("net")
    with softioc.TestNetwork(IOCS) as net:
        for k in range(IOCS):
            db = tmp / f"{prefix(k)}.db"
            many.write(str(db), RECORDS, prefix(k), k * RECORDS)
            databases = [str(db)] + ([GAP_DB] if k == GAP_IOC else [])
            net.ioc(k, databases, ready_timeout=30).start()
        yield net


@pytest.fixture
def reader(network):
    """pvmany in the client's namespace with every PV of every IOC linked and connected."""
    path = os.path.join(softioc.build_dir(), "tests", "zuvodav_pvmany")
    command = network.client_command([path])
    child = pexpect.spawn(command[0], command[1:], env=network.client_env(), encoding="utf-8", timeout=60)
    try:
        for k in range(IOCS):
            child.sendline(f"link {prefix(k)} {RECORDS} {k * RECORDS}")
        child.sendline("wait 30")
        child.expect_exact(f"connected {IOCS * RECORDS}")
        yield child
    finally:
        child.sendline("quit")
        child.close(force=True)


def read(child, seconds):
    """One list read: (faults, fresh values, seconds it took, {prefix: stale PVs})."""
    child.sendline(f"read {seconds}")
    child.expect(r"faults (\d+) fresh (\d+) seconds (\S+)\r\n", timeout=seconds + 30)
    faults, fresh, took = int(child.match.group(1)), int(child.match.group(2)), float(child.match.group(3))
    stale = {}
    while child.expect([r"stale (\S+) (\d+)\r\n", r"ok\r\n"]) == 0:
        stale[child.match.group(1)] = int(child.match.group(2))
    return faults, fresh, took, stale


def test_a_list_read_over_every_ioc(reader):
    faults, fresh, took, stale = read(reader, 10)
    assert (faults, fresh, stale) == (0, IOCS * RECORDS, {})


def test_one_ioc_killed_during_a_list_read(network, reader):
    victim = network.iocs[5]
    # held, so that its replies are still outstanding when it dies
    victim.pause()
    reader.sendline("read 20")
    time.sleep(1)
    victim.stop()
    reader.expect(r"faults (\d+) fresh (\d+) seconds (\S+)\r\n", timeout=30)
    faults, fresh, took = int(reader.match.group(1)), int(reader.match.group(2)), float(reader.match.group(3))
    stale = {}
    while reader.expect([r"stale (\S+) (\d+)\r\n", r"ok\r\n"]) == 0:
        stale[reader.match.group(1)] = int(reader.match.group(2))
    # its PVs, and only its: the read ended when its channels were lost
    assert stale == {prefix(5): RECORDS}
    assert fresh == (IOCS - 1) * RECORDS
    assert RECORDS <= faults <= RECORDS + 1
    assert took < 15
    victim.start()
    deadline = time.monotonic() + RECONNECT
    while True:
        reader.sendline("wait 1")
        reader.expect(r"connected (\d+)")
        if int(reader.match.group(1)) == IOCS * RECORDS:
            break
        assert time.monotonic() < deadline, "the restarted IOC's channels did not come back"
    faults, fresh, took, stale = read(reader, 10)
    assert (faults, fresh, stale) == (0, IOCS * RECORDS, {})


def test_one_ioc_frozen(network, reader):
    frozen = network.iocs[7]
    frozen.pause()
    try:
        faults, fresh, took, stale = read(reader, 3)
    finally:
        frozen.resume()
    # the common wait ran out after its 3 s; every other IOC's values came
    assert faults == 1
    assert stale == {prefix(7): RECORDS}
    assert fresh == (IOCS - 1) * RECORDS
    assert 2.9 <= took < 3.5
    faults, fresh, took, stale = read(reader, 10)
    assert (faults, fresh, stale) == (0, IOCS * RECORDS, {})


@pytest.mark.parametrize("name", ["setwait", "setwaitmt"])
def test_set_and_wait_finds_the_gap_by_broadcast(network, name):
    proc = subprocess.run(network.client_command([program(name), "DEMO1-ID-GAP"]), env=network.client_env(),
                          input="52\n", capture_output=True, text=True, timeout=60)
    assert proc.returncode == 0, proc.stderr
    lines = [l for l in proc.stdout.replace(": ", ":\n").splitlines() if not l.startswith("Monitor")]
    assert "DEMO1-ID-GAP:DONE = Moving" in lines
    assert "DEMO1-ID-GAP:DONE = Done" in lines
    assert "DEMO1-ID-GAP:SET = 52.000 mm" in lines


def test_chanpoll_finds_the_gap_by_broadcast(network):
    lines, _, returncode = run_until(network, "chanpoll", lambda lines: lines[-1].startswith(
        "DEMO1-ID-GAP:DONE (ENUM) = "), wrap=network.client_command)
    assert "searching done" in lines
    # its value is wherever the set-and-wait tests left the gap
    assert any(l.startswith("DEMO1-ID-GAP:READ (DOUBLE) = ") and l.endswith("   NO_ALARM:NO_ALARM") for l in lines)
    assert returncode == -signal.SIGINT
