"""chanpoll when its DONE channel does not exist."""
from chanpoll_expect import DONE, READ, READ_INFO, READ_PLAIN, allocations, requests, run_lines
from conftest import GAP_READ_ONLY_DB, run_until

import softioc


def test_missing_channel_is_reported_in_every_turn():
    with softioc.SoftIoc([GAP_READ_ONLY_DB]) as ioc:
        lines, err, rc = run_until(ioc, "chanpoll", "doing channel access forever ...")
    not_found = f"caget {DONE}: not found"
    assert lines == run_lines(
        read_plain=READ_PLAIN,
        done_plain=f"{DONE}: <not found>",
        read_info=READ_INFO, done_info=f"{DONE}: <not found>",
        first_requests=allocations("caget", "dynamic", [READ]) + [not_found],
        later_requests=requests("caget", "dynamic", [READ]) + [not_found],
        info_requests=allocations("cainfo", "static", [READ]) + [f"cainfo {DONE}: not found"],
        final_requests=requests("caget", "dynamic", [READ]) + [f"cainfo {DONE}: not found", not_found])
    assert err.count('Context: "search"') == 1
    assert err.count('Context: "caget gapdone"') == 6
    assert err.count('Context: "cainfo gapdone"') == 1
    assert 'Context: "caget gapread"' not in err
    assert rc == -2
