"""chanpoll when both its channels are texts: the same line in both loops."""
from chanpoll_expect import DONE, READ, allocations, requests, run_lines
from conftest import GAP_AS_TEXT_DB, run_until

import softioc


def test_text_channels_print_the_same_in_both_loops():
    with softioc.SoftIoc([GAP_AS_TEXT_DB]) as ioc:
        lines, err, rc = run_until(ioc, "chanpoll", "doing channel access forever ...")
    read = f'{READ} (STRING) = "50 mm"  NO_ALARM:NO_ALARM'
    done = f'{DONE} (STRING) = "yes"  NO_ALARM:NO_ALARM'
    assert lines == run_lines(
        read_plain=read, done_plain=done, read_info=read, done_info=done,
        first_requests=allocations("caget", "dynamic", [READ, DONE]),
        later_requests=requests("caget", "dynamic", [READ, DONE]),
        info_requests=[],
        final_requests=requests("caget", "dynamic", [READ, DONE]))
    assert "CA.Client.Exception" not in err
