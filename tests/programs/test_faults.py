"""Server faults at each phase, one table across the class library (driven
step by step through tests/support/pvprobe.cc) and the programs.

Each case is a list of steps against a live test IOC:
  ("spawn", PROGRAM, ARGS...)  start a program (pvprobe for the library)
  ("send", LINE)               a line to its standard input
  ("expect", TEXT[, SECONDS])  TEXT appears in its output within SECONDS
  ("expect_re", REGEX, SECONDS) the same for a regular expression
  ("ioc", ACTION)              stop (SIGKILL), start (same ports), pause (SIGSTOP), resume
  ("caput", NAME, VALUE)       another client writes NAME
  ("serve", DB)                stop the IOC and start it on DB instead (same ports)
  ("until", LINE, TEXT, SECONDS)
                               send LINE again and again until TEXT appears
  ("took", LOW, HIGH)          the last expect came LOW..HIGH s after the step before it
  ("eof",) / ("signal", SIG)   end the program; ("exit", STATUS) its exit status
Every case must end without a crash, and no step may hang beyond its time-out.
"""
import io
import os
import signal
import time

import pexpect
import pytest

import softioc
from conftest import (GAP_DB, LARGE_ARRAY_DB, RETYPE_AFTER_DB, RETYPE_BEFORE_DB, SMALL_ARRAY_SERVER,
                      TYPES_ACF, TYPES_DB, program)

# A restarted IOC is found again within about 10 s here (libca's search
# back-off after the beacon anomaly); reconnection steps allow for three times that.
RECONNECT = 30
GAP = "DEMO1-ID-GAP"
PROBE_VALUE = "value TEST:AO = 1.50 V NO_ALARM"
NO_READING = "<no valid reading> INVALID"
TOO_LARGE = "The requested data transfer is greater than available memory or EPICS_CA_MAX_ARRAY_BYTES"


def probe():
    return os.path.join(softioc.build_dir(), "tests", "zuvodav_pvprobe")


LIBRARY = [
    ("library-server-down-before-connection", [
        ("ioc", "stop"),
        ("spawn", "pvprobe"),
        ("send", "link TEST:AO"), ("send", "get 1.0"),
        ("expect", "error zuvodAV::get: TEST:AO never connected", 3), ("took", 0.9, 2.0),
        ("ioc", "start"),
        ("send", "wait 60"), ("expect", "event up DOUBLE", RECONNECT), ("expect", "state connected"),
        ("send", "get 2.0"), ("expect", PROBE_VALUE),
        ("send", "quit"), ("exit", 0),
    ]),
    ("library-server-killed-between-connection-and-read", [
        ("spawn", "pvprobe"),
        ("send", "link TEST:AO"), ("send", "wait 5"), ("expect", "state connected"),
        ("ioc", "stop"),
        ("until", "pend 0.2", "event down", 10),
        ("send", "get 1.0"), ("expect", "error zuvodAV::get: TEST:AO disconnected"),
        ("send", "put 3 1.0"), ("expect", "error zuvodAV::put: TEST:AO disconnected"),
        # one fault, the disconnected PV's, at once: no request is left outstanding
        ("send", "getpvs 1.0"), ("expect", "faults 1", 3), ("took", 0.0, 0.5),
        ("ioc", "start"),
        ("until", "pend 0.5", "event up DOUBLE", RECONNECT),
        ("send", "get 2.0"), ("expect", PROBE_VALUE),
        ("send", "quit"), ("exit", 0),
    ]),
    ("library-server-killed-during-a-read", [
        ("spawn", "pvprobe"),
        ("send", "link TEST:AO"), ("send", "wait 5"), ("expect", "state connected"),
        ("send", "get 2.0"), ("expect", PROBE_VALUE),
        ("ioc", "pause"),
        ("send", "get 3.0"), ("sleep", 0.5),
        ("ioc", "stop"),
        # the read ends as soon as the channel is lost, with the last value kept
        ("expect", "event down", 10),
        ("expect", "error zuvodAV::get: TEST:AO disconnected", 1), ("took", 0.0, 0.5),
        ("ioc", "start"),
        ("until", "pend 0.5", "event up DOUBLE", RECONNECT),
        ("send", "get 2.0"), ("expect", PROBE_VALUE),
        ("send", "quit"), ("exit", 0),
    ]),
    ("library-server-hung", [
        ("spawn", "pvprobe"),
        ("send", "link TEST:AO"), ("send", "wait 5"), ("expect", "state connected"),
        ("send", "get 2.0"), ("expect", PROBE_VALUE),
        ("ioc", "pause"),
        # the read times out and leaves the last value as it was, marked stale
        ("send", "get 1.0"), ("expect", PROBE_VALUE + " (stale: User specified timeout", 3),
        ("took", 0.9, 1.2),
        # a write waits for nothing but the connection: it is queued and returns
        ("send", "put 7 1.0"), ("expect", "put done", 3), ("took", 0.0, 1.5),
        ("ioc", "resume"),
        # nothing lost: the write that waited in the circuit lands
        ("send", "get 2.0"), ("expect", "value TEST:AO = 7.00 V NO_ALARM", 5),
        ("send", "quit"), ("exit", 0),
    ]),
]

# Readings that a server cannot give, or that belong to a channel as it was.
LIBRARY += [
    ("library-reconnected-as-another-type", [
        ("spawn", "pvprobe"),
        ("send", "link RETYPE:TEXT"), ("send", "get 5"), ("expect", "value RETYPE:TEXT = F&;hello NO_ALARM"),
        ("serve", RETYPE_AFTER_DB),
        ("until", "pend 0.5", "event up DOUBLE", RECONNECT),
        # the old text is never read as a number
        ("send", "number"), ("expect", "no data"),
        ("send", "get 2"), ("expect", "value RETYPE:TEXT = 5.5 V NO_ALARM"),
        ("send", "quit"), ("exit", 0),
    ]),
    ("library-reconnected-with-another-count", [
        ("spawn", "pvprobe"),
        ("send", "link RETYPE:ARRAY"), ("send", "get 5"), ("expect", "value RETYPE:ARRAY = 12.345 mm NO_ALARM"),
        ("serve", RETYPE_AFTER_DB),
        ("until", "pend 0.5", "event up LONG", RECONNECT),
        ("send", "number"), ("expect", "no data"),
        # no old units either
        ("send", "get 2"), ("expect", "value RETYPE:ARRAY = 7 NO_ALARM"),
        ("send", "quit"), ("exit", 0),
    ]),
    ("library-reconnected-as-a-text-that-no-number-converts-from", [
        ("spawn", "pvprobe"),
        ("send", "link RETYPE:DOUBLE DOUBLE"), ("send", "get 5"),
        ("expect", "value RETYPE:DOUBLE = 12.345 mm NO_ALARM"),
        ("serve", RETYPE_AFTER_DB),
        ("until", "pend 0.5", "event up DOUBLE", RECONNECT),
        # at once, not after the time-out (the probe may still end a pend first)
        ("send", "get 2"), ("expect", f"value RETYPE:DOUBLE = {NO_READING} (stale: Channel read request failed)"),
        ("took", 0.0, 1.0),
        ("send", "number"), ("expect", "no data"),
        ("send", "getpvs 2"), ("expect", "faults 1"), ("took", 0.0, 0.5),
        ("send", "quit"), ("exit", 0),
    ]),
    # the process itself: ended inside an event, or forked
    ("library-process-ends-inside-a-connection-event", [
        ("spawn", "pvprobe"),
        ("send", "exiton up 3"), ("send", "link TEST:AO"), ("send", "wait 5"),
        ("expect", "event up DOUBLE"), ("exit", 3),
    ]),
    ("library-process-ends-inside-a-value-event", [
        ("spawn", "pvprobe"),
        ("send", "link TEST:AO"), ("send", "wait 5"), ("expect", "state connected"),
        ("send", "exiton update 4"), ("send", "subscribe"), ("send", "pend 3"),
        ("expect", "event update 1.50 V"), ("exit", 4),
    ]),
    ("library-process-forked-child-uses-no-pv-parent-keeps-its-channel", [
        ("spawn", "pvprobe"),
        ("send", "link TEST:AO"), ("send", "wait 5"), ("expect", "state connected"),
        ("send", "fork 1.0"),
        ("expect", "child error zuvodAV::get: the Channel Access context belongs to the parent process"),
        ("expect", "child exit 0", 5),
        ("send", "get 2.0"), ("expect", PROBE_VALUE),
        ("send", "quit"), ("exit", 0),
    ]),
    ("library-array-larger-than-the-server-sends", [
        ("spawn", "pvprobe"),
        ("send", "link BIG:WAVE"), ("send", "get 5"),
        ("expect", f"value BIG:WAVE = {NO_READING} (stale: {TOO_LARGE})"),
        ("send", "getpvs 2"), ("expect", "faults 1"), ("took", 0.0, 0.5),
        ("send", "quit"), ("exit", 0),
    ]),
]

PROGRAMS = [
    ("pvshow-no-read-access", [
        ("spawn", "pvshow", "TEST:NOACC"),
        ("expect", "Error: zuvodAV::get: TEST:NOACC not readable", 5), ("exit", 1),
    ]),
    ("pvtrace-no-read-access", [
        ("spawn", "pvtrace", "TEST:NOACC"),
        ("expect", f"after get: TEST:NOACC = {NO_READING} NO_ALARM", 5),
        ("expect", "pvtrace: TEST:NOACC has no valid reading: Read access denied"), ("exit", 1),
    ]),
    ("pvshow-array-larger-than-the-server-sends", [
        ("spawn", "pvshow", "BIG:WAVE"),
        ("expect", f"Error: zuvodAV::get: BIG:WAVE: {TOO_LARGE}", 5), ("exit", 1),
    ]),
    ("pvtrace-array-larger-than-the-server-sends", [
        ("spawn", "pvtrace", "BIG:WAVE"),
        ("expect", f"after get: BIG:WAVE = {NO_READING} NO_ALARM", 5),
        ("expect", f"pvtrace: BIG:WAVE has no valid reading: {TOO_LARGE}"), ("exit", 1),
    ]),
    ("pvshow-server-down", [
        ("ioc", "stop"),
        ("spawn", "pvshow", "TEST:AO"),
        ("expect", "Error: zuvodAV::get: TEST:AO never connected", 5), ("took", 1.9, 3.5),
        ("exit", 1),
    ]),
    ("pvshow-server-hung", [
        ("ioc", "pause"),
        ("spawn", "pvshow", "TEST:AO", "5"),
        ("expect", "Error: zuvodAV::get: TEST:AO never connected", 5), ("took", 1.9, 3.5),
        ("exit", 1),
        ("ioc", "resume"),
        ("spawn", "pvshow", "TEST:AO"), ("expect", "TEST:AO = 1.50 V SEVR=NO_ALARM STAT=NO_ALARM", 5),
        ("exit", 0),
    ]),
    ("pvtrace-server-down", [
        ("ioc", "stop"),
        ("spawn", "pvtrace", "TEST:AO"),
        ("expect", "pvtrace: TEST:AO has no value: never connected", 10),
        ("exit", 1),
    ]),
    ("chanpoll-server-killed-during-the-loops", [
        ("spawn", "chanpoll"),
        ("expect", "Turn 1/3"), ("expect", f"{GAP}:READ (DOUBLE) = "),
        ("ioc", "stop"),
        ("expect", f"{GAP}:READ: <connection lost>", 15),
        ("expect", f"{GAP}:DONE: <connection lost>"),
        ("ioc", "start"),
        ("expect", f"{GAP}:READ (DOUBLE) = ", RECONNECT + 10),
        ("expect", "doing channel access forever ...", 60),
        ("signal", signal.SIGINT),
    ]),
    # READ in a group that may not read: no turn shows the zero-filled buffer,
    # and the refused read holds up no turn's wait for DONE's reply
    ("chanpoll-no-read-access", [
        ("spawn", "chanpoll"),
        ("expect", "Turn 1/3"), ("expect", "Read access denied"),
        ("expect", f"caget {GAP}:DONE: requesting dynamic data"),
        ("expect", f"{GAP}:READ: <not readable>", 5), ("took", 0.0, 0.5),
        ("expect", f"{GAP}:DONE (ENUM) = 1 NO_ALARM:NO_ALARM"),
        ("expect", "Entering loop with static infos", 20),
        ("expect", f"{GAP}:READ: <not readable>", 5), ("took", 0.0, 0.5),
        ("expect", f'{GAP}:DONE (ENUM) = 1 = "Done"'),
        ("signal", signal.SIGINT),
    ]),
    ("chanpoll-server-hung-during-the-loops", [
        ("spawn", "chanpoll"),
        ("expect", "Turn 1/3"), ("expect", f"{GAP}:DONE (ENUM) = "),
        ("ioc", "pause"),
        # each turn's read times out after 1 s and the loops go on; the turn
        # says so instead of showing the last turn's value as current
        ("expect", "Turn 2/3", 10), ("expect", f"{GAP}:READ: <no reply>", 5),
        ("expect", f"{GAP}:DONE: <no reply>", 5),
        ("ioc", "resume"),
        ("expect", "Entering loop with static infos", 20),
        ("expect", f'{GAP}:DONE (ENUM) = 1 = "Done"', 10),
        ("signal", signal.SIGINT),
    ]),
]

for name in ("setwait", "setwaitmt"):
    PROGRAMS += [
        # SET changes, then may no longer be read: its old value is not shown
        # as current (and the write, which the group never allows, is refused)
        (f"{name}-read-access-taken-away", [
            ("spawn", name, GAP),
            ("expect", f"{GAP}:SET = 50.000 mm"), ("expect", "Enter new value (range 10.000~200.000): "),
            ("caput", "TEST:READGATE", "0"),
            ("send", "60"), ("expect", "Write access denied", 5),
            # the IOC takes the read access away on a thread of its own: a read
            # sent just before the client hears of it is refused by the server,
            # and libca holds such a refused plain read until ca_pend_io's
            # time-out (5 s) ends it
            ("expect", f"{GAP}:SET <not readable>", 8),
            ("expect", "Enter new value (range 10.000~200.000): ", 5),
            ("eof",), ("exit", 1),
        ]),
        (f"{name}-server-killed-while-waiting-for-done", [
            ("spawn", name, GAP),
            ("expect", "Enter new value (range 10.000~200.000): "),
            ("send", "150"), ("expect", f"{GAP}:DONE = Moving"),
            ("expect", f"Monitor: {GAP}:READ = 52.000 mm", 5),
            ("ioc", "stop"),
            # the restarted gap is at rest: its first DONE update ends the wait
            ("ioc", "start"),
            ("expect", f"{GAP}:DONE = Done", RECONNECT),
            ("expect", "Enter new value (range 10.000~200.000): ", 5),
            ("eof",), ("exit", 0),
        ]),
        (f"{name}-server-hung-while-waiting-for-done", [
            ("spawn", name, GAP),
            ("expect", "Enter new value (range 10.000~200.000): "),
            ("send", "54"), ("expect", f"{GAP}:DONE = Moving"),
            ("expect", f"Monitor: {GAP}:READ = 51.000 mm", 5),
            ("ioc", "pause"), ("sleep", 2), ("ioc", "resume"),
            ("expect", f"Monitor: {GAP}:READ = 54.000 mm", 10),
            ("expect", f"{GAP}:DONE = Done", 5),
            ("expect", "Enter new value (range 10.000~200.000): ", 5),
            ("eof",), ("exit", 0),
        ]),
    ]



def over_pva(case, records):
    """The same case with the PV over pvAccess ("pva://" names), against softIocPVA."""
    case_id, steps = case
    swapped = [tuple(a.replace(records, "pva://" + records) if isinstance(a, str) else a for a in step)
               for step in steps]
    return (case_id + "-over-pva", swapped)


# A server that comes back with other types under the same names, and the
# process's own ends, over pvAccess too.
if softioc.kit_speaks_pva():
    LIBRARY += [over_pva(c, "RETYPE:") for c in LIBRARY if c[0].startswith("library-reconnected-")]
    LIBRARY += [over_pva(c, "TEST:AO") for c in LIBRARY if c[0].startswith("library-process-")]
    # a part by its path that the structure no longer has after the reconnection
    LIBRARY += [("library-reconnected-with-its-part-gone-over-pva", [
        ("spawn", "pvprobe"),
        ("send", "link pva://RETYPE:GROUP/x"), ("send", "get 5"), ("expect", "value pva://RETYPE:GROUP/x = 12.345"),
        ("serve", RETYPE_AFTER_DB),
        ("until", "pend 0.5", "event up NO_ACCESS", RECONNECT),
        ("send", "get 2"),
        ("expect", "error zuvodAV::get: pva://RETYPE:GROUP/x has no value of a normative type (NTScalar, "
                   "NTScalarArray, NTEnum) at its part x"),
        ("send", "quit"), ("exit", 0),
    ])]

CASES = LIBRARY + PROGRAMS


def start_ioc(case_id):
    if case_id == "chanpoll-no-read-access":
        return softioc.SoftIoc([GAP_DB], acf=TYPES_ACF, macros="READ_ASG=NOACCESS")
    if case_id.endswith("read-access-taken-away"):
        # TEST:READGATE opens and closes the group GATED
        return softioc.SoftIoc([GAP_DB, TYPES_DB], acf=TYPES_ACF, macros="SET_ASG=GATED")
    if "reconnected" in case_id:
        return softioc.SoftIoc([RETYPE_BEFORE_DB], pva=case_id.endswith("-over-pva"))
    if case_id.endswith("-over-pva"):
        return softioc.SoftIoc([TYPES_DB], acf=TYPES_ACF, pva=True)
    if "array-larger-than-the-server-sends" in case_id:
        return softioc.SoftIoc([LARGE_ARRAY_DB], server_settings=SMALL_ARRAY_SERVER)
    uses_gap = case_id.startswith(("chanpoll", "setwait"))
    if uses_gap:
        return softioc.SoftIoc([GAP_DB])
    return softioc.SoftIoc([TYPES_DB], acf=TYPES_ACF)


def run_steps(ioc, steps):
    """Runs the steps; gives all that the programs wrote (both streams)."""
    child = None
    seen = io.StringIO()
    last = time.monotonic()
    took = 0.0
    try:
        for step in steps:
            kind, args = step[0], step[1:]
            if kind == "spawn":
                path = probe() if args[0] == "pvprobe" else program(args[0])
                child = pexpect.spawn(path, list(args[1:]), env=ioc.client_env(), encoding="utf-8",
                                      codec_errors="replace", timeout=10)
                child.logfile_read = seen
            elif kind == "send":
                last = time.monotonic()
                child.sendline(args[0])
            elif kind == "expect":
                child.expect_exact(args[0], timeout=args[1] if len(args) > 1 else 10)
                took, last = time.monotonic() - last, time.monotonic()
            elif kind == "expect_re":
                child.expect(args[0], timeout=args[1])
                took, last = time.monotonic() - last, time.monotonic()
            elif kind == "took":
                assert args[0] <= took <= args[1], f"took {took:.2f} s"
            elif kind == "until":
                line, text, seconds = args
                deadline = time.monotonic() + seconds
                while True:
                    child.sendline(line)
                    if child.expect_exact([text, pexpect.TIMEOUT], timeout=1) == 0:
                        break
                    assert time.monotonic() < deadline, f"no {text!r} within {seconds} s"
            elif kind == "ioc":
                getattr(ioc, args[0])()
                last = time.monotonic()
            elif kind == "caput":
                ioc.caput(*args)
            elif kind == "serve":
                ioc.stop()
                ioc.databases = [args[0]]
                ioc.start()
                last = time.monotonic()
            elif kind == "sleep":
                time.sleep(args[0])
            elif kind == "eof":
                child.sendeof()
            elif kind == "signal":
                child.kill(args[0])
                child.expect(pexpect.EOF, timeout=10)
                child.close()
                assert child.signalstatus == args[0]
                child = None
            elif kind == "exit":
                child.expect(pexpect.EOF, timeout=10)
                child.close()
                assert child.exitstatus == args[0], child.before
                child = None
            else:
                raise ValueError(f"unknown step {step}")
    finally:
        if child is not None:
            child.close(force=True)
    return seen.getvalue()


@pytest.mark.parametrize("steps", [c[1] for c in CASES], ids=[c[0] for c in CASES])
def test_fault(request, steps):
    with start_ioc(request.node.callspec.id) as ioc:
        out = run_steps(ioc, steps)
    # The library reads one string behind a call's requests for itself alone:
    # however it ends, nobody hears of it.
    if any(step[:2] == ("spawn", "pvprobe") for step in steps):
        assert "type=DBR_STRING" not in out
