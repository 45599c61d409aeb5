"""pvshow against the test IOC: whole output lines, exact (the reads and writes\nover both protocols)."""
import pytest

from conftest import PROTOCOLS, run

MISSING = "TEST:NO-SUCH-CHANNEL"


# Over both protocols: the same lines, with the name as given.
@PROTOCOLS
@pytest.mark.parametrize("record, shown", [
    ("TEST:AO", "1.50 V SEVR=NO_ALARM STAT=NO_ALARM"),
    ("TEST:BO", "On SEVR=NO_ALARM STAT=NO_ALARM"),
    ("TEST:STR", "hello world SEVR=NO_ALARM STAT=NO_ALARM"),
    ("TEST:HIGH", "15.0 V SEVR=MINOR STAT=HIGH"),
    ("TEST:LONG", "-5 cts SEVR=NO_ALARM STAT=NO_ALARM"),
    ("TEST:WAVE", "1.5 SEVR=NO_ALARM STAT=NO_ALARM"),
])
def test_value_line(both_ioc, prefix, record, shown):
    r = run(both_ioc, "pvshow", prefix + record)
    assert (r.returncode, r.lines) == (0, [f"{prefix}{record} = {shown}"])


@PROTOCOLS
def test_write_prints_three_lines(both_ioc, prefix):
    name = prefix + "TEST:AO"
    r = run(both_ioc, "pvshow", name, "2.5")
    assert (r.returncode, r.lines) == (0, [
        f"{name} = 1.50 V SEVR=NO_ALARM STAT=NO_ALARM",
        f"putting {name}, elements: 1, datatype: STRING 2.5",
        f"{name} = 2.50 V SEVR=NO_ALARM STAT=NO_ALARM",
    ])
    assert both_ioc.caget("TEST:AO") == "2.5"


def test_three_arguments_write_nothing_and_say_so(types_ioc):
    r = run(types_ioc, "pvshow", "TEST:AO", "2.5", "extra")
    assert (r.returncode, r.lines) == (1, ["TEST:AO = 1.50 V SEVR=NO_ALARM STAT=NO_ALARM"])
    assert r.stderr == ("pvshow: more than one value given: nothing written\n"
                        "usage: pvshow CHANNEL [VALUE]\n")
    assert types_ioc.caget("TEST:AO") == "1.5"


def test_no_argument(types_ioc):
    r = run(types_ioc, "pvshow")
    assert (r.returncode, r.lines) == (1, ["", "Error: zuvodAV::get: PV not linked to a channel"])
    assert r.stderr == "usage: pvshow CHANNEL [VALUE]\n"


def test_channel_that_never_connects(types_ioc):
    r = run(types_ioc, "pvshow", MISSING)
    assert (r.returncode, r.lines) == (1, ["", f"Error: zuvodAV::get: {MISSING} never connected"])
    assert 1.9 <= r.elapsed < 3.5


def test_read_only_channel_is_not_written(types_ioc):
    r = run(types_ioc, "pvshow", "TEST:RO", "3")
    assert r.returncode == 1
    assert r.lines == [
        "TEST:RO = 7.0 SEVR=NO_ALARM STAT=NO_ALARM",
        "",
        "Error: zuvodAV::put: TEST:RO not writable",
    ]
    assert types_ioc.caget("TEST:RO") == "7"


def test_name_too_long(types_ioc):
    r = run(types_ioc, "pvshow", "x" * 2000)
    assert (r.returncode, r.lines) == (1, ["", "Error: zuvodAV::link: channel name too long"])


def test_a_write_the_server_refuses_is_an_error(gap_ioc):
    # the gap's set point takes numbers only: the server refuses the text
    r = run(gap_ioc, "pvshow", "DEMO1-ID-GAP:SET", "abc")
    assert r.returncode == 1
    assert r.lines == [
        "DEMO1-ID-GAP:SET = 50.000 mm SEVR=NO_ALARM STAT=NO_ALARM",
        "putting DEMO1-ID-GAP:SET, elements: 1, datatype: STRING abc",
        "",
        "Error: zuvodAV::put: DEMO1-ID-GAP:SET refused the write: Channel write request failed",
        "DEMO1-ID-GAP:SET = 50.000 mm SEVR=NO_ALARM STAT=NO_ALARM",
    ]
    assert "CA.Client.Exception" not in r.stderr
    assert gap_ioc.caget("DEMO1-ID-GAP:SET") == "50"
