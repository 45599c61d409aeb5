"""Bad command lines and standard input of every program, one table: empty,
very long, non-ASCII and control characters, blanks in a name, numbers at and
beyond the limits of their types, NaN and infinities.  Each must give a clear
message or a sound result, never a crash or a hang."""
import pytest

import softioc

from conftest import run

LONG = "X" * 10000
NEVER = "Error: zuvodAV::get: {} never connected\n"
PVA = softioc.kit_speaks_pva()
NO_PVA = "zuvodAV::link: pvAccess is not available in this build"
# a write the server refuses: said, then the unchanged value read back
REFUSED = "\nError: zuvodAV::put: {} refused the write: Channel write request failed\n"
PVTRACE_REFUSED = "\nzuvodAV::put: {} refused the write: Channel write request failed\n"
# (program, arguments, stdout must contain, exit status)
COMMAND_LINES = [
    ("pvshow", [""], "\nError: zuvodAV::link: unknown error\n", 1),
    ("pvshow", [LONG], "\nError: zuvodAV::link: channel name too long\n", 1),
    ("pvshow", ["TEST:ÄÖ€"], NEVER.format("TEST:ÄÖ€"), 1),
    # control bytes are shown escaped, never sent to the terminal
    ("pvshow", ["TEST:\x01\x1b[2J"], NEVER.format("TEST:\\x01\\x1b[2J"), 1),
    ("pvshow", ["TEST AO"], NEVER.format("TEST AO"), 1),
    # the test IOC serves Channel Access only; a kit without pvAccess refuses the name
    ("pvshow", ["pva://TEST:AO"], NEVER.format("pva://TEST:AO") if PVA else "\nError: " + NO_PVA + "\n", 1),
    ("pvshow", ["ca://TEST:AO"], "ca://TEST:AO = 1.50 V SEVR=NO_ALARM", 0),
    ("pvshow", ["TEST:LONG", "2147483647"], "TEST:LONG = 2147483647 cts SEVR=NO_ALARM", 0),
    ("pvshow", ["TEST:LONG", "-2147483648"], "TEST:LONG = -2147483648 cts SEVR=NO_ALARM", 0),
    # beyond 32 bits the IOC refuses the text: the value stays
    ("pvshow", ["TEST:LONG", "2147483648"], "STRING 2147483648\n" + REFUSED.format("TEST:LONG") + "TEST:LONG = -5 cts", 1),
    ("pvshow", ["TEST:LONG", "-2147483649"], "STRING -2147483649\n" + REFUSED.format("TEST:LONG") + "TEST:LONG = -5 cts", 1),
    ("pvshow", ["TEST:AO", "nan"], "TEST:AO = nan V SEVR=INVALID STAT=UDF", 0),
    ("pvshow", ["TEST:AO", "inf"], "TEST:AO = 100.00 V SEVR=NO_ALARM", 0),     # DRVH
    ("pvshow", ["TEST:AO", "-inf"], "TEST:AO = -100.00 V SEVR=NO_ALARM", 0),   # DRVL
    ("pvshow", ["TEST:AO", "1e400"], "STRING 1e400\n" + REFUSED.format("TEST:AO") + "TEST:AO = 1.50 V", 1),
    ("pvshow", ["TEST:AO", "1.7976931348623157e308"], "TEST:AO = 100.00 V", 0),
    ("pvshow", ["TEST:AO", "4.9e-324"], "STRING 4.9e-324\n" + REFUSED.format("TEST:AO") + "TEST:AO = 1.50 V", 1),    # underflow: refused
    ("pvshow", ["TEST:AO", ""], "STRING \nTEST:AO = 0.00 V", 0),
    # a text is cut to the 39 characters of a STRING element
    ("pvshow", ["TEST:STR", LONG], f"TEST:STR = {'X' * 39} SEVR=NO_ALARM", 0),
    ("pvshow", ["TEST:STR", "a b\tc"], "TEST:STR = a b\tc SEVR=NO_ALARM", 0),
    ("pvtrace", [""], "\nzuvodAV::link: unknown error\n", 1),
    ("pvtrace", [LONG], "\nzuvodAV::link: channel name too long\n", 1),
    ("pvtrace", ["TEST AO"], "\npvtrace: TEST AO has no value: never connected\n", 1),
    ("pvtrace", ["pva://TEST:AO"],
     "\npvtrace: pva://TEST:AO has no value: never connected\n" if PVA else "\n" + NO_PVA + "\n", 1),
    ("pvtrace", ["TEST:ÄÖ€"], "\npvtrace: TEST:ÄÖ€ has no value: never connected\n", 1),
    ("pvtrace", ["TEST:AO", "nan"], "putting TEST:AO, elements: 1, datatype: STRING nan\n", 0),
    # a write the server refuses is said, and fails, as pvshow's does
    ("pvtrace", ["TEST:AO", LONG], f"STRING {'X' * 39}\n" + PVTRACE_REFUSED.format("TEST:AO"), 1),
    ("pvtrace", ["TEST:AO", "abc"], "STRING abc\n" + PVTRACE_REFUSED.format("TEST:AO"), 1),
    ("pvtrace", ["TEST:LONG", "2147483648"], "STRING 2147483648\n" + PVTRACE_REFUSED.format("TEST:LONG"), 1),
    # no channel behind either: the search times out, names them, and fails
    ("setwait", [""], "", 1),
    ("setwaitmt", ["DEMO1 ID\x1b"], "", 1),
    # longer than a channel name takes: refused before anything is searched
    ("setwait", [LONG], "", 1),
]


def test_command_line_pvwatch_names_an_empty_channel_name(types_ioc):
    r = run(types_ioc, "pvwatch", "TEST:AO", "", timeout=30)
    assert r.returncode == 1
    assert r.stderr.splitlines()[0] == "pvwatch: an empty channel name"
    assert r.stdout == ""


@pytest.mark.parametrize("name, args, expected, status", COMMAND_LINES,
                         ids=[f"{c[0]}-{i}" for i, c in enumerate(COMMAND_LINES)])
def test_command_line(types_ioc, name, args, expected, status):
    r = run(types_ioc, name, *args, timeout=30)
    assert r.returncode == status, r.stdout + r.stderr
    assert expected in r.stdout
    assert "Segmentation" not in r.stderr and "Aborted" not in r.stderr


PROMPT = "Enter new value (range 10.000~200.000): "
SET50 = "DEMO1-ID-GAP:SET = 50.000 mm"
# (standard input, what main prints, the set point after it); NaN is refused,
# infinities are written and clamped by the device, a line longer than 39
# characters or with a NUL in it is refused whole (pieces of it would be set
# points nobody typed), and end of input ends the program
STANDARD_INPUT = [
    (b"", "", 50),
    (b"abc\n", 'Invalid input "abc\n". Need a number.', 50),
    (b"\x01\x1b[2J\n", 'Invalid input "\x01\x1b[2J\n". Need a number.', 50),
    (b"nan\n", 'Invalid input "nan\n". Need a number.', 50),
    (b"-inf\n", "DEMO1-ID-GAP:SET = 10.000 mm", 10),                # DRVL
    (b"1e400\n", "DEMO1-ID-GAP:SET = 200.000 mm", 200),             # overflow: infinity, DRVH
    (b" " * 10000 + b"52\n", f'Invalid input "{" " * 36}...\n". Need a number.', 50),
    (b" " * 37 + b"125\n", f'Invalid input "{" " * 36}...\n". Need a number.', 50),
    (b"100." + b"0" * 36 + b"1\n", f'Invalid input "100.{"0" * 32}...\n". Need a number.', 50),
    (b" " * 37 + b"52\n", "DEMO1-ID-GAP:SET = 52.000 mm", 52),   # 39 characters: whole
    (b"52\0,5\n", 'Invalid input "52\\0,5\n". Need a number.', 50),
    ("51ä\n".encode(), 'Invalid input "51ä\n". Need a number.', 50),
    (b"52", "DEMO1-ID-GAP:SET = 52.000 mm", 52),                 # no line end
    (b"-5\n", "DEMO1-ID-GAP:SET = 10.000 mm", 10),                # DRVL
    (b"1e300\n", "DEMO1-ID-GAP:SET = 200.000 mm", 200),           # DRVH
]


@pytest.mark.parametrize("name", ["setwait", "setwaitmt"])
@pytest.mark.parametrize("stdin, expected, setpoint", STANDARD_INPUT,
                         ids=[f"stdin-{i}" for i in range(len(STANDARD_INPUT))])
def test_standard_input(fast_gap_ioc, name, stdin, expected, setpoint):
    r = run(fast_gap_ioc, name, "DEMO1-ID-GAP", stdin=stdin.decode("utf-8", "replace"), timeout=60)
    assert r.returncode == 0, r.stdout + r.stderr
    # main's own lines; the monitor lines come in between at any point
    out = "".join(l for l in r.stdout.splitlines(keepends=True) if not l.startswith("Monitor: "))
    assert out.startswith(f"{SET50}\n{PROMPT}")
    assert expected in out
    assert float(fast_gap_ioc.caget("DEMO1-ID-GAP:SET")) == setpoint


def test_chanpoll_takes_no_input(gap_ioc):
    """chanpoll reads neither its command line nor standard input: a long,
    non-ASCII, control-character argument changes nothing in its run."""
    from chanpoll_expect import DONE, READ_PLAIN
    from conftest import run_until
    lines, err, rc = run_until(gap_ioc, "chanpoll", "doing channel access forever ...",
                               LONG, "TEST:ÄÖ€", "\x01\x1b[2J")
    assert "searching done" in lines
    assert READ_PLAIN in lines and f"{DONE} (ENUM) = 1 NO_ALARM:NO_ALARM" in lines
    assert rc == -2
