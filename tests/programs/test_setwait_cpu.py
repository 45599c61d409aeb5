"""While it waits for DONE, setwaitmt sleeps on its event; setwait polls every 0.01 s."""
import subprocess

from conftest import program

def cpu_seconds(pid):
    """CPU time of the program's main thread, the one that waits (nanosecond resolution)."""
    with open(f"/proc/{pid}/task/{pid}/schedstat") as f:
        return int(f.read().split()[0]) / 1e9


def cpu_while_waiting_for_done(ioc, name, target):
    """CPU time the waiting thread uses from the DONE line after the write to the next one."""
    proc = subprocess.Popen([program(name), "DEMO1-ID-GAP"], env=ioc.client_env(), stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    try:
        proc.stdin.write(f"{target}\n")
        proc.stdin.flush()
        start = None
        for line in proc.stdout:
            if line.startswith("DEMO1-ID-GAP:DONE = Moving"):
                start = cpu_seconds(proc.pid)
            elif line.startswith("DEMO1-ID-GAP:DONE = Done") and start is not None:
                return cpu_seconds(proc.pid) - start
        raise AssertionError(f"{name} never reported DONE")
    finally:
        proc.kill()
        proc.wait()


def test_event_wait_uses_next_to_no_cpu(gap_ioc):
    # two moves of 8 s each (40 mm at 5 mm/s), one per program
    polling = cpu_while_waiting_for_done(gap_ioc, "setwait", 90)
    sleeping = cpu_while_waiting_for_done(gap_ioc, "setwaitmt", 50)
    # 800 polls against some 40 wake-ups, one per READ update
    assert sleeping < polling / 4, (polling, sleeping)
