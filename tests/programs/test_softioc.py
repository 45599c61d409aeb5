"""The launcher itself: loopback settings, ports kept over a restart, clean failure, nothing left."""
import os
import signal
import subprocess
import time

import pytest

import leftovers
import softioc
from conftest import TYPES_ACF, TYPES_DB


def test_environments_are_loopback_only():
    ioc = softioc.SoftIoc([TYPES_DB])
    client, server = ioc.client_env({}), ioc.server_env()
    assert client["EPICS_CA_AUTO_ADDR_LIST"] == "NO"
    assert client["EPICS_CA_ADDR_LIST"] == "127.0.0.1"
    assert server["EPICS_CAS_INTF_ADDR_LIST"] == "127.0.0.1"
    assert server["EPICS_CAS_AUTO_BEACON_ADDR_LIST"] == "NO"
    assert server["EPICS_CAS_BEACON_ADDR_LIST"] == "127.0.0.1"
    assert client["EPICS_CA_SERVER_PORT"] == server["EPICS_CAS_SERVER_PORT"]
    assert client["EPICS_CA_REPEATER_PORT"] == server["EPICS_CAS_BEACON_PORT"]
    # pvAccess the same way, on ports of its own
    assert client["EPICS_PVA_AUTO_ADDR_LIST"] == "NO"
    assert client["EPICS_PVA_ADDR_LIST"] == "127.0.0.1"
    assert server["EPICS_PVAS_INTF_ADDR_LIST"] == "127.0.0.1"
    assert server["EPICS_PVAS_AUTO_BEACON_ADDR_LIST"] == "NO"
    assert server["EPICS_PVAS_BEACON_ADDR_LIST"] == "127.0.0.1"
    assert client["EPICS_PVA_SERVER_PORT"] == server["EPICS_PVAS_SERVER_PORT"]
    assert client["EPICS_PVA_BROADCAST_PORT"] == server["EPICS_PVAS_BROADCAST_PORT"]
    ports = [client[k] for k in ("EPICS_CA_SERVER_PORT", "EPICS_CA_REPEATER_PORT", "EPICS_PVA_SERVER_PORT",
                                 "EPICS_PVA_BROADCAST_PORT")]
    assert len(set(ports)) == 4


def test_restart_keeps_the_ports_and_close_leaves_nothing():
    with softioc.SoftIoc([TYPES_DB], acf=TYPES_ACF) as ioc:
        port, pids = ioc.server_port, (ioc.pid, ioc.repeater.pid)
        assert ioc.caget("TEST:AO") == "1.5"
        ioc.caput("TEST:AO", "3")
        ioc.stop()
        with pytest.raises(softioc.IocError):
            ioc.caget("TEST:AO", "-w", "0.3")
        ioc.start()
        assert ioc.server_port == port
        assert ioc.caget("TEST:AO") == "1.5"  # a fresh IOC: the database's value
    for pid in pids:
        assert not os.path.exists(f"/proc/{pid}") or open(f"/proc/{pid}/stat").read().split()[2] == "Z"


@pytest.fixture
def run_mark(monkeypatch):
    """A mark of this test's own, inherited by what it starts (see tests/leftovers.py)."""
    mark = f"softioc-test-{os.getpid()}-{time.monotonic_ns()}"
    monkeypatch.setenv("ZUVODAV_SUITE", (os.environ.get("ZUVODAV_SUITE", "") + " " + mark).strip())
    return mark


def test_a_broken_database_fails_fast_and_leaves_nothing(tmp_path, run_mark):
    bad = tmp_path / "bad.db"
    bad.write_text('record(ao, "X") { field(NOSUCHFIELD, "1") }\n')
    ioc = softioc.SoftIoc([str(bad)], ready_timeout=5)
    with pytest.raises(softioc.IocError) as err:
        ioc.start()
    assert "NOSUCHFIELD" in str(err.value)
    # neither the IOC nor the repeater it started first, and no port held
    assert leftovers.leftovers(run_mark) == []
    assert (ioc.proc, ioc.repeater, ioc._leases) == (None, None, [])


def test_a_port_held_by_one_launcher_is_never_given_to_another():
    port, lease = softioc.lease_port()
    try:
        # another process, offered only that port, must find none
        probe = ("import sys; sys.path.insert(0, sys.argv[1]); import softioc;"
                 f"softioc.PORT_RANGE = ({port}, {port + 1}); softioc.lease_port()")
        r = subprocess.run(["/usr/bin/python3", "-c", probe, os.path.dirname(softioc.__file__)],
                           capture_output=True, text=True, timeout=30)
        assert r.returncode == 1 and "no free loopback port found" in r.stderr
    finally:
        lease.close()
    ports = [softioc.SoftIoc([TYPES_DB]) for _ in range(20)]
    taken = [p for ioc in ports for p in (ioc.server_port, ioc.beacon_port)]
    assert len(set(taken)) == len(taken)
    for ioc in ports:
        ioc.close()


def test_the_end_of_run_check_names_and_ends_what_a_run_left_running():
    isolated = os.path.join(os.path.dirname(softioc.__file__), "isolated")
    r = subprocess.run([isolated, "sh", "-c", "sleep 300 & exit 0"],
                       capture_output=True, text=True, timeout=60)
    assert r.returncode == 1
    assert "leftover process of the test run" in r.stderr and "sleep 300" in r.stderr
    r = subprocess.run([isolated, "sh", "-c", "sleep 0.1 & wait"], capture_output=True, text=True, timeout=60)
    assert (r.returncode, r.stderr) == (0, "")


def test_run_mode_gives_the_command_the_client_environment_and_its_exit_status():
    script = "test \"$EPICS_CA_ADDR_LIST\" = 127.0.0.1 && caget -t TEST:LONG && exit 3"
    r = subprocess.run(["/usr/bin/python3", softioc.__file__, "run", "--db", TYPES_DB, "--",
                        "sh", "-c", script], capture_output=True, text=True, timeout=60)
    assert (r.returncode, r.stdout) == (3, "-5\n")


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGHUP])
def test_run_mode_ended_by_a_signal_ends_its_command_ioc_and_repeater(run_mark, sig):
    # as timeout(1) or a job's end stops it: nothing it started may stay
    launcher = subprocess.Popen(["/usr/bin/python3", softioc.__file__, "run", "--db", TYPES_DB, "--",
                                 "sh", "-c", "echo serving; exec sleep 60"],
                                stdout=subprocess.PIPE, text=True)
    try:
        assert launcher.stdout.readline() == "serving\n"
        assert len(leftovers.leftovers(run_mark)) >= 3  # the IOC, its repeater, the command
        launcher.send_signal(sig)
        assert launcher.wait(30) == 128 + sig
    finally:
        if launcher.poll() is None:
            launcher.kill()
            launcher.wait()
    assert leftovers.leftovers(run_mark) == []
