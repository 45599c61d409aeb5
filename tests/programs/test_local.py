"""The programs on loc:// names, PVs of their own process: whole output lines,
exact.  No server answers them; the IOC only lends its loopback settings."""
import pytest

from conftest import run


def test_pvshow_reads_writes_and_reads_back_in_one_process(types_ioc):
    r = run(types_ioc, "pvshow", "loc://x(1)", "5")
    assert (r.returncode, r.lines) == (0, [
        "loc://x(1) = 1 SEVR=NO_ALARM STAT=NO_ALARM",
        "putting loc://x(1), elements: 1, datatype: STRING 5",
        "loc://x(1) = 5 SEVR=NO_ALARM STAT=NO_ALARM",
    ])


@pytest.mark.parametrize("name, shown", [
    ("loc://gain(2.5)", "2.5"),
    ("loc://mode(\"auto\")", "auto"),
    ("loc://wave(1,2,3)", "1"),
    ("loc://bare", "0"),
])
def test_pvshow_shows_what_the_name_defines(types_ioc, name, shown):
    r = run(types_ioc, "pvshow", name)
    assert (r.returncode, r.lines) == (0, [f"{name} = {shown} SEVR=NO_ALARM STAT=NO_ALARM"])


def test_a_value_that_does_not_convert_is_refused_before_the_write(types_ioc):
    r = run(types_ioc, "pvshow", "loc://g(1.5)", "abc")
    assert (r.returncode, r.lines) == (1, [
        "loc://g(1.5) = 1.5 SEVR=NO_ALARM STAT=NO_ALARM",
        "putting loc://g(1.5), elements: 1, datatype: STRING abc",
        "",
        "Error: zuvodAV::putWait: loc://g(1.5): the value does not convert to its type: not a number: \"abc\"",
    ])


def test_a_bad_definition_is_said(types_ioc):
    r = run(types_ioc, "pvshow", "loc://y(1")
    assert (r.returncode, r.lines) == (1, [
        "", "Error: zuvodAV::link: loc://y(1: unbalanced parentheses in the definition"])


def test_pvtrace_connects_reads_and_writes(types_ioc):
    r = run(types_ioc, "pvtrace", "loc://t(2.5)", "7")
    assert (r.returncode, r.lines) == (0, [
        "before get: loc://t(2.5) = <not connected> INVALID NO_ALARM",
        "loc://t(2.5) connected, datatype = DOUBLE",
        "after get: loc://t(2.5) = 2.5 NO_ALARM NO_ALARM",
        "loc://t(2.5) = 2.5",
        "loc://t(2.5) = 2",
        "putting loc://t(2.5), elements: 1, datatype: STRING 7",
    ])
