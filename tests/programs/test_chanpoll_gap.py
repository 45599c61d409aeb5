"""chanpoll's whole run against the simulated gap, read from a pipe."""
from chanpoll_expect import DONE, READ, READ_INFO, READ_PLAIN, allocations, requests, run_lines
from conftest import run_until

LAST = "doing channel access forever ..."


def test_whole_run(gap_ioc):
    lines, err, rc = run_until(gap_ioc, "chanpoll", LAST)
    done_info = f'{DONE} (ENUM) = 1 = "Done"  NO_ALARM:NO_ALARM  2 strings:"Moving","Done"'
    assert lines == run_lines(
        read_plain=READ_PLAIN,
        done_plain=f"{DONE} (ENUM) = 1 NO_ALARM:NO_ALARM",
        read_info=READ_INFO, done_info=done_info,
        first_requests=allocations("caget", "dynamic", [READ, DONE]),
        later_requests=requests("caget", "dynamic", [READ, DONE]),
        info_requests=allocations("cainfo", "static", [READ, DONE]),
        final_requests=requests("caget", "dynamic", [READ, DONE]))
    assert "CA.Client.Exception" not in err
    assert rc == -2  # ended by the signal, as it only can
