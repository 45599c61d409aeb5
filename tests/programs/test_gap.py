"""The simulated undulator gap itself: it moves, stops on its set point, and raises DONE."""
import subprocess
import threading
import time

GAP = "DEMO1-ID-GAP"


def wait_for(ioc, name, value, seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if ioc.caget(name) == value:
            return True
        time.sleep(0.05)
    return False


def test_moves_to_the_set_point_and_raises_done(gap_ioc):
    assert [gap_ioc.caget(f"{GAP}:{n}") for n in ("SET", "READ", "DONE")] == ["50", "50", "Done"]
    # every read-back it posts, followed from before the move: sampling it at
    # some moment would depend on how soon a loaded machine gets to look
    follow = subprocess.Popen(gap_ioc.tool_command("camonitor", "-t", "n", f"{GAP}:READ"),
                              env=gap_ioc.client_env(), stdout=subprocess.PIPE, text=True)
    stop = threading.Timer(10, follow.kill)  # a gap that never arrives ends the reading
    stop.start()
    try:
        seen = [float(follow.stdout.readline().split()[-1])]
        assert seen == [50]
        # a put with completion returns once DONE has dropped: nobody reads the old 1
        gap_ioc.caput(f"{GAP}:SET", "52.5", "-c")
        assert gap_ioc.caget(f"{GAP}:DONE") == "Moving"
        while seen[-1] != 52.5:
            line = follow.stdout.readline()
            if not line:
                break
            seen.append(float(line.split()[-1]))
        assert wait_for(gap_ioc, f"{GAP}:DONE", "Done", 3)
    finally:
        stop.cancel()
        follow.kill()
        follow.communicate(timeout=10)
    # on its way in 1 mm steps, then the last half step exactly onto the set point
    assert seen == [50, 51, 52, 52.5]
    assert gap_ioc.caget(f"{GAP}:READ") == "52.5"


def test_set_point_is_held_within_its_limits(gap_ioc):
    gap_ioc.caput(f"{GAP}:SET", "500")
    assert gap_ioc.caget(f"{GAP}:SET") == "200"
    gap_ioc.caput(f"{GAP}:SET", "-3")
    assert gap_ioc.caget(f"{GAP}:SET") == "10"
    assert float(gap_ioc.caget(f"{GAP}:READ")) >= 10
