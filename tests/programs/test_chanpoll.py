"""chanpoll's whole run, read from a pipe, against three gaps: the simulated
one, one without its DONE channel, and one whose channels are texts."""
import pytest

import softioc
from chanpoll_expect import DONE, READ, READ_INFO, READ_PLAIN, allocations, requests, run_lines
from conftest import GAP_AS_TEXT_DB, GAP_DB, GAP_READ_ONLY_DB, run_until

LAST = "doing channel access forever ..."
TEXT_READ = f'{READ} (STRING) = "50 mm"  NO_ALARM:NO_ALARM'
TEXT_DONE = f'{DONE} (STRING) = "yes"  NO_ALARM:NO_ALARM'
NOT_FOUND = f"caget {DONE}: not found"

CASES = [
    # (id, database, the lines of run_lines, {context: times it is reported}, or None: no report)
    ("gap-whole-run", GAP_DB, dict(
        read_plain=READ_PLAIN, done_plain=f"{DONE} (ENUM) = 1 NO_ALARM:NO_ALARM",
        read_info=READ_INFO,
        done_info=f'{DONE} (ENUM) = 1 = "Done"  NO_ALARM:NO_ALARM  2 strings:"Moving","Done"',
        first_requests=allocations("caget", "dynamic", [READ, DONE]),
        later_requests=requests("caget", "dynamic", [READ, DONE]),
        info_requests=allocations("cainfo", "static", [READ, DONE]),
        final_requests=requests("caget", "dynamic", [READ, DONE])), None),
    # the missing channel is reported in every turn
    ("missing-done-channel", GAP_READ_ONLY_DB, dict(
        read_plain=READ_PLAIN, done_plain=f"{DONE}: <not found>",
        read_info=READ_INFO, done_info=f"{DONE}: <not found>",
        first_requests=allocations("caget", "dynamic", [READ]) + [NOT_FOUND],
        later_requests=requests("caget", "dynamic", [READ]) + [NOT_FOUND],
        info_requests=allocations("cainfo", "static", [READ]) + [f"cainfo {DONE}: not found"],
        final_requests=requests("caget", "dynamic", [READ]) + [f"cainfo {DONE}: not found", NOT_FOUND]),
     {"search": 1, "caget gapdone": 6, "cainfo gapdone": 1, "caget gapread": 0}),
    # texts have no static information: the same line in both loops
    ("text-channels", GAP_AS_TEXT_DB, dict(
        read_plain=TEXT_READ, done_plain=TEXT_DONE, read_info=TEXT_READ, done_info=TEXT_DONE,
        first_requests=allocations("caget", "dynamic", [READ, DONE]),
        later_requests=requests("caget", "dynamic", [READ, DONE]),
        info_requests=[],
        final_requests=requests("caget", "dynamic", [READ, DONE])), None),
]


@pytest.mark.parametrize("db, expected, reports", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_whole_run(db, expected, reports):
    with softioc.SoftIoc([db]) as ioc:
        lines, err, rc = run_until(ioc, "chanpoll", LAST)
    assert lines == run_lines(**expected)
    if reports is None:
        assert "CA.Client.Exception" not in err
    else:
        for context, times in reports.items():
            assert err.count(f'Context: "{context}"') == times, context
    assert rc == -2  # ended by the signal, as it only can
