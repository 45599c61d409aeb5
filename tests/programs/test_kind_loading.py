"""Where a program finds the pvAccess kind (libzuvodAV-pva.so), and what it
says when the file it finds cannot be loaded: a program outside the build
tree never loads the build's copy, and a broken copy is named with its own
reason, never a signal."""
import os
import shutil
import subprocess

import pytest

from conftest import TOP, program
import softioc

KIND = "libzuvodAV-pva.so"

pytestmark = pytest.mark.skipif(not softioc.kit_speaks_pva(), reason="the kit is built without pvAccess")


def build_kind():
    return os.path.join(softioc.build_dir(), "pvclient", KIND)


def run_at(ioc, path, *args):
    return subprocess.run([path, *args], env=ioc.client_env(), capture_output=True, text=True, timeout=60)


def copied_program(tmp_path, kind_bytes=None, name="pvshow"):
    """A program (pvshow) copied out of the build tree, with a kind file of `kind_bytes` beside it."""
    folder = tmp_path / "bin"
    folder.mkdir()
    shutil.copy2(program(name), folder / name)
    if kind_bytes is not None:
        (folder / KIND).write_bytes(kind_bytes)
    return folder


def kind_of(fraction):
    with open(build_kind(), "rb") as f:
        whole = f.read()
    return whole[:int(len(whole) * fraction)]


BROKEN_KINDS = [
    # the first half of the file, as a disk that filled up during an installation leaves it
    (lambda: kind_of(0.5), "truncated: {size} bytes, where its headers need "),
    # all but its last byte: the section headers end the file
    (lambda: kind_of(1.0)[:-1], "truncated: {size} bytes, where its headers need "),
    (lambda: b"not a library\n", "not a shared object (no ELF header)"),
    (lambda: b"", "not a shared object (no ELF header)"),
]


@pytest.mark.parametrize("make, reason", BROKEN_KINDS, ids=["half", "one byte short", "text", "empty"])
def test_a_broken_kind_beside_the_program_is_named_with_its_reason(both_ioc, tmp_path, make, reason):
    content = make()
    folder = copied_program(tmp_path, content)
    r = run_at(both_ioc, str(folder / "pvshow"), "pva://TEST:AO")
    assert r.returncode == 1, r
    path = folder / KIND
    assert r.stdout.startswith(
        f"\nError: zuvodAV::link: pvAccess could not be loaded: {path}: {reason.format(size=len(content))}"), r


def test_a_kind_built_for_another_machine_is_named_so(both_ioc, tmp_path):
    # an ELF shared object, checked whole, that the loader itself refuses
    content = bytearray(kind_of(1.0))
    content[18:20] = (0xB7).to_bytes(2, "little")  # e_machine: AArch64
    folder = copied_program(tmp_path, bytes(content))
    r = run_at(both_ioc, str(folder / "pvshow"), "pva://TEST:AO")
    assert r.returncode == 1, r
    assert r.stdout == (f"\nError: zuvodAV::link: pvAccess could not be loaded: {folder / KIND}: built for another "
                        "machine (ELF machine 183, this one's 62)\n"), r


def test_a_program_outside_the_build_tree_uses_the_kind_beside_it(both_ioc, tmp_path):
    folder = copied_program(tmp_path, kind_of(1.0))
    r = subprocess.run([str(folder / "pvshow"), "pva://TEST:AO"], env=dict(both_ioc.client_env(), LD_DEBUG="files"),
                       capture_output=True, text=True, timeout=60)
    assert (r.returncode, r.stdout) == (0, "pva://TEST:AO = 1.50 V SEVR=NO_ALARM STAT=NO_ALARM\n"), r
    loaded = [line for line in r.stderr.splitlines() if "calling init: " in line and KIND in line]
    assert len(loaded) == 1 and loaded[0].endswith(str(folder / KIND)), loaded


def test_an_installed_kit_loads_its_own_kind_and_never_the_build_trees(both_ioc, tmp_path):
    prefix = tmp_path / "prefix"
    subprocess.run(["cmake", "--install", softioc.build_dir(), "--prefix", str(prefix)], check=True,
                   capture_output=True)
    installed = prefix / "bin" / "pvshow"
    r = subprocess.run([str(installed), "pva://TEST:AO"], env=dict(both_ioc.client_env(), LD_DEBUG="files"),
                       capture_output=True, text=True, timeout=60)
    assert (r.returncode, r.stdout) == (0, "pva://TEST:AO = 1.50 V SEVR=NO_ALARM STAT=NO_ALARM\n"), r
    loaded = [line.split("calling init: ")[1] for line in r.stderr.splitlines()
              if "calling init: " in line and KIND in line]
    assert len(loaded) == 1 and os.path.realpath(loaded[0]).startswith(str(prefix) + "/"), loaded
    # the installation's own copy gone: the build's is not taken instead
    for kind in prefix.rglob(KIND):
        kind.unlink()
    r = run_at(both_ioc, str(installed), "pva://TEST:AO")
    assert r.returncode == 1, r
    assert r.stdout.startswith(f"\nError: zuvodAV::link: pvAccess could not be loaded: {KIND} is in none of "
                               f"{prefix / 'bin'}, {prefix / 'lib'}, "), r
    assert softioc.build_dir() not in r.stdout


def test_pvwatch_follows_the_other_names_when_the_kind_cannot_be_loaded(both_ioc, tmp_path):
    folder = copied_program(tmp_path, b"", name="pvwatch")
    r = run_at(both_ioc, str(folder / "pvwatch"), "-n", "2", "TEST:AO", "pva://TEST:AO", "TEST:LONG")
    assert r.returncode == 1, r
    assert r.stderr == (f"pvwatch: pva://TEST:AO: zuvodAV::link: pvAccess could not be loaded: {folder / KIND}: "
                        "not a shared object (no ELF header)\n")
    assert sorted(line.split()[0] for line in r.stdout.splitlines()) == ["TEST:AO", "TEST:LONG"]
