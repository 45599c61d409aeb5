"""setwait and setwaitmt: the dialogue against the simulated gap, both programs
from one table of cases."""
import os
import re
import signal

import pexpect
import pytest

import careorder
import softioc
from conftest import GAP_DB, SETWAIT_QUICK_DB, TYPES_ACF, program, run

PROGRAMS = ["setwait", "setwaitmt"]
# The thread-sanitizer build ends the program by a signal (see tests/CMakeLists.txt).
END_BY_SIGNAL = bool(os.environ.get("ZUVODAV_END_BY_SIGNAL"))
GAP = "DEMO1-ID-GAP"
PROMPT = "Enter new value (range 10.000~200.000): "
USAGE = "usage: {0} <prefix>\nWhere <prefix> is a prefix to :SET, :READ and :DONE.\n"


def dialogue_lines(stdout, prompt=PROMPT):
    """The output as lines, with a line break after each prompt (which has none)."""
    return stdout.replace(prompt, prompt + "\n").splitlines()


def main_lines(lines):
    """main's own lines, without the callback's monitor lines."""
    return [l for l in lines if not l.startswith("Monitor: ")]


def set_line(value):
    return f"{GAP}:SET = {value:.3f} mm"


@pytest.mark.parametrize("name", PROGRAMS)
def test_the_first_updates_come_before_the_dialogue_from_a_lagging_server(gap_ioc, name):
    # the first update of each monitor held a second behind the read replies
    # asked after it, as a loaded server's event queue sends it
    with careorder.ReorderingRelay(gap_ioc.server_port, updates=0, first_update_late=1.0) as relay:
        env = gap_ioc.client_env()
        env.update(relay.client_env())
        child = pexpect.spawn(program(name), [GAP], env=env, encoding="utf-8", timeout=15)
        try:
            child.expect_exact(PROMPT)
            shown = child.before.replace("\r\n", "\n").splitlines()
            child.sendeof()
            child.expect(pexpect.EOF)
        finally:
            child.close(force=True)
    shown = [line for line in shown if line.startswith(GAP) or line.startswith("Monitor:")]
    assert sorted(shown[:2]) == [f"Monitor: {GAP}:DONE = Done", f"Monitor: {GAP}:READ = 50.000 mm"], shown
    assert shown[2:] == [f"{GAP}:SET = 50.000 mm"], shown


@pytest.mark.parametrize("name", PROGRAMS)
def test_dialogue_at_a_terminal(gap_ioc, name):
    child = pexpect.spawn(program(name), [GAP], env=gap_ioc.client_env(), encoding="utf-8", timeout=15)
    try:
        # the first update of each monitor carries the current value
        child.expect_exact([f"Monitor: {GAP}:READ = 50.000 mm\r\n"])
        child.expect_exact(f"{GAP}:SET = 50.000 mm\r\n")
        child.expect_exact(PROMPT)
        child.sendline("53")
        child.expect_exact(f"{GAP}:DONE = Moving\r\n")
        for mm in (51, 52, 53):
            child.expect_exact(f"Monitor: {GAP}:READ = {mm}.000 mm\r\n")
        child.expect_exact(f"Monitor: {GAP}:DONE = Done\r\n")
        child.expect_exact(f"{GAP}:DONE = Done\r\n")
        child.expect_exact(f"{GAP}:SET = 53.000 mm\r\n")
        child.expect_exact(PROMPT)
        if END_BY_SIGNAL:
            child.kill(signal.SIGTERM)
        else:
            child.sendeof()
        child.expect(pexpect.EOF)
    finally:
        child.close(force=True)
    assert "ThreadSanitizer" not in child.before
    if END_BY_SIGNAL:
        assert child.signalstatus == signal.SIGTERM
    else:
        assert child.exitstatus == 0
    assert gap_ioc.caget(f"{GAP}:READ") == "53"


@pytest.mark.parametrize("name", PROGRAMS)
def test_scripted_session_through_pipes(gap_ioc, name):
    r = run(gap_ioc, name, GAP, stdin="53\n")
    lines = dialogue_lines(r.stdout)
    assert r.returncode == 0
    assert main_lines(lines) == [
        set_line(50), PROMPT,
        f"{GAP}:DONE = Moving",
        f"{GAP}:DONE = Done",
        set_line(53), PROMPT,
    ]
    monitors = [l for l in lines if l.startswith("Monitor: ")]
    assert monitors[:2] == [f"Monitor: {GAP}:READ = 50.000 mm", f"Monitor: {GAP}:DONE = Done"]
    assert [l for l in monitors if ":READ" in l][1:] == [f"Monitor: {GAP}:READ = {mm}.000 mm" for mm in (51, 52, 53)]
    assert monitors[-1] == f"Monitor: {GAP}:DONE = Done"
    # READ arrives before DONE is raised, and DONE is raised once
    assert lines.index(f"Monitor: {GAP}:READ = 53.000 mm") < lines.index(f"{GAP}:DONE = Done")


INPUT_CASES = [
    # (standard input, the SET values shown at the start of each pass, invalid inputs)
    pytest.param("", [50], [], id="end of input at once"),
    pytest.param("\n", [50, 50], ["\n"], id="empty line"),
    pytest.param("12abc\n", [50, 50], ["12abc\n"], id="trailing text refused"),
    pytest.param("52,5\n7 8\n1_000\n0x20\n 53 \n", [50, 50, 50, 50, 50, 53],
                 ["52,5\n", "7 8\n", "1_000\n", "0x20\n"], id="only a whole decimal number, blanks around it"),
    pytest.param("   15\n", [50, 15], [], id="leading blanks"),
    pytest.param("abc\n40\n", [50, 50, 40], ["abc\n"], id="not a number"),
    pytest.param("500\n", [50, 200], [], id="beyond the limits: written, clamped by the device"),
    # refused whole: its pieces would be set points that nobody typed
    pytest.param("15" + " " * 37 + "20\n", [50, 50], ["15" + " " * 34 + "...\n"],
                 id="a line of more than 39 characters: cut short, and says so"),
    pytest.param("52\0,5\n", [50, 50], ["52\\0,5\n"], id="a line with a NUL in it"),
]


@pytest.mark.parametrize("name", PROGRAMS)
@pytest.mark.parametrize("stdin, shown, invalid", INPUT_CASES)
def test_input(fast_gap_ioc, name, stdin, shown, invalid):
    r = run(fast_gap_ioc, name, GAP, stdin=stdin)
    assert r.returncode == 0
    assert [l for l in r.stdout.splitlines() if l.startswith(f"{GAP}:SET")] == [set_line(v) for v in shown]
    assert re.findall(r'Invalid input "(.*?)"\. Need a number\.\n', r.stdout, re.S) == invalid
    assert fast_gap_ioc.caget(f"{GAP}:SET") == f"{shown[-1]}"


@pytest.mark.parametrize("name", PROGRAMS)
@pytest.mark.parametrize("args", [[], ["A", "B"]], ids=["no prefix", "two prefixes"])
def test_usage(gap_ioc, name, args):
    r = run(gap_ioc, name, *args)
    assert (r.returncode, r.stdout, r.stderr) == (1, "", USAGE.format(program(name)))


@pytest.mark.parametrize("name", PROGRAMS)
def test_prefix_without_channels(gap_ioc, name):
    r = run(gap_ioc, name, "NO-SUCH-PREFIX")
    assert r.returncode == 1
    assert r.stdout == ""
    assert r.stderr.count('Context: "searching channels"') == 1
    # each missing channel named
    for suffix in ("SET", "READ", "DONE"):
        assert f'Context: "searching channels: NO-SUCH-PREFIX:{suffix} not found"' in r.stderr
    assert 4.9 <= r.elapsed < 8


@pytest.mark.parametrize("name", PROGRAMS)
def test_a_prefix_that_does_not_fit_is_refused(name):
    # cut to 19 characters it would name another device, which the IOC serves
    prefix = "ABCDEFGHIJKLMNOPQRS"
    with softioc.SoftIoc([GAP_DB], macros=f"P={prefix}") as ioc:
        r = run(ioc, name, prefix + "TUVWXYZ", stdin="60\n")
        assert ioc.caget(f"{prefix}:SET") == "50"
        assert (r.returncode, r.stdout) == (1, "")
        assert r.stderr == (f"{program(name)}: the prefix is 26 characters long; "
                            "at most 19 fit a channel name here\n")
        r = run(ioc, name, prefix, stdin="")  # 19 fit
        assert f"{prefix}:SET = 50.000 mm" in r.stdout.splitlines()


@pytest.mark.parametrize("name", PROGRAMS)
# a channel name is printed as data, never used as a format: "%s%n" would crash a printf
@pytest.mark.parametrize("prefix", ["RO", "R%s%n"], ids=["plain", "with printf directives"])
def test_a_refused_write_is_said_and_not_waited_for(tmp_path, name, prefix):
    db = tmp_path / "ro-set.db"
    db.write_text(f'record(ao, "{prefix}:SET") {{ field(ASG, "READONLY") field(PREC, "1") field(VAL, "5") }}\n'
                  f'record(ai, "{prefix}:READ") {{ field(VAL, "5") }}\n'
                  f'record(bi, "{prefix}:DONE") {{ field(ZNAM, "Moving") field(ONAM, "Done") field(VAL, "1") }}\n')
    with softioc.SoftIoc([str(db)], acf=TYPES_ACF) as ioc:
        r = run(ioc, name, prefix, stdin="7\n", timeout=30)
        assert ioc.caget(f"{prefix}:SET") == "5"
    # the dialogue went on to its end, which says that a value was not written
    assert r.returncode == 1
    assert f'Context: "{prefix}:SET"' in r.stderr and "Write access denied" in r.stderr
    # no DONE read and no wait: straight back to the prompt
    assert not any(line.startswith(f"{prefix}:DONE = ") for line in r.stdout.splitlines())
    assert r.stdout.count(f"{prefix}:SET = 5.0") == 2


@pytest.mark.parametrize("name", PROGRAMS)
def test_equal_limits_and_done_already_set(name):
    with softioc.SoftIoc([SETWAIT_QUICK_DB], macros="P=TEST:Q") as ioc:
        r = run(ioc, name, "TEST:Q", stdin="2\n")
    prompt = "Enter new value: "
    assert r.returncode == 0
    assert main_lines(dialogue_lines(r.stdout, prompt)) == [
        "TEST:Q:SET = 1.00 V", prompt,
        "TEST:Q:DONE = Ready", "TEST:Q:DONE = Ready",
        "TEST:Q:SET = 2.00 V", prompt,
    ]
