"""The launcher itself: loopback settings, ports kept over a restart, clean failure, nothing left."""
import os
import subprocess

import pytest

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


def test_a_broken_database_fails_fast_with_the_iocs_output(tmp_path):
    bad = tmp_path / "bad.db"
    bad.write_text('record(ao, "X") { field(NOSUCHFIELD, "1") }\n')
    with pytest.raises(softioc.IocError) as err:
        softioc.SoftIoc([str(bad)], ready_timeout=5).start()
    assert "NOSUCHFIELD" in str(err.value)


def test_run_mode_gives_the_command_the_client_environment_and_its_exit_status():
    script = "test \"$EPICS_CA_ADDR_LIST\" = 127.0.0.1 && caget -t TEST:LONG && exit 3"
    r = subprocess.run(["/usr/bin/python3", softioc.__file__, "run", "--db", TYPES_DB, "--",
                        "sh", "-c", script], capture_output=True, text=True, timeout=60)
    assert (r.returncode, r.stdout) == (3, "-5\n")
