"""A build remembers the EPICS base it was made for: a site names its base
once (make EPICS_BASE=...), and a later make that names none (make install)
uses that one, never the cached one; naming another says so and rebuilds.

Copies of the build's own base, as trees of links at other paths, stand in
for a site's bases; the kit is built without its tests, in a build folder of
the test's own."""
import os
import subprocess

import softioc

TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
# The library and the programs, not the tests: what an installation holds.
CMAKE_ARGS = "CMAKE_ARGS=-DZUVODAV_BUILD_TESTS=OFF"


def the_base():
    with open(os.path.join(softioc.build_dir(), ".epics-base")) as f:
        return f.read().strip()


def a_site_base(tmp_path, name):
    """The build's base at another path (its built parts, linked file by file)."""
    site = tmp_path / name
    site.mkdir()
    for part in ("bin", "lib", "include", "configure", "dbd", "db", "templates", "startup", "html"):
        source = os.path.join(the_base(), part)
        if os.path.isdir(source):
            subprocess.run(["cp", "-rs", source, str(site / part)], check=True)
    return str(site)


def make(*args, base=None):
    """make in the kit's folder, as from a shell of its own: no outer make's
    flags, and EPICS_BASE only where this call names one."""
    env = {k: v for k, v in os.environ.items() if k not in ("MAKEFLAGS", "MFLAGS", "MAKELEVEL", "EPICS_BASE")}
    # one job: ctest counts this case as one busy core
    command = ["make", "-C", TOP, "JOBS=1"] + list(args) + ([f"EPICS_BASE={base}"] if base else [])
    r = subprocess.run(command, env=env, capture_output=True, text=True, timeout=900)
    assert r.returncode == 0, r.stdout[-3000:] + r.stderr[-3000:]
    return r


def runpath(library):
    out = subprocess.run(["objdump", "-p", library], capture_output=True, text=True, check=True).stdout
    return " ".join(line.split()[1] for line in out.splitlines() if line.split()[:1] in (["RUNPATH"], ["RPATH"]))


def test_a_later_make_uses_the_base_the_build_was_made_for(tmp_path):
    site = a_site_base(tmp_path, "site-base")
    build = str(tmp_path / "build")
    prefix = str(tmp_path / "prefix")
    make("build", f"BUILD={build}", CMAKE_ARGS, base=site)

    # the README's second line names no base: the site's is installed
    r = make("install", f"BUILD={build}", f"PREFIX={prefix}", CMAKE_ARGS)
    assert f"[setup] EPICS base: {site}, the one this build was made for" in r.stderr
    lib = next(os.path.join(prefix, d) for d in os.listdir(prefix) if d.startswith("lib") and
               os.path.exists(os.path.join(prefix, d, "libzuvodAV.so")))
    assert os.path.join(site, "lib") in runpath(os.path.join(lib, "libzuvodAV.so"))
    assert the_base() not in runpath(os.path.join(lib, "libzuvodAV.so"))
    assert os.path.join(site, "lib") in runpath(os.path.join(prefix, "bin", "pvshow"))
    pc = subprocess.run(["pkg-config", "--variable=epics_base", "zuvodAV"], capture_output=True, text=True,
                        env=dict(os.environ, PKG_CONFIG_PATH=os.path.join(lib, "pkgconfig")), check=True)
    assert pc.stdout.strip() == site

    # another base named: said, and the build made anew for it
    other = a_site_base(tmp_path, "other-base")
    r = make("configure", f"BUILD={build}", CMAKE_ARGS, base=other)
    assert f"[setup] this build was made for {site}; rebuilding it for {other}" in r.stderr
    with open(os.path.join(build, "CMakeCache.txt")) as f:
        cached = [line.strip() for line in f if line.startswith("EPICS_BASE:")]
    assert len(cached) == 1 and cached[0].endswith("=" + other), cached
