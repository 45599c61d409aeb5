#!/usr/bin/python3
"""make reliability: the fault, bad-input and load tests, a valgrind run, the
fuzz targets, clang-tidy, cppcheck and the clang-format check, with their
figures written to docs/reliability.md and the README's Reliability section.

    tests/reliability.py --build build --clang-build build-clang [--fuzz-seconds 20]

--build is the ordinary (gcc) build with the tests; --clang-build a clang build
with ZUVODAV_FUZZ=ON, whose compile_commands.json the analysers read.  Exits 1
when anything failed; the report says what.
"""
import argparse
import concurrent.futures
import datetime
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

TESTS = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(TESTS)
sys.path.insert(0, TESTS)
import softioc  # noqa: E402  (the one launcher, with the loopback settings)

FUZZ_TARGETS = {  # target: the IOC it prints channels of, if any
    "format": None,
    "chanpoll": "types",
    "setwait": "types",
}
README_BEGIN = "<!-- reliability:begin (written by make reliability) -->"
README_END = "<!-- reliability:end -->"


STARTED = time.monotonic()


def say(text):
    # with the time so far: each step's share of CI's minutes shows in its log
    print(f"[reliability] {time.monotonic() - STARTED:.0f} s: {text}", flush=True)


def types_ioc():
    db = os.path.join(TESTS, "db")
    return softioc.SoftIoc([os.path.join(db, "types.db")], acf=os.path.join(db, "types.acf"))


# --- the tests labelled "reliability" -------------------------------------------

def ctest_cases(build, jobs):
    """Runs them; gives {ctest test: passed cases} and the failed ctest tests."""
    cmd = [os.path.join(TESTS, "isolated"), "ctest", "--test-dir", build, "-L", "reliability",
           "-j", str(jobs), "--output-on-failure"]
    proc = subprocess.run(cmd, capture_output=True, text=True)
    sys.stdout.write(proc.stdout[-3000:] if proc.returncode else "")
    log = os.path.join(build, "Testing", "Temporary", "LastTest.log")
    with open(log, errors="replace") as f:
        text = f.read()
    passed = {}
    # each test's output block starts with "<n>/<m> Testing: NAME"
    for block in re.split(r"^\d+/\d+ Testing: ", text, flags=re.M)[1:]:
        name = block.split("\n", 1)[0].strip()
        m = re.search(r"^(\d+) passed", block, re.M) or re.search(r"\[  PASSED  \] (\d+) test", block)
        passed[name] = int(m.group(1)) if m else 0
    summary = proc.stdout.split("The following tests FAILED:", 1)
    failed = re.findall(r"^\s*\d+ - (\S+) \(", summary[1], re.M) if len(summary) > 1 else []
    if proc.returncode and not failed:
        failed = ["ctest -L reliability"]
    return passed, failed


# --- valgrind -------------------------------------------------------------------

def valgrind_load(build):
    """The load cases, shortened, under memcheck: (errors, definitely lost bytes)."""
    if not shutil.which("valgrind"):
        return None
    many_db = os.path.join(build, "tests", "many.db")
    program = os.path.join(build, "tests", "pvclient_load_test")
    with softioc.SoftIoc([many_db], ready_timeout=60) as ioc:
        env = ioc.client_env()
        env.update(ZUVODAV_LOAD_PVS="1000", ZUVODAV_LOAD_CYCLES="30")
        proc = subprocess.run(
            ["valgrind", "--error-exitcode=99", "--leak-check=full", "--errors-for-leak-kinds=definite",
             "--show-leak-kinds=definite",
             f"--suppressions={os.path.join(TESTS, 'sanitizers', 'valgrind.supp')}", program],
            env=env, capture_output=True, text=True, timeout=600)
    errors = re.search(r"ERROR SUMMARY: (\d+) errors", proc.stderr)
    lost = re.search(r"definitely lost: ([\d,]+) bytes", proc.stderr)
    result = {"errors": int(errors.group(1)) if errors else -1,
              "lost": int(lost.group(1).replace(",", "")) if lost else 0,
              "tests_ok": proc.returncode == 0}
    if proc.returncode:
        sys.stdout.write(proc.stdout[-2000:] + proc.stderr[-4000:])
    return result


# The programs and the library on channels that give no valid reading: nothing
# of an unread or failed buffer may be read as a value.  (label, command, stdin,
# exit status)
NO_READING_RUNS = [
    ("pvshow on a channel without read access", ["pvshow", "TEST:NOACC"], None, 1),
    ("pvtrace on a channel without read access", ["pvtrace", "TEST:NOACC"], None, 1),
    ("the library on a text that no number converts from",
     ["pvprobe"], "link TEST:STRABC DOUBLE\nget 2\nnumber\ngetpvs 2\nquit\n", 0),
]


def valgrind_no_reading(build):
    """NO_READING_RUNS under memcheck: the runs' errors in total, or None without valgrind."""
    if not shutil.which("valgrind"):
        return None
    errors, ok = 0, True
    with types_ioc() as ioc:
        for label, command, stdin, status in NO_READING_RUNS:
            path = (os.path.join(build, "tests", "zuvodav_pvprobe") if command[0] == "pvprobe"
                    else os.path.join(build, command[0], command[0]))
            proc = subprocess.run(
                ["valgrind", "--error-exitcode=99",
                 f"--suppressions={os.path.join(TESTS, 'sanitizers', 'valgrind.supp')}", path] + command[1:],
                env=ioc.client_env(), input=stdin, capture_output=True, text=True, timeout=300)
            found = re.search(r"ERROR SUMMARY: (\d+) errors", proc.stderr)
            errors += int(found.group(1)) if found else 1
            if proc.returncode != status or not found:
                ok = False
                sys.stdout.write(f"{label}: exit status {proc.returncode}, expected {status}\n"
                                 + proc.stdout[-2000:] + proc.stderr[-4000:])
    return {"errors": errors, "ok": ok}


# --- fuzzing --------------------------------------------------------------------

def fuzz(clang_build, seconds, artifacts):
    """Each target for `seconds`, from its seed corpus: {target: (executions, finding or None)}."""
    results = {}
    os.makedirs(artifacts, exist_ok=True)
    for target, ioc_kind in FUZZ_TARGETS.items():
        program = os.path.join(clang_build, "tests", "fuzz", f"zuvodav_fuzz_{target}")
        seeds = os.path.join(TESTS, "fuzz", "corpus", target)
        with tempfile.TemporaryDirectory() as corpus:
            # new inputs go to the scratch corpus (the first); the seeds stay as they are
            cmd = [program, f"-max_total_time={seconds}", "-print_final_stats=1", "-timeout=10",
                   f"-artifact_prefix={artifacts}/{target}-", corpus, seeds]
            env = dict(os.environ, ASAN_OPTIONS="detect_leaks=0:abort_on_error=0",
                       UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1")
            if ioc_kind:
                with types_ioc() as ioc:
                    env.update(ioc.client_env())
                    proc = subprocess.run(cmd, env=env, capture_output=True, text=True, timeout=seconds + 120)
            else:
                proc = subprocess.run(cmd, env=env, capture_output=True, text=True, timeout=seconds + 120)
        runs = re.search(r"stat::number_of_executed_units: (\d+)", proc.stderr)
        finding = None
        if proc.returncode:
            found = re.findall(r"Test unit written to (\S+)", proc.stderr)
            finding = found[-1] if found else f"exit status {proc.returncode}"
            sys.stdout.write(proc.stderr[-4000:])
        results[target] = (int(runs.group(1)) if runs else 0, finding)
        say(f"fuzz {target}: {results[target][0]} executions" + (f", FINDING {finding}" if finding else ""))
    return results


def corpus_size():
    base = os.path.join(TESTS, "fuzz", "corpus")
    return sum(len(os.listdir(os.path.join(base, t))) for t in FUZZ_TARGETS)


# --- static analysis and layout -------------------------------------------------------

def our_sources(clang_build):
    """The project's translation units, as the clang build compiles them."""
    with open(os.path.join(clang_build, "compile_commands.json")) as f:
        files = sorted({e["file"] for e in json.load(f)})
    return [f for f in files if f.startswith(TOP + os.sep) and not f.startswith(os.path.abspath(clang_build))]


def clang_tidy(clang_build, jobs):
    files = our_sources(clang_build)

    def tidy(path):
        out = subprocess.run(["clang-tidy", "-p", clang_build, "--quiet", path], capture_output=True,
                             text=True).stdout
        return [l for l in out.splitlines() if re.search(r": (warning|error): ", l)]

    with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
        # a header's finding is reported by every file that includes it: once here
        findings = sorted({line for lines in pool.map(tidy, files) for line in lines})
    for line in findings:
        print(line)
    return len(files), findings


def cppcheck(clang_build, jobs):
    proc = subprocess.run(
        ["cppcheck", f"--project={os.path.join(clang_build, 'compile_commands.json')}",
         "--library=googletest", "--library=posix", "--enable=warning,performance,portability",
         "--inline-suppr", f"--suppressions-list={os.path.join(TESTS, 'static', 'cppcheck.supp')}",
         "--suppress=missingIncludeSystem", f"-i{os.path.abspath(clang_build)}",
         "--template={file}:{line}: {severity}: {message} [{id}]", "-q", "-j", str(jobs)],
        capture_output=True, text=True, cwd=TOP)
    findings = [l for l in proc.stderr.splitlines() if re.search(r"^\S+:\d+: \w+: ", l)]
    for line in findings:
        print(line)
    return findings


def clang_format():
    files = subprocess.run(["git", "ls-files", "*.cc", "*.h"], cwd=TOP, capture_output=True, text=True,
                           check=True).stdout.split()
    off = []
    for f in files:
        proc = subprocess.run(["clang-format", "--dry-run", "--Werror", f], cwd=TOP, capture_output=True)
        if proc.returncode:
            off.append(f)
            print(f"clang-format: {f} is not formatted (clang-format -i {f})")
    return len(files), off


# --- the report -----------------------------------------------------------------------

def case_names():
    """The cases of the fault and bad-input tables, by name, as pytest collects them."""
    names = {}
    for table in ("test_faults.py", "test_bad_input.py"):
        proc = subprocess.run([sys.executable, "-m", "pytest", "-q", "--collect-only", "-p", "no:cacheprovider",
                               os.path.join(TESTS, "programs", table)], capture_output=True, text=True)
        names[table] = [line.split("::", 1)[1] for line in proc.stdout.splitlines() if "::" in line]
    return names


def case_table():
    lines = ["## The cases, by name", ""]
    for table, names in case_names().items():
        lines += [f"`tests/programs/{table}` ({len(names)} cases):", "", "| case |", "|---|"]
        lines += [f"| `{name}` |" for name in names] + [""]
    return lines


def write_report(out, readme, figures, failures):
    f = figures
    rows = [
        ("server faults survived (killed or hung at each phase; library and programs)",
         f"{f['faults']} cases"),
        ("bad command lines and standard input (empty, 10,000 characters, non-ASCII, control "
         "characters, blanks, limits, NaN and infinities)", f"{f['bad_input']} cases"),
        ("PVs linked, read with one wait and unlinked; link-unlink cycles of one PV",
         f"{f['load_pvs']:,}; {f['load_cycles']:,} (heap checked; AddressSanitizer's leak check in CI)"),
        ("valgrind memcheck of the load cases (1,000 PVs, 30 cycles): errors, bytes definitely lost",
         f"{f['valgrind'][0]}, {f['valgrind'][1]}" if f["valgrind"] else "not run (no valgrind)"),
        (f"valgrind memcheck of {len(NO_READING_RUNS)} runs on channels without a valid reading "
         "(no read access, a failed conversion): errors",
         f"{f['valgrind_no_reading']}" if f["valgrind_no_reading"] is not None else "not run (no valgrind)"),
        (f"fuzz executions ({len(FUZZ_TARGETS)} targets, {f['fuzz_seconds']} s each), findings",
         f"{f['fuzz_runs']:,}, {f['fuzz_findings']}"),
        ("seed and regression inputs replayed in every build", f"{f['corpus']}"),
        ("clang-tidy (bugprone, cert, concurrency, performance, clang-analyzer): files, findings",
         f"{f['tidy_files']}, {f['tidy_findings']}"),
        ("cppcheck (warning, performance, portability): findings", f"{f['cppcheck_findings']}"),
        ("clang-format: files checked, not formatted", f"{f['format_files']}, {f['format_off']}"),
    ]
    table = ["| what | last run |", "|---|---:|"] + [f"| {a} | {b} |" for a, b in rows]
    stamp = (f"Written by `make reliability` on {datetime.date.today().isoformat()}, "
             f"{len(os.sched_getaffinity(0))} cores; {'everything passed' if not failures else 'FAILED: ' + ', '.join(failures)}.")
    os.makedirs(out, exist_ok=True)
    with open(os.path.join(out, "reliability.md"), "w") as fh:
        fh.write("\n".join(["# Reliability", "", stamp, ""] + table + [
            "", "Per fuzz target (executions):", ""] +
            [f"- `{t}`: {n:,}" + (f" — finding: {x}" if x else "") for t, (n, x) in f["fuzz"].items()] +
            ["", "The tests behind each row: `tests/programs/test_faults.py`, `tests/programs/test_bad_input.py`, "
             "`tests/pvclient/load_test.cc`, `tests/fuzz/`, and the settings in `.clang-tidy`, "
             "`tests/static/cppcheck.supp` and `.clang-format`.", ""] + case_table()))
    if readme:
        with open(readme) as fh:
            text = fh.read()
        if README_BEGIN in text and README_END in text:
            head, rest = text.split(README_BEGIN, 1)
            _, tail = rest.split(README_END, 1)
            text = head + README_BEGIN + "\n" + stamp + "\n\n" + "\n".join(table) + "\n" + README_END + tail
            with open(readme, "w") as fh:
                fh.write(text)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", required=True)
    parser.add_argument("--clang-build", required=True)
    parser.add_argument("--fuzz-seconds", type=int, default=20)
    parser.add_argument("--out", default=os.path.join(TOP, "docs"))
    parser.add_argument("--readme", default=os.path.join(TOP, "README.md"))
    parser.add_argument("--jobs", type=int, default=len(os.sched_getaffinity(0)))
    parser.add_argument("--test-jobs", type=int, help="ctest's cases at once (default: --jobs)")
    args = parser.parse_args(argv)
    build, clang_build = os.path.abspath(args.build), os.path.abspath(args.clang_build)
    failures = []
    figures = {"fuzz_seconds": args.fuzz_seconds, "corpus": corpus_size()}

    say("fault, bad-input and load tests")
    passed, failed = ctest_cases(build, args.test_jobs or args.jobs)
    failures += failed
    for key in ("faults", "bad_input"):  # each file runs in groups
        figures[key] = sum(n for t, n in passed.items() if t.startswith(f"programs.{key}."))
    figures["load_pvs"], figures["load_cycles"] = 10000, 1000

    say("valgrind memcheck")
    vg = valgrind_load(build)
    figures["valgrind"] = (vg["errors"], vg["lost"]) if vg else None
    if vg and (vg["errors"] or not vg["tests_ok"]):
        failures.append("valgrind")
    if not vg:
        failures.append("valgrind (not installed)")
    vn = valgrind_no_reading(build)
    figures["valgrind_no_reading"] = vn["errors"] if vn else None
    if vn and (vn["errors"] or not vn["ok"]):
        failures.append("valgrind (no valid reading)")

    say(f"fuzzing, {args.fuzz_seconds} s per target")
    figures["fuzz"] = fuzz(clang_build, args.fuzz_seconds, os.path.join(clang_build, "fuzz-findings"))
    figures["fuzz_runs"] = sum(n for n, _ in figures["fuzz"].values())
    figures["fuzz_findings"] = sum(1 for _, x in figures["fuzz"].values() if x)
    if figures["fuzz_findings"]:
        failures.append("fuzzing")

    say("clang-tidy")
    figures["tidy_files"], tidy = clang_tidy(clang_build, args.jobs)
    figures["tidy_findings"] = len(tidy)
    say("cppcheck")
    figures["cppcheck_findings"] = len(cppcheck(clang_build, args.jobs))
    say("clang-format")
    figures["format_files"], off = clang_format()
    figures["format_off"] = len(off)
    for name, key in (("clang-tidy", "tidy_findings"), ("cppcheck", "cppcheck_findings"),
                      ("clang-format", "format_off")):
        if figures[key]:
            failures.append(name)

    write_report(args.out, args.readme, figures, failures)
    say(f"wrote {os.path.join(args.out, 'reliability.md')}" + (f"; FAILED: {', '.join(failures)}" if failures else ""))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
