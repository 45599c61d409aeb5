"""The README's C++ examples: each is compiled against the built library, and
a whole program among them is run against the simulated gap (through demo/run,
as the README says), its commented output lines checked.  An example that no
longer compiles, or no longer prints what it says, fails here."""
import os
import re
import subprocess

import pytest

import softioc
from conftest import TOP

README = os.path.join(TOP, "README.md")
# The output a line of an example promises, in its comment.
PROMISE = re.compile(r"//\s*((?:DEMO1-ID-GAP:|putting |\d+ faults;).*)$")


def examples():
    with open(README) as f:
        text = f.read()
    return re.findall(r"```cpp\n(.*?)```", text, re.S)


def sanitizers():
    """The sanitizers the build under test was made with, as compiler flags."""
    found = softioc.kit_sanitizers()
    return [f"-fsanitize={found}"] if found else []


def compile_flags():
    """The build's library and the EPICS base it was built against."""
    bin_dir = os.path.normpath(softioc.epics_bin_dir())
    arch = os.path.basename(bin_dir)
    base = os.path.dirname(os.path.dirname(bin_dir))
    compiler = "gcc"
    protocols = ["-lpvAccess", "-lpvData"] if softioc.kit_speaks_pva() else []
    return ([f"-I{os.path.join(TOP, 'pvclient')}", f"-I{base}/include", f"-I{base}/include/os/Linux",
             f"-I{base}/include/compiler/{compiler}"],
            [os.path.join(softioc.build_dir(), "pvclient", "libzuvodAV.a"), f"-L{base}/lib/{arch}",
             f"-Wl,-rpath,{base}/lib/{arch}"] + protocols + ["-lca", "-lCom"])


def test_the_readme_has_examples():
    assert examples()


@pytest.mark.parametrize("index", range(len(examples())))
def test_example_compiles_and_runs(tmp_path, index):
    code = examples()[index]
    source = tmp_path / "example.cc"
    source.write_text(code)
    includes, libs = compile_flags()
    program = tmp_path / "example"
    whole = "int main(" in code
    command = ["g++", "-std=c++11", "-Wall", "-Wextra", "-Werror"] + sanitizers() + includes
    command += [str(source), "-o", str(program)] + libs if whole else ["-fsyntax-only", str(source)]
    proc = subprocess.run(command, capture_output=True, text=True)
    assert proc.returncode == 0, proc.stderr
    if not whole:
        return
    run = subprocess.run([os.path.join(TOP, "demo", "run"), f"./{program.name}"], cwd=tmp_path,
                         capture_output=True, text=True, timeout=60)
    assert run.returncode == 0, run.stdout + run.stderr
    lines = run.stdout.splitlines()
    promised = [m.group(1).strip() for m in map(PROMISE.search, code.splitlines()) if m]
    assert promised
    for text in promised:
        assert text in lines, f"{text!r} not among {lines}"
