"""pvtrace against the test IOC: whole output lines, exact."""
import pytest

from conftest import run

MISSING = "TEST:NO-SUCH-CHANNEL"


def test_double_channel_with_write(types_ioc):
    r = run(types_ioc, "pvtrace", "TEST:GAP", "15")
    assert r.returncode == 0
    assert r.lines == [
        "before get: TEST:GAP = <not connected> INVALID NO_ALARM",
        "TEST:GAP connected, datatype = DOUBLE",
        "after get: TEST:GAP = 12.346 mm NO_ALARM NO_ALARM",
        "TEST:GAP = 12.3456",
        "TEST:GAP = 12",
        "putting TEST:GAP, elements: 1, datatype: STRING 15",
    ]
    assert types_ioc.caget("TEST:GAP") == "15"


def test_one_or_three_arguments_write_nothing(types_ioc):
    for args in (["TEST:GAP"], ["TEST:GAP", "15", "16"]):
        r = run(types_ioc, "pvtrace", *args)
        assert r.returncode == 0
        assert len(r.lines) == 5 and not any(l.startswith("putting") for l in r.lines)
    assert types_ioc.caget("TEST:GAP") == "12.3456"


def test_negative_value_wraps_as_unsigned(types_ioc):
    types_ioc.caput("TEST:AO", "-1.5")
    r = run(types_ioc, "pvtrace", "TEST:AO")
    assert r.lines[2:] == ["after get: TEST:AO = -1.50 V NO_ALARM NO_ALARM",
                           "TEST:AO = -1.5", "TEST:AO = 4294967295"]


@pytest.mark.parametrize("value, as_double, as_unsigned", [
    ("4294967299", "4.29497e+09", "3"),     # 2^32 + 3 wraps
    ("-4294967296.5", "-4.29497e+09", "0"),  # -2^32 wraps to 0
    ("1e19", "1e+19", "0"),                  # beyond 2^63
    ("nan", "nan", "0"),
])
def test_unsigned_conversion_edges(types_ioc, value, as_double, as_unsigned):
    types_ioc.caput("TEST:FMT", value)
    r = run(types_ioc, "pvtrace", "TEST:FMT")
    assert r.lines[3:] == [f"TEST:FMT = {as_double}", f"TEST:FMT = {as_unsigned}"]


def test_no_disconnection_line_at_the_end(types_ioc):
    r = run(types_ioc, "pvtrace", "TEST:AO")
    assert not any("disconnected" in l for l in r.lines)


def test_name_too_long(types_ioc):
    r = run(types_ioc, "pvtrace", "y" * 2000)
    assert (r.returncode, r.lines) == (1, ["", "zuvodAV::link: channel name too long"])


def test_no_channel_name(types_ioc):
    r = run(types_ioc, "pvtrace")
    assert r.returncode == 1
    assert r.lines == [
        "before get:  = <not connected> INVALID NO_ALARM",
        "after get:  = <not connected> INVALID NO_ALARM",
        "",
        "pvtrace: no value: no channel name given",
    ]


def test_channel_that_never_connects(types_ioc):
    r = run(types_ioc, "pvtrace", MISSING)
    assert r.returncode == 1
    assert r.lines == [
        f"before get: {MISSING} = <not connected> INVALID NO_ALARM",
        f"after get: {MISSING} = <not connected> INVALID NO_ALARM",
        "",
        f"pvtrace: {MISSING} has no value: never connected",
    ]
    assert "caget" in r.stderr
    assert 1.9 <= r.elapsed < 3.5


def test_text_channel_has_no_number(types_ioc):
    r = run(types_ioc, "pvtrace", "TEST:STR")
    assert r.returncode == 1
    assert r.lines == [
        "before get: TEST:STR = <not connected> INVALID NO_ALARM",
        "TEST:STR connected, datatype = STRING",
        "after get: TEST:STR = hello world NO_ALARM NO_ALARM",
        "",
        "pvtrace: TEST:STR has no numeric value: its datatype is STRING",
    ]
