"""The simulated undulator gap itself: it moves, stops on its set point, and raises DONE."""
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
    # a put with completion returns once DONE has dropped: nobody reads the old 1
    gap_ioc.caput(f"{GAP}:SET", "52.5", "-c")
    assert gap_ioc.caget(f"{GAP}:DONE") == "Moving"
    time.sleep(0.25)
    read = float(gap_ioc.caget(f"{GAP}:READ"))
    assert 50 < read < 52.5  # on its way, in steps
    assert wait_for(gap_ioc, f"{GAP}:DONE", "Done", 3)
    assert gap_ioc.caget(f"{GAP}:READ") == "52.5"  # exactly on it


def test_set_point_is_held_within_its_limits(gap_ioc):
    gap_ioc.caput(f"{GAP}:SET", "500")
    assert gap_ioc.caget(f"{GAP}:SET") == "200"
    gap_ioc.caput(f"{GAP}:SET", "-3")
    assert gap_ioc.caget(f"{GAP}:SET") == "10"
    assert float(gap_ioc.caget(f"{GAP}:READ")) >= 10
