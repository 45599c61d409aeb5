"""Output that fails: a full disk (/dev/full), a closed standard output, a
reader that has gone.  Every program ends with a message on standard error and
status 1, and writes nothing more to a device: libca ignores SIGPIPE, so
nothing else would stop it."""
import os
import subprocess
import time

import pytest

import softioc
from conftest import GAP_DB, TYPES_ACF, TYPES_DB, program

GAP = "DEMO1-ID-GAP"

CASES = [
    # (id, program, arguments, standard input, IOC database, (channel, value it keeps))
    ("pvshow-with-a-value", "pvshow", ["TEST:AO", "3"], None, TYPES_DB, ("TEST:AO", "1.5")),
    ("pvshow", "pvshow", ["TEST:AO"], None, TYPES_DB, None),
    ("pvtrace-with-a-value", "pvtrace", ["TEST:AO", "4"], None, TYPES_DB, ("TEST:AO", "1.5")),
    ("chanpoll", "chanpoll", [], None, GAP_DB, None),
    # only a reader that has gone ends pvwatch with status 0 (see test_pvwatch.py)
    ("pvwatch", "pvwatch", ["-n", "1", "TEST:AO"], None, TYPES_DB, None),
    ("setwait", "setwait", [GAP], "60\n", GAP_DB, (f"{GAP}:SET", "50")),
    ("setwaitmt", "setwaitmt", [GAP], "60\n", GAP_DB, (f"{GAP}:SET", "50")),
]


def start_ioc(db):
    return softioc.SoftIoc([db], acf=TYPES_ACF if db == TYPES_DB else None)


@pytest.mark.parametrize("sink", ["full", "closed"])
@pytest.mark.parametrize("name, args, stdin, db, keeps", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_output_that_fails_ends_the_program(sink, name, args, stdin, db, keeps):
    with start_ioc(db) as ioc:
        command = [program(name)] + args
        if sink == "closed":
            command = ["sh", "-c", 'exec "$0" "$@" >&-'] + command
        with open("/dev/full", "w") as full:
            proc = subprocess.run(command, env=ioc.client_env(), input=stdin, text=True,
                                  stdout=full, stderr=subprocess.PIPE, timeout=60)
        assert proc.returncode == 1, proc.stderr
        assert f"{name}: cannot write standard output" in proc.stderr
        # never named as the error of a socket that took fd 1
        assert "Destination address required" not in proc.stderr
        if name == "pvwatch" and sink == "closed":
            assert "cannot write standard output: Bad file descriptor" in proc.stderr
        if keeps:
            assert ioc.caget(keeps[0]) == keeps[1]


@pytest.mark.parametrize("name", ["setwait", "setwaitmt"])
def test_a_reader_that_has_gone_ends_the_dialogue(name):
    # (echo 60; sleep 3; echo 70) | setwait PREFIX | head -c 20
    with start_ioc(GAP_DB) as ioc:
        dialogue = subprocess.Popen([program(name), GAP], env=ioc.client_env(), stdin=subprocess.PIPE,
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        head = subprocess.Popen(["head", "-c", "20"], stdin=dialogue.stdout, stdout=subprocess.PIPE)
        dialogue.stdout.close()  # head holds the one reading end
        try:
            dialogue.stdin.write(b"60\n")
            dialogue.stdin.flush()
            time.sleep(3)
            dialogue.stdin.write(b"70\n")
            dialogue.stdin.close()
        except BrokenPipeError:
            pass  # it ended already, as it should
        try:
            rc = dialogue.wait(timeout=30)
            stderr = dialogue.stderr.read().decode(errors="replace")
        finally:
            for proc in (dialogue, head):
                if proc.poll() is None:
                    proc.kill()
                proc.wait()
            dialogue.stderr.close()
            head.stdout.close()
        assert rc == 1, stderr
        assert f"{name}: cannot write standard output" in stderr
        assert ioc.caget(f"{GAP}:SET") != "70"
