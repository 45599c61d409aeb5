"""pvwatch: following PVs through subscriptions, against live test IOCs."""
import os
import re
import signal
import subprocess
import time

import pexpect
import pytest

import careorder
import softioc
from conftest import (DB, RETYPE_AFTER_DB, RETYPE_BEFORE_DB, TYPES_ACF, TYPES_DB, program, run)

COUNTER_DB = os.path.join(DB, "counter.db")
STAMP = r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6}"
# A restarted IOC is found again within about 10 s (libca's search back-off).
RECONNECT = 30


def line_re(name, value):
    return re.escape(f"{name:<30} ") + STAMP + re.escape(f" {value}") + "$"


def spawn(ioc, *args):
    return pexpect.spawn(program("pvwatch"), list(args), env=ioc.client_env(), encoding="utf-8",
                         codec_errors="replace", timeout=10)


def values_of(lines, name):
    """The numbers of NAME's update lines, in order."""
    return [float(l.split()[-1]) for l in lines if l.startswith(name + " ") and "***" not in l]


def test_lines_in_camonitors_shape(types_ioc):
    r = run(types_ioc, "pvwatch", "-n", "4", "TEST:AO", "TEST:HIGH", "TEST:WAVE", "TEST:STR")
    assert r.returncode == 0, r.stderr
    lines = sorted(r.lines)
    assert len(lines) == 4
    for line, (name, value) in zip(lines, [("TEST:AO", "1.50 V"), ("TEST:HIGH", "15.0 V MINOR HIGH"),
                                           ("TEST:STR", "hello world"),
                                           ("TEST:WAVE", "5 1.5 2.5 3.5 4.5 5.5")]):
        assert re.match(line_re(name, value), line), line


@pytest.mark.parametrize("name,value", [("TEST:AO", "1.50 V"), ("TEST:GAP", "12.346 mm")])
def test_an_update_that_overtakes_the_control_reply_is_printed_with_it(types_ioc, name, value):
    # A server that answers asynchronously (a gateway) may send the first
    # update before the control information asked for beside it: the line
    # waits for the units and the precision, as camonitor's does.
    with careorder.ReorderingRelay(types_ioc.server_port) as relay:
        env = types_ioc.client_env()
        env.update(relay.client_env())
        r = subprocess.run([program("pvwatch"), "-n", "1", name], env=env, capture_output=True, text=True,
                           timeout=30)
    assert r.returncode == 0, r.stderr
    assert relay.reordered >= 1, "the relay let the control reply through first"
    assert re.match(line_re(name, value), r.stdout.splitlines()[0]), r.stdout


def test_updates_before_a_late_control_reply_are_each_printed():
    # the control reply held behind five updates of a counter at 1 kHz: the
    # first update's line waits for it no longer than the next update, and
    # no update is merged into another meanwhile
    with softioc.SoftIoc([COUNTER_DB]) as ioc, careorder.ReorderingRelay(ioc.server_port, updates=5) as relay:
        env = ioc.client_env()
        env.update(relay.client_env())
        r = subprocess.run([program("pvwatch"), "-n", "8", "COUNT:N"], env=env, capture_output=True, text=True,
                           timeout=30)
        sent = list(relay.values)
    assert r.returncode == 0, r.stderr
    assert relay.reordered >= 1, "the relay let the control reply through first"
    assert values_of(r.stdout.splitlines(), "COUNT:N") == sent[:8]


def test_an_array_line_counts_the_elements_that_came(types_ioc):
    # two of three elements written: camonitor's "2 7 8", not the channel's count with a zero
    types_ioc._tool("caput", "-a", "TEST:SHORTS", "2", "7", "8")
    r = run(types_ioc, "pvwatch", "-n", "1", "TEST:SHORTS")
    assert r.returncode == 0, r.stderr
    assert re.match(line_re("TEST:SHORTS", "2 7 8"), r.lines[0]), r.lines


def test_follows_writes_and_ends_on_ctrl_c(types_ioc):
    child = spawn(types_ioc, "TEST:AO", "TEST:NO-SUCH-CHANNEL")
    try:
        child.expect(line_re("TEST:AO", "1.50 V").rstrip("$"))
        child.expect_exact(f"{'TEST:NO-SUCH-CHANNEL':<30} *** not connected", timeout=3)
        for value in ("2", "3.25"):
            types_ioc.caput("TEST:AO", value)
            child.expect(line_re("TEST:AO", f"{float(value):.2f} V").rstrip("$"), timeout=5)
        child.kill(signal.SIGINT)
        child.expect(pexpect.EOF, timeout=5)
    finally:
        child.close(force=True)
    assert child.exitstatus == 0


def test_a_line_without_a_reading_is_no_update_for_n(types_ioc):
    # read access taken away and given back: -n 2 counts the two values
    child = spawn(types_ioc, "-n", "2", "TEST:GATED")
    try:
        child.expect(line_re("TEST:GATED", "2.50 V").rstrip("$"))
        types_ioc.caput("TEST:READGATE", "0")
        child.expect_exact(f"{'TEST:GATED':<30} *** no valid reading", timeout=5)
        types_ioc.caput("TEST:READGATE", "1")
        child.expect(line_re("TEST:GATED", "2.50 V").rstrip("$"), timeout=5)
        child.expect(pexpect.EOF, timeout=5)
    finally:
        child.close(force=True)
    assert child.exitstatus == 0


def test_a_reader_that_goes_ends_it_with_status_0(types_ioc):
    proc = subprocess.run(["sh", "-c", '"$0" TEST:AO TEST:HIGH | head -n 1', program("pvwatch")],
                          env=types_ioc.client_env(), capture_output=True, text=True, timeout=30)
    assert proc.stdout.startswith("TEST:")
    # the shell's status is head's; pvwatch's own is checked through a pipe of our own
    watch = subprocess.Popen([program("pvwatch"), "TEST:AO"], env=types_ioc.client_env(),
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    watch.stdout.readline()
    watch.stdout.close()
    types_ioc.caput("TEST:AO", "2")  # an update to write into the closed pipe
    try:
        assert watch.wait(timeout=10) == 0
        assert watch.stderr.read() == b""
    finally:
        if watch.poll() is None:
            watch.kill()
            watch.wait()
        watch.stderr.close()


@pytest.mark.parametrize("args, message", [
    ([], ""),
    (["-n"], "pvwatch: -n needs a whole number of updates, 1 or more\n"),
    (["-n", "0", "TEST:AO"], "pvwatch: -n needs a whole number of updates, 1 or more\n"),
    (["-n", "3x", "TEST:AO"], "pvwatch: -n needs a whole number of updates, 1 or more\n"),
    (["-n", "-3", "TEST:AO"], "pvwatch: -n needs a whole number of updates, 1 or more\n"),
    (["-x", "TEST:AO"], ""),
], ids=["nothing", "n without count", "n 0", "n 3x", "n -3", "unknown option"])
def test_bad_command_lines(types_ioc, args, message):
    r = run(types_ioc, "pvwatch", *args)
    assert (r.returncode, r.stdout) == (1, "")
    assert r.stderr == message + USAGE


USAGE = "usage: pvwatch [-n COUNT] [-f FILE]... [CHANNEL]...\n"

# A names file's content, and what pvwatch says of it: {} stands for the file.
NAMES_FILES = [
    ("TEST:AO\nTEST:AO B\n", "pvwatch: {}:2: more than one name on a line: TEST:AO B\n"),
    ("TEST:AO\n" + "X" * 5000 + "\n", "pvwatch: {}:2: a line of more than 4096 characters\n"),
    ("X" * 2000 + "\n", "pvwatch: {}:1: zuvodAV::link: channel name too long\n"),
    ("TEST:\x1b[2JAO\n", "pvwatch: {}:1: a control byte in a name: TEST:\\x1b[2JAO\n"),
    ("TEST:\0AO\n", "pvwatch: {}:1: a control byte in a name: TEST:\\x00AO\n"),
    ("# nothing but a comment\n\n   \n", "pvwatch: no channel names in the files given\n" + USAGE),
]


@pytest.mark.parametrize("content, message", NAMES_FILES,
                         ids=["two names", "long line", "long name", "escape", "nul", "no names"])
def test_bad_names_files(types_ioc, tmp_path, content, message):
    names = tmp_path / "names.txt"
    names.write_bytes(content.encode())
    r = run(types_ioc, "pvwatch", "-f", str(names))
    # nothing followed: the whole file is refused before any channel is made
    assert (r.returncode, r.stdout) == (1, "")
    assert r.stderr == message.format(names)


def test_a_missing_names_file_and_f_without_a_file(types_ioc, tmp_path):
    r = run(types_ioc, "pvwatch", "-f", str(tmp_path / "none.txt"), "TEST:AO")
    assert (r.returncode, r.stdout, r.stderr) == (1, "", f"pvwatch: cannot read {tmp_path / 'none.txt'}: "
                                                          "No such file or directory\n")
    r = run(types_ioc, "pvwatch", "-f")
    assert (r.returncode, r.stderr) == (1, "pvwatch: -f needs a file of channel names\n" + USAGE)


def test_names_from_files_and_arguments_each_followed_once(types_ioc, tmp_path):
    first, second = tmp_path / "a.txt", tmp_path / "b.txt"
    first.write_text("# analog\n\n  TEST:AO  \r\nTEST:HIGH\n")
    second.write_text("TEST:HIGH\nca://TEST:AO")  # the last line without its line end
    r = run(types_ioc, "pvwatch", "-n", "3", "-f", str(first), "-f", str(second), "TEST:STR", "TEST:STR")
    assert r.returncode == 0, r.stderr
    assert r.stderr.splitlines() == [
        f"pvwatch: {second}:1: TEST:HIGH is listed already ({first}:4); followed once",
        f"pvwatch: {second}:2: ca://TEST:AO is listed already ({first}:3); followed once",
        "pvwatch: TEST:STR is listed already; followed once"]
    # one first update each, none twice
    assert sorted(l.split()[0] for l in r.lines) == ["TEST:AO", "TEST:HIGH", "TEST:STR"]


def test_a_channel_name_too_long(types_ioc):
    r = run(types_ioc, "pvwatch", "X" * 2000)
    assert (r.returncode, r.stdout) == (1, "")
    assert r.stderr == "pvwatch: zuvodAV::link: channel name too long\n"


def test_a_name_that_cannot_be_linked_is_said_and_the_rest_followed(types_ioc, tmp_path):
    # as camonitor does: the bad name said once, the others followed, the status 1
    names = tmp_path / "names.txt"
    names.write_text("TEST:HIGH\n" + "Y" * 2000 + "\n")
    r = run(types_ioc, "pvwatch", "-n", "3", "-f", str(names), "TEST:AO", "X" * 2000, "TEST:LONG")
    assert r.returncode == 1, r.stderr
    assert r.stderr == (f"pvwatch: {names}:2: zuvodAV::link: channel name too long\n"
                        "pvwatch: " + "X" * 2000 + ": zuvodAV::link: channel name too long\n")
    assert sorted(l.split()[0] for l in r.lines) == ["TEST:AO", "TEST:HIGH", "TEST:LONG"]


def test_nothing_lost_and_in_order_beside_camonitor():
    # about 1,000 updates a second, followed for 3 s by pvwatch and by camonitor
    with softioc.SoftIoc([COUNTER_DB]) as ioc:
        env = ioc.client_env()
        camonitor = subprocess.Popen(["camonitor", "COUNT:N"], env=env, stdout=subprocess.PIPE, text=True)
        watch = subprocess.Popen([program("pvwatch"), "COUNT:N"], env=env, stdout=subprocess.PIPE, text=True)
        time.sleep(3)
        for proc in (watch, camonitor):
            proc.send_signal(signal.SIGINT)
        ours, _ = watch.communicate(timeout=10)
        theirs, _ = camonitor.communicate(timeout=10)
    assert watch.returncode == 0
    ours, theirs = values_of(ours.splitlines(), "COUNT:N"), values_of(theirs.splitlines(), "COUNT:N")
    # the record's rate rests on the IOC's timers; a loaded machine slows it
    assert len(ours) > 500, "the counter hardly counted"
    # every count, one by one
    assert all(b - a == 1 for a, b in zip(ours, ours[1:])), "pvwatch lost or reordered updates"
    low, high = max(ours[0], theirs[0]), min(ours[-1], theirs[-1])
    assert high - low > 300
    assert [v for v in ours if low <= v <= high] == [v for v in theirs if low <= v <= high]


def test_restart_and_a_new_type_under_the_same_name():
    with softioc.SoftIoc([RETYPE_BEFORE_DB]) as ioc:
        child = spawn(ioc, "RETYPE:DOUBLE", "RETYPE:TEXT")
        try:
            child.expect(line_re("RETYPE:DOUBLE", "12.345 mm").rstrip("$"))
            ioc.stop()
            child.expect_exact(f"{'RETYPE:DOUBLE':<30} *** disconnected", timeout=15)
            ioc.databases = [RETYPE_AFTER_DB]
            ioc.start()
            # the ai is a stringin now: its new value as text, nothing of the old
            child.expect(line_re("RETYPE:DOUBLE", "abc").rstrip("$"), timeout=RECONNECT)
            ioc.caput("RETYPE:DOUBLE", "def")
            child.expect(line_re("RETYPE:DOUBLE", "def").rstrip("$"), timeout=5)
            child.kill(signal.SIGINT)
            child.expect(pexpect.EOF, timeout=5)
        finally:
            child.close(force=True)
        assert child.exitstatus == 0
