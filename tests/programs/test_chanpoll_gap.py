"""chanpoll's whole run against the simulated gap, read from a pipe."""
from chanpoll_expect import DONE, READ, allocations, requests, run_lines
from conftest import run_until

LAST = "doing channel access forever ..."


def test_whole_run(gap_ioc):
    lines, err, rc = run_until(gap_ioc, "chanpoll", LAST)
    read_info = (f"{READ} (DOUBLE) = 50.000 mm  NO_ALARM:NO_ALARM  "
                 "range:[10.000 ... 200.000]  setrange:[10.000 ... 200.000]")
    done_info = f'{DONE} (ENUM) = 1 = "Done"  NO_ALARM:NO_ALARM  2 strings:"Moving","Done"'
    assert lines == run_lines(
        read_plain=f"{READ} (DOUBLE) = 50.000000   NO_ALARM:NO_ALARM",
        done_plain=f"{DONE} (ENUM) = 1 NO_ALARM:NO_ALARM",
        read_info=read_info, done_info=done_info,
        first_requests=allocations("caget", "dynamic", [READ, DONE]),
        later_requests=requests("caget", "dynamic", [READ, DONE]),
        info_requests=allocations("cainfo", "static", [READ, DONE]),
        final_requests=requests("caget", "dynamic", [READ, DONE]))
    assert "CA.Client.Exception" not in err
    assert rc == -2  # ended by the signal, as it only can
