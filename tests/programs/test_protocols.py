"""pvshow, pvtrace and pvwatch over both protocols, against one softIocPVA
that serves the test databases over Channel Access and pvAccess: the same
lines, with the name as given.  Where the protocols must differ, the table
says so in a column of its own.  A kit without pvAccess runs the Channel
Access rows alone."""

import os
import time

import pytest

import softioc
from conftest import DB, PROTOCOLS, run, run_until

# The reads and writes of pvshow over both protocols: test_pvshow.py.


# Over Channel Access the server converts a text and refuses one that is no
# number; over pvAccess the client converts, and says so (a read-only record's
# refusal: test_pvshow_on_a_read_only_record).
@pytest.mark.parametrize("prefix,record,value,error", [
    ("", "TEST:AO", "abc", "Error: zuvodAV::put: TEST:AO refused the write: Channel write request failed"),
    pytest.param("pva://", "TEST:AO", "abc", "Error: zuvodAV::putWait: pva://TEST:AO: the value does not convert "
                 "to its type: parseToPOD: No digits to convert",
                 marks=pytest.mark.skipif(not softioc.kit_speaks_pva(), reason="the kit was built without pvAccess")),
], ids=["ca-refused", "pva-not-converted"])
def test_pvshow_says_a_refused_write(both_ioc, prefix, record, value, error):
    name = prefix + record
    before = both_ioc.caget(record)
    r = run(both_ioc, "pvshow", name, value)
    assert r.returncode == 1
    assert r.lines[1] == f"putting {name}, elements: 1, datatype: STRING {value}"
    assert error in r.lines[2:]
    assert both_ioc.caget(record) == before


@PROTOCOLS
def test_pvtrace_lines(both_ioc, prefix):
    name = prefix + "TEST:AO"
    r = run(both_ioc, "pvtrace", name)
    assert (r.returncode, r.lines) == (0, [
        f"before get: {name} = <not connected> INVALID NO_ALARM",
        f"{name} connected, datatype = DOUBLE",
        f"after get: {name} = 1.50 V NO_ALARM NO_ALARM",
        f"{name} = 1.5",
        f"{name} = 1",
    ])


@PROTOCOLS
def test_pvwatch_follows_every_write(both_ioc, prefix):
    name = prefix + "TEST:LONG"
    writes = [str(v) for v in range(1, 11)]
    values = []

    def follow(lines):
        assert lines[-1].startswith(name + " "), lines[-1]
        values.append(lines[-1].split()[-2])
        if len(values) == 1:
            for v in writes:
                both_ioc.caput("TEST:LONG", v, "-c")
        return len(values) == len(writes) + 1

    run_until(both_ioc, "pvwatch", follow, name)
    assert values == ["-5"] + writes


@PROTOCOLS
def test_pvwatch_stops_at_once_when_updates_have_stopped(prefix):
    # a counter at about 1 kHz, then quiet: pvwatch's waits are ended by their
    # deadlines alone (over pvAccess by the library's own thread, made once
    # the waits are many), and it looks at Ctrl-C ten times a second
    with softioc.SoftIoc([os.path.join(DB, "counter.db")], pva=softioc.kit_speaks_pva()) as ioc:
        stopped = []

        def follow(lines):
            if len(lines) < 500:
                return False
            for record in ("COUNT:A", "COUNT:B"):
                ioc.caput(record + ".DISA", 1)
            time.sleep(0.5)
            stopped.append(time.monotonic())
            return True

        lines, err, status = run_until(ioc, "pvwatch", follow, prefix + "COUNT:N")
        ended = time.monotonic() - stopped[0]
    assert (status, err) == (0, "")
    assert lines[0].startswith(prefix + "COUNT:N ")
    assert ended < 1.0, f"pvwatch took {ended:.2f} s to see Ctrl-C"


@PROTOCOLS
def test_pvshow_on_a_read_only_record(both_ioc, prefix):
    # Channel Access knows the access rights before the write; pvAccess tells
    # none, and the server refuses the write
    name = prefix + "TEST:RO"
    said = "refused the write: Put not permitted" if prefix else "not writable"
    r = run(both_ioc, "pvshow", name, "3")
    assert (r.returncode, r.lines) == (1, [
        f"{name} = 7.0 SEVR=NO_ALARM STAT=NO_ALARM",
        *([f"putting {name}, elements: 1, datatype: STRING 3"] if prefix else []),
        "",
        f"Error: zuvodAV::put: {name} {said}",
    ] + ([f"{name} = 7.0 SEVR=NO_ALARM STAT=NO_ALARM"] if prefix else []))
    assert both_ioc.caget("TEST:RO") == "7"


@PROTOCOLS
def test_pvtrace_says_why_a_write_was_not_made(both_ioc, prefix):
    # Channel Access knows the access rights before the write; over pvAccess
    # the server refuses it, in its own words
    name = prefix + "TEST:RO"
    said = "refused the write: Put not permitted" if prefix else "not writable"
    r = run(both_ioc, "pvtrace", name, "3")
    assert r.returncode == 1
    assert r.lines[-1] == f"zuvodAV::put: {name} {said}"
    assert both_ioc.caget("TEST:RO") == "7"
