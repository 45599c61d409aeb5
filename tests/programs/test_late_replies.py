"""A read's reply that comes after its get() gave up, behind a relay that
stalls the circuit (as a slow gateway does): it lands nowhere, and the next
get() is answered by its own reply, not by the late one (the class library,
driven through tests/support/pvprobe.cc)."""
import os

import pexpect

import careorder
import softioc


def probe(env):
    path = os.path.join(softioc.build_dir(), "tests", "zuvodav_pvprobe")
    return pexpect.spawn(path, [], env=env, encoding="utf-8", codec_errors="replace", timeout=15)


def step(child, line, expected=None):
    child.sendline(line)
    if expected:
        child.expect_exact(expected)
    child.expect_exact("ok")


def test_a_late_reply_is_not_taken_for_the_next_gets_answer(types_ioc):
    # the second value read's reply, and all after it, held for 2 s
    with careorder.ReorderingRelay(types_ioc.server_port, updates=0, late_read=(2, 2.0)) as relay:
        env = types_ioc.client_env()
        env.update(relay.client_env())
        child = probe(env)
        try:
            step(child, "link TEST:AO")
            step(child, "get 5", "value TEST:AO = 1.50 V NO_ALARM\r\n")
            # its reply is held: the get gives up, the last good reading stays
            step(child, "get 0.3", "value TEST:AO = 1.50 V NO_ALARM (stale: User specified timeout on IO operation expired)")
            types_ioc.caput("TEST:AO", "7")
            # the late reply (1.5) comes first, then this read's own (7)
            step(child, "get 5", "value TEST:AO = 7.00 V NO_ALARM\r\n")
            step(child, "number", "number 7")
            child.sendline("quit")
            child.expect(pexpect.EOF)
        finally:
            child.close(force=True)
    assert relay.value_reads >= 3
