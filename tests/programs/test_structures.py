"""pvshow and pvwatch on pvAccess structures of none of the normative shapes:
the same lines as pvget and pvmonitor print, after the name as given.  Served
by softIocPVA (a group of records) and by the tests' own pvAccess server
(tests/support/pvaserver.cc: tables, images, nested structures, unions)."""

import os
import re
import subprocess

import pytest

import softioc
from conftest import run, run_until

pytestmark = pytest.mark.skipif(not softioc.kit_speaks_pva(), reason="the kit was built without pvAccess")


@pytest.fixture(scope="module")
def shapes():
    server = os.path.join(softioc.build_dir(), "tests", "zuvodav_pvaserver")
    with softioc.SoftIoc([], server=[server]) as ioc:
        yield ioc


@pytest.fixture(scope="module")
def groups():
    with softioc.SoftIoc([os.path.join(os.path.dirname(__file__), "..", "db", "types.db")], pva=True) as ioc:
        yield ioc


# pvAccess' own log lines, which pvget prints on standard output (one at
# start on a machine without broadcast interfaces, as in a private network
# namespace); the kit keeps that log to itself.
PVA_LOG_LINE = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d+ ")


def base_tool(ioc, tool, *args):
    r = subprocess.run([os.path.join(ioc.bin_dir, tool)] + list(args), env=ioc.client_env(),
                       capture_output=True, text=True, timeout=30)
    assert r.returncode == 0, r.stderr
    return [line for line in r.stdout.splitlines() if not PVA_LOG_LINE.match(line)]


def base_line(stream):
    """The next line of a base tool's own output, past pvAccess' log."""
    line = stream.readline()
    while PVA_LOG_LINE.match(line):
        line = stream.readline()
    return line


@pytest.mark.parametrize("server,name", [
    ("groups", "TEST:GROUP"), ("shapes", "SHAPE:TABLE"), ("shapes", "SHAPE:NESTED"),
    ("shapes", "SHAPE:UNION"), ("shapes", "SHAPE:DEEP"), ("shapes", "SHAPE:RENAMED"),
])
def test_pvshow_prints_a_structure_as_pvget(request, server, name):
    ioc = request.getfixturevalue(server)
    expected = base_tool(ioc, "pvget", name)
    r = run(ioc, "pvshow", "pva://" + name)
    assert r.returncode == 0, r.stdout + r.stderr
    # pvget's name column is as wide as its one name: the same line after it
    assert r.lines[0] == "pva://" + expected[0]
    assert r.lines[1:] == expected[1:]


def test_pvshow_shows_an_image_by_its_count(shapes):
    r = run(shapes, "pvshow", "pva://SHAPE:IMAGE")
    assert r.returncode == 0, r.stdout + r.stderr
    assert r.lines[:3] == ["pva://SHAPE:IMAGE epics:nt/NTNDArray:1.0 ", "    union value", "        ubyte[] 12 elements"]
    assert "    codec_t codec" in r.lines
    assert "        string name none" in r.lines
    assert "    int uniqueId 7" in r.lines


def test_pvshow_of_a_part_by_its_path(shapes):
    r = run(shapes, "pvshow", "pva://SHAPE:NESTED/device/axis")
    assert (r.returncode, r.lines) == (0, [
        "pva://SHAPE:NESTED/device/axis structure axis",
        "    double position 12.5",
        "    structure limits",
        "        double low -100",
        "        double high 100",
    ])


def test_pvwatch_prints_what_each_update_changed_as_pvmonitor(shapes):
    # pvmonitor's lines for the union's first two members (the server steps it once)
    pvmonitor = subprocess.Popen([os.path.join(shapes.bin_dir, "pvmonitor"), "SHAPE:UNION"],
                                 env=shapes.client_env(), stdout=subprocess.PIPE, text=True)
    pvwatch = subprocess.Popen([softioc.kit_program("pvwatch"), "-n", "2", "pva://SHAPE:UNION"],
                               env=shapes.client_env(), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        firsts = [base_line(pvmonitor.stdout) for _ in range(3)] + [pvwatch.stdout.readline() for _ in range(3)]
        assert run(shapes, "pvshow", "pva://SHAPE:STEP", "1").returncode == 0
        watched, err = pvwatch.communicate(timeout=20)
        monitored = [base_line(pvmonitor.stdout) for _ in range(3)]
    finally:
        for proc in (pvmonitor, pvwatch):
            if proc.poll() is None:
                proc.kill()
                proc.wait()
    assert pvwatch.returncode == 0, err
    expected = [line.rstrip("\n") for line in firsts[:3] + monitored]
    got = [line.rstrip("\n") for line in firsts[3:]] + watched.splitlines()
    assert expected[3:] == ["SHAPE:UNION structure ", "    union value", "        string  step 1"]
    # the same lines, the name in pvwatch's column of 30
    for i in (0, 3):
        expected[i] = "%-30s %s" % ("pva://SHAPE:UNION", expected[i].split(" ", 1)[1])
    assert got == expected
