#!/usr/bin/python3
"""The kit's benchmarks, in one run on one loopback IOC, written up as a
Markdown table and a PNG plot.

    bench/run.py --out docs          # make bench
    bench/run.py --smoke --out DIR   # tiny sizes, one round: that it all still runs

Every figure is a median over rounds; each comparison is measured side by side
in the same run.  Readers that need a tool this machine lacks (pyepics,
heaptrack, matplotlib) are left out of a smoke run and named in the report.
Whole processes are timed here, in turns, each round in the other order.
"""
import argparse
import collections
import datetime
import json
import os
import platform
import re
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

BENCH = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(BENCH)
sys.path.insert(0, os.path.join(TOP, "tests"))
import softioc  # noqa: E402  (the one launcher, with the loopback settings)
sys.path.insert(0, os.path.join(TOP, "tests", "db"))
import many  # noqa: E402  (the generated database of BENCH:NNNNN records)

GAP_DB = os.path.join(TOP, "demo", "gap.db")
COUNTER_DB = os.path.join(TOP, "tests", "db", "counter.db")
RECORDS = 10000
# Rounds of the list reads of floor and getPVs, taking turns, in a full run.
LIST_ROUNDS = 100
# The PVs that the test network's IOCs serve between them, in a smoke run and a full one.
NETWORK_PVS = {True: 400, False: 10000}
# Seconds of following a counter, and the sessions they are split into, in a smoke run and a full one.
FOLLOW = {True: (2, 2), False: (30, 6)}
# The counter's rates that pvwatch and camonitor follow: {label: the counter's step delay (s)}.
FOLLOW_RATES = {"about 1 kHz": 0.006, "as fast as the IOC counts": 0.001}


def bench_program():
    path = os.path.join(softioc.build_dir(), "bench", "zuvodav_bench")
    if not os.path.exists(path):
        sys.exit(f"bench/run.py: {path} is not built (run make)")
    return path


def run_json(ioc, args, timeout=900, wrap=lambda command: command, program=None):
    """The bench program's JSON lines; `wrap` runs it elsewhere (in a test network's client namespace)."""
    out = subprocess.run(wrap([program or bench_program()] + args), env=ioc.client_env(), capture_output=True,
                         text=True, timeout=timeout, check=True).stdout
    return [json.loads(line) for line in out.splitlines() if line.startswith("{")]


def median(values):
    return statistics.median(values)


# --- the readers a user would otherwise pick ------------------------------------------

PYEPICS_SCRIPT = r"""
import json, sys, time
import epics
names = [f"BENCH:{i:05d}" for i in range(int(sys.argv[1]))]
rounds = int(sys.argv[2])
values = epics.caget_many(names, timeout=30)     # connects; later calls reuse the channels
assert None not in values, "pyepics: not all channels answered"
seconds = []
for _ in range(rounds):
    t = time.perf_counter()
    epics.caget_many(names, timeout=30)
    seconds.append(time.perf_counter() - t)
print(json.dumps(seconds))
"""


def epics_base():
    """The base the kit was built against, and its architecture: (<base>, <arch>) of <base>/bin/<arch>."""
    bin_dir = os.path.normpath(softioc.epics_bin_dir())
    return os.path.dirname(os.path.dirname(bin_dir)), os.path.basename(bin_dir)


def epics_version():
    """That base's version, from its configure/CONFIG_BASE_VERSION."""
    try:
        with open(os.path.join(epics_base()[0], "configure", "CONFIG_BASE_VERSION")) as f:
            parts = dict(re.findall(r"^EPICS_(VERSION|REVISION|MODIFICATION|PATCH_LEVEL)\s*=\s*(\d+)",
                                    f.read(), re.M))
        return ".".join(parts[k] for k in ("VERSION", "REVISION", "MODIFICATION", "PATCH_LEVEL"))
    except (OSError, KeyError):
        return "of unknown version"


def libca_path():
    """libca of that base: <base>/lib/<arch>/libca.so."""
    base, arch = epics_base()
    return os.path.join(base, "lib", arch, "libca.so")


def pyepics_list_reads(ioc, sizes, rounds, wrap=lambda command: command):
    try:
        # -I: not an epics/ folder where the run started (this kit has one) but the package
        subprocess.run(["/usr/bin/python3", "-I", "-c", "import epics; epics.caget_many"], check=True,
                       capture_output=True)
    except subprocess.CalledProcessError:
        return None
    env = ioc.client_env()
    env["PYEPICS_LIBCA"] = libca_path()  # the same libca as everything else here
    results = {}
    for n in sizes:
        out = subprocess.run(wrap(["/usr/bin/python3", "-I", "-c", PYEPICS_SCRIPT, str(n), str(rounds)]), env=env,
                             capture_output=True, text=True, timeout=1800, check=True).stdout
        results[n] = median(json.loads(out.splitlines()[-1]))
    return results


def caget_cold_starts(ioc, sizes, rounds):
    caget = os.path.join(ioc.bin_dir, "caget")
    results = {}
    for n in sizes:
        names = [f"BENCH:{i:05d}" for i in range(n)]
        seconds = []
        for _ in range(rounds):
            t = time.perf_counter()
            subprocess.run([caget, "-w", "10"] + names, env=ioc.client_env(), check=True,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            seconds.append(time.perf_counter() - t)
        results[n] = median(seconds)
    return results


def one_pv_processes(ioc, runs):
    """pvshow NAME against caget NAME, whole processes in turns."""
    res = processes_in_turns(ioc, runs, {"pvshow": [softioc.kit_program("pvshow"), "BENCH:00000"],
                                         "caget": [os.path.join(ioc.bin_dir, "caget"), "BENCH:00000"]})
    return {"pvshow": median(res["pvshow"]["seconds"]), "caget": median(res["caget"]["seconds"]),
            "pvshow_cpu": median(res["pvshow"]["cpu"]), "caget_cpu": median(res["caget"]["cpu"]),
            "rounds": {name: r["seconds"] for name, r in res.items()}}


def first_reads(ioc, runs):
    """Fresh processes reading one PV, library and floor alternating: when the
    channel connected and when the value was in hand, from the start of main."""
    rows = {"library": [], "floor": []}
    for _ in range(runs):
        for reader in ("lib", "raw"):
            for row in run_json(ioc, ["first", reader, "BENCH:00000"], timeout=60):
                rows[row["reader"]].append(row)
    return {reader: {key: median([r[key] for r in rs]) for key in ("connected", "read")}
            for reader, rs in rows.items()}


def heaptrack_difference(ioc, n):
    """What the library asks of malloc beyond the floor, from heaptrack's own
    comparison of the two runs: (bytes per PV at the peak, allocations per PV)."""
    if not (shutil.which("heaptrack") and shutil.which("heaptrack_print")):
        return None
    with tempfile.TemporaryDirectory() as tmp:
        files = {}
        for reader in ("lib", "raw"):
            base = os.path.join(tmp, reader)
            subprocess.run(["heaptrack", "-o", base, bench_program(), "memory", reader, str(n)],
                           env=ioc.client_env(), check=True, capture_output=True, timeout=600)
            files[reader] = [os.path.join(tmp, f) for f in os.listdir(tmp) if f.startswith(reader + ".")][0]
        out = subprocess.run(["heaptrack_print", "-f", files["lib"], "-d", files["raw"], "--print-peaks", "0",
                              "--print-allocators", "0", "--print-temporary", "0", "--print-leaks", "0"],
                             capture_output=True, text=True, check=True, timeout=600).stdout
    peak = re.search(r"peak heap memory consumption: ([-\d.]+)([KMG]?)B?", out)
    calls = re.search(r"calls to allocation functions: (-?\d+)", out)
    scale = {"": 1, "K": 1e3, "M": 1e6, "G": 1e9}[peak.group(2)]
    return float(peak.group(1)) * scale / n, int(calls.group(1)) / n


def list_profile(ioc, n, rounds):
    """Where the CPU time of floor and getPVs goes at N PVs (perf, cpu-clock
    samples of the whole process): {share name: percent}, or None without perf."""
    if not shutil.which("perf"):
        return None
    with tempfile.TemporaryDirectory() as tmp:
        data = os.path.join(tmp, "perf.data")
        rec = subprocess.run(["perf", "record", "-q", "-e", "cpu-clock", "-F", "10000", "-o", data,
                              bench_program(), "pair", str(n), str(rounds)],
                             env=ioc.client_env(), capture_output=True, text=True, timeout=600)
        if rec.returncode:
            return None  # no perf events allowed here

        def report(sort):
            out = subprocess.run(["perf", "report", "-i", data, "--no-children", "--stdio", "--sort", sort],
                                 capture_output=True, text=True, timeout=300).stdout
            return [(float(m.group(1)), m.group(2).strip())
                    for m in re.finditer(r"^\s+([\d.]+)%\s+(.+?)\s*$", out, re.M)]

        shares = {"kernel": 0.0, "libca": 0.0, "libCom": 0.0, "libc": 0.0, "the library": 0.0}
        for pct, dso in report("dso"):
            key = ("kernel" if "kernel" in dso else "libca" if dso.startswith("libca") else
                   "libCom" if dso.startswith("libCom") else "libc" if dso.startswith("libc.") else None)
            if key:
                shares[key] += pct
        for pct, sym in report("sym"):
            if "zuvodAV::" in sym:
                shares["the library"] += pct
    return shares


def memory_per_pv(ioc, n):
    mem = {"n": n}
    for reader in ("lib", "raw"):
        for row in run_json(ioc, ["memory", reader, str(n)]):
            mem[row["reader"]] = {"resident": row["bytes_per_pv"], "heap": row["heap_per_pv"]}
            mem["buffers"] = row["pv_bytes"]
            mem["object"] = row["object_bytes"]
    mem["heaptrack"] = heaptrack_difference(ioc, n)
    return mem


# --- DONE to wake-up: setwait (polling) against setwaitmt (event) ---------------------

def ioc_stamp(ioc, name):
    """The record's own time stamp, as seconds since the epoch."""
    out = subprocess.run([os.path.join(ioc.bin_dir, "caget"), "-a", name], env=ioc.client_env(),
                         capture_output=True, text=True, check=True).stdout
    m = re.search(r"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)\.(\d+)", out)
    stamp = datetime.datetime.strptime(m.group(1), "%Y-%m-%d %H:%M:%S")
    return time.mktime(stamp.timetuple()) + float("0." + m.group(2))


def cpu_of(pid):
    """CPU seconds of all the process's threads (nanosecond resolution)."""
    total = 0
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/schedstat") as f:
                total += int(f.read().split()[0])
        except FileNotFoundError:
            pass
    return total / 1e9


def done_wakeups(name, moves, long_move):
    """Wake-up delays after DONE for `moves` short moves, and the CPU used
    while waiting for one move of `long_move` mm at 5 mm/s."""
    delays = []
    with softioc.SoftIoc([GAP_DB]) as ioc:
        proc = subprocess.Popen([softioc.kit_program(name), "DEMO1-ID-GAP"], env=ioc.client_env(),
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                text=True, bufsize=1)
        try:
            # 1 mm moves to and fro, then the long one
            targets = [51.0 if i % 2 == 0 else 50.0 for i in range(moves)] + [50.0 + long_move]
            cpu = None
            for k, target in enumerate(targets):
                proc.stdin.write(f"{target}\n")
                proc.stdin.flush()
                seen = 0
                start_cpu = None
                for line in proc.stdout:
                    if line.startswith("DEMO1-ID-GAP:DONE = "):
                        seen += 1
                        if seen == 1:
                            start_cpu = cpu_of(proc.pid)
                        else:
                            arrived = time.time()
                            end_cpu = cpu_of(proc.pid)
                            break
                if k < moves:
                    delays.append(arrived - ioc_stamp(ioc, "DEMO1-ID-GAP:DONE"))
                else:
                    cpu = end_cpu - start_cpu
        finally:
            proc.kill()
            proc.wait()
    return median(delays), cpu


def network_reads(ioc_counts, total, rounds):
    """List reads and cold starts of `total` PVs spread over N IOCs of a test
    network, found by broadcast: {N: {"list": {reader: s}, "cold": {reader: s},
    "pyepics": s or None}}, or the reason there is no test network here."""
    why = softioc.TestNetwork.available()
    if why:
        return why
    results = {}
    for n in ioc_counts:
        per_ioc = total // n
        with tempfile.TemporaryDirectory() as tmp, softioc.TestNetwork(n) as net:
            for k in range(n):
                db = os.path.join(tmp, f"ioc{k}.db")
                many.write(db, per_ioc, "BENCH", k * per_ioc)  # the BENCH names, split across the IOCs
                net.ioc(k, [db], ready_timeout=60).start()
            client = net.iocs[0]  # its client_env() is the network's
            names = per_ioc * n
            row = {"list": {}, "cold": {}, "list_rounds": {}}
            for r in run_json(client, ["pair", str(names), str(rounds)], wrap=net.client_command):
                row["list"][r["reader"]] = median(r["seconds"])
                row["list_rounds"][r["reader"]] = r["seconds"]
            for r in run_json(client, ["cold", str(names), str(max(3, rounds // 2))], wrap=net.client_command):
                row["cold"][r["reader"]] = median(r["seconds"])
            py = pyepics_list_reads(client, [names], max(3, rounds // 5), wrap=net.client_command)
            row["pyepics"] = py[names] if py else None
            results[n] = row
    return results


def thread_reads(n, rounds):
    """One thread against THREADS threads at once, each reading `n` PVs of its
    own with getPVs in a loop, its PVs on an IOC of its own of a test network
    (a tool that reads several IOCs at once; one IOC's server would measure
    itself): {reader: [list reads per second, a round each]}, or the reason
    there is no test network here."""
    why = softioc.TestNetwork.available()
    if why:
        return why
    with tempfile.TemporaryDirectory() as tmp, softioc.TestNetwork(THREADS) as net:
        for k in range(THREADS):
            db = os.path.join(tmp, f"ioc{k}.db")
            many.write(db, n, "BENCH", k * n)  # thread k's PVs, BENCH:k*n ...
            net.ioc(k, [db], ready_timeout=60).start()
        client = net.iocs[0]
        return {r["reader"]: r["seconds"] for r in run_json(
            client, ["threads", str(THREADS), str(n), str(rounds)], wrap=net.client_command)}


def put_wait_processes(ioc, runs):
    """One write with completion as a whole process: the library against caput -c, in turns."""
    res = processes_in_turns(ioc, runs, {
        "putWait": [bench_program(), "putwait", "BENCH:00000", "7"],
        "caput": [os.path.join(ioc.bin_dir, "caput"), "-c", "-w", "10", "BENCH:00000", "7"]})
    return {"putWait": median(res["putWait"]["seconds"]), "caput": median(res["caput"]["seconds"]),
            "rounds": {name: r["seconds"] for name, r in res.items()}}


def processes_in_turns(ioc, runs, commands, warmup=3):
    """Whole processes, run in turns (each round in the other order) after a
    few unmeasured ones, each timed from start to exit, with the CPU it took:
    {name: {"seconds": [...], "cpu": [...]}}, round i of each side by side."""
    names = list(commands)
    for _ in range(warmup):
        for name in names:
            subprocess.run(commands[name], env=ioc.client_env(), check=True, capture_output=True, timeout=60)
    results = {name: {"seconds": [], "cpu": []} for name in names}
    for r in range(runs):
        for name in (names if r % 2 == 0 else list(reversed(names))):
            before = resource.getrusage(resource.RUSAGE_CHILDREN)
            start = time.perf_counter()
            subprocess.run(commands[name], env=ioc.client_env(), check=True, capture_output=True, timeout=60)
            results[name]["seconds"].append(time.perf_counter() - start)
            after = resource.getrusage(resource.RUSAGE_CHILDREN)
            results[name]["cpu"].append(after.ru_utime + after.ru_stime - before.ru_utime - before.ru_stime)
    return results


PVA_RECORDS = 1000


def pva_figures(smoke):
    """The same PV object over pvAccess, against pvAccess' own clients, on one
    softIocPVA: one PV as whole processes (pvshow against pvget), the list read
    against a raw pvac floor, and pvwatch against pvmonitor; None where the kit
    or the base lacks pvAccess."""
    if not softioc.kit_speaks_pva():
        return None
    n = 10 if smoke else PVA_RECORDS
    figures = {"n": n}
    with tempfile.TemporaryDirectory() as tmp:
        db = os.path.join(tmp, "bench.db")
        many.write(db, n)
        with softioc.SoftIoc([db], ready_timeout=60, pva=True) as ioc:
            program = os.path.join(softioc.build_dir(), "bench", "zuvodav_bench_pva")
            rows = run_json(ioc, ["list", str(n), "1" if smoke else "15"], program=program)
            figures["list"] = {row["reader"]: median(row["seconds"]) for row in rows}
            figures["list_rounds"] = {row["reader"]: row["seconds"] for row in rows}
            res = processes_in_turns(ioc, 3 if smoke else 31, {
                "pvshow": [softioc.kit_program("pvshow"), "pva://BENCH:00000"],
                "pvget": [os.path.join(ioc.bin_dir, "pvget"), "BENCH:00000"]})
            figures["one_pv"] = {name: median(r["seconds"]) for name, r in res.items()}
            figures["one_pv"]["rounds"] = {name: r["seconds"] for name, r in res.items()}
    readers = {"pvwatch": [softioc.kit_program("pvwatch"), "pva://COUNT:N"],
               "pvmonitor": [os.path.join(softioc.epics_bin_dir(), "pvmonitor"), "COUNT:N"]}
    seconds, sessions = FOLLOW[smoke]
    figures["follow"] = follow_updates(FOLLOW_RATES["about 1 kHz"], seconds, readers, pva=True, sessions=sessions)
    return figures


def follow_updates(delay, seconds, readers=None, pva=False, sessions=2):
    """pvwatch and camonitor following one counter side by side for `seconds`:
    {reader: (updates received per second, CPU seconds per update, updates
    received of the counter's steps that every reader followed)}.  The
    counter steps every `delay` seconds of the IOC's timer (0.006 runs 1 ms;
    0.001 runs as fast as the IOC can).  At full rate the reader that
    subscribed first loses more of the updates that the server drops, so the
    time is split into sessions that start the readers in turn; a wake-up's
    cost moves by a tenth from one session to the next with where the
    scheduler puts the threads, so a full run takes several."""
    if readers is None:
        readers = {"pvwatch": [softioc.kit_program("pvwatch"), "COUNT:N"], "camonitor": ["camonitor", "COUNT:N"]}
    counts, cpu, received = dict.fromkeys(readers, 0), dict.fromkeys(readers, 0.0), dict.fromkeys(readers, 0)
    for session in range(sessions):
        order = list(readers) if session % 2 == 0 else list(reversed(list(readers)))
        results = follow_session(delay, seconds / sessions, {name: readers[name] for name in order}, pva)
        # The lines counted in the window are read one file after the other,
        # a step or so apart; the counts themselves come from the steps that
        # all the readers followed from first to last.
        followed = [values for _, _, values in results.values()]
        first = max(min(values) for values in followed) if all(followed) else 0
        last = min(max(values) for values in followed) if all(followed) else -1
        for name, (n, c, values) in results.items():
            counts[name] += n
            cpu[name] += c
            received[name] += sum(1 for v in values if first <= v <= last)
    return {name: (counts[name] / seconds, cpu[name] / max(1, counts[name]), received[name]) for name in readers}


def follow_session(delay, seconds, readers, pva=False):
    """{reader: (updates received, CPU seconds, the counter's values it
    printed)} over `seconds` of one IOC run, the readers started in the
    order given."""
    with softioc.SoftIoc([COUNTER_DB], pva=pva) as ioc:
        subprocess.run(["caput", "-t", "COUNT:A.ODLY", str(delay)], env=ioc.client_env(), check=True,
                       capture_output=True)
        subprocess.run(["caput", "-t", "COUNT:B.ODLY", str(delay)], env=ioc.client_env(), check=True,
                       capture_output=True)
        procs, results = {}, {}
        with tempfile.TemporaryDirectory() as tmp:
            outputs = {}
            for name, command in readers.items():
                outputs[name] = open(os.path.join(tmp, name), "w+")
                procs[name] = subprocess.Popen(command, env=ioc.client_env(), stdout=outputs[name],
                                               stderr=subprocess.DEVNULL)
            time.sleep(1.5)  # connected, following
            start = {name: (cpu_of(p.pid), lines_of(outputs[name])) for name, p in procs.items()}
            time.sleep(seconds)
            for name, p in procs.items():
                results[name] = (lines_of(outputs[name]) - start[name][1], cpu_of(p.pid) - start[name][0])
            for p in procs.values():
                # SIGTERM: a SIGINT is ignored by programs started in the background
                p.terminate()
                p.wait(timeout=10)
            for name, f in outputs.items():
                results[name] += (counter_values(f),)
                f.close()
    return results


# A line of an update: the time stamp, then the counter's value.
UPDATE_LINE = re.compile(r"\d{4}-\d\d-\d\d[ T]\d\d:\d\d:\d\d(?:\.\d+)?\s+(-?\d+)(?:\.0+)?\s*$")


def counter_values(f):
    """The counter's values that a reader printed, as a set."""
    f.flush()
    with open(f.name, errors="replace") as g:
        return {int(m.group(1)) for m in map(UPDATE_LINE.search, g) if m}


def lines_of(f):
    f.flush()
    with open(f.name, "rb") as g:
        return g.read().count(b"\n")


# --- goals ---------------------------------------------------------------------------
#
# One row per goal: what it promises, how the run's data measures it (None
# where this run could not), the bound (a number, or one the run's data gives),
# whether that bound is a floor rather than a ceiling, and how figures are shown.
# The hand-kept notes on the figures are in docs/bench-notes.md.

# A goal: its text, its figure (a median), its bound, and optionally the
# per-round ratios behind the figure, whose spread says whether the bound can
# be told from the noise at all.
Goal = collections.namedtuple("Goal", "text measure bound at_least shown rounds", defaults=(None,))


def _paired(data, path_a, path_b):
    """Per-round ratios of two readers measured in turns (round i of each)."""
    a, b = _get(data, *path_a), _get(data, *path_b)
    if not a or not b or len(a) != len(b):
        return None
    return [x / y for x, y in zip(a, b) if y]


def _spread(ratios):
    """The middle half of the rounds' ratios (25th to 75th percentile)."""
    if not ratios or len(ratios) < 4:
        return None
    q = statistics.quantiles(ratios, n=4)
    return q[0], q[2]


def _ratio(a, b):
    return a / b if a is not None and b else None


def _get(data, *keys):
    """data[k1][k2]..., or None where the run has no such figure."""
    for key in keys:
        if isinstance(data, dict):
            data = data.get(key)
        elif isinstance(data, (list, tuple)) and isinstance(key, int) and key < len(data):
            data = data[key]
        else:
            return None
        if data is None:
            return None
    return data


def _fastest(data, n, reader):
    rounds = _get(data, "cold_rounds", n, reader)
    return min(rounds) if rounds else None


def _times(value):
    return f"{value:.2f}"


def _bytes_over(value):
    return f"{value:.0f} B over the floor"


def _milliseconds(value):
    return f"{ms(value)} ms"


def _list_ratio(n):
    return lambda d: _ratio(_get(d, "list", n, "getPVs"), _get(d, "list", n, "floor"))


def _network_list_ratio(iocs, floor="floor"):
    return lambda d: _ratio(_get(d, "network", iocs, "list", "getPVs"), _get(d, "network", iocs, "list", floor))


def _network_list_rounds(iocs, floor="floor"):
    return lambda d: _paired(d, ("network", iocs, "list_rounds", "getPVs"), ("network", iocs, "list_rounds", floor))


def _network_cold_ratio(iocs):
    return lambda d: _ratio(_get(d, "network", iocs, "cold", "library"),
                            _get(d, "network", iocs, "cold", "floor+control"))


def _follow(label, i):
    return lambda d: _ratio(_get(d, "follow", label, "pvwatch", i), _get(d, "follow", label, "camonitor", i))


# Updates received: of the counter's steps that both readers followed.
RECEIVED = 2

# Threads that each read PVs of their own at once.
THREADS = 8


def _thread_rates(d):
    return _get(d, "threads", f"{THREADS} threads"), _get(d, "threads", "1 thread")


GOALS = [
    Goal("list read, N = 1,000: getPVs / floor", _list_ratio(1000), 1.10, False, _times,
         lambda d: _paired(d, ("list_rounds_raw", 1000, "getPVs"), ("list_rounds_raw", 1000, "floor"))),
    Goal("list read, N = 10,000: getPVs / floor", _list_ratio(10000), 1.05, False, _times,
         lambda d: _paired(d, ("list_rounds_raw", 10000, "getPVs"), ("list_rounds_raw", 10000, "floor"))),
    Goal("list read, N = 1,000: pyepics / getPVs", lambda d: _ratio(_get(d, "pyepics", 1000),
                                                                    _get(d, "list", 1000, "getPVs")),
         10, True, lambda v: f"{v:.1f}"),
    Goal("list read, N = 10,000: pyepics / getPVs", lambda d: _ratio(_get(d, "pyepics", 10000),
                                                                     _get(d, "list", 10000, "getPVs")),
         10, True, lambda v: f"{v:.1f}"),
    Goal("list read, 1 IOC of a test network: getPVs / floor", _network_list_ratio(1), 1.10, False, _times,
         _network_list_rounds(1)),
] + [
    # the cheapest read with a callback per reply: what any reader that tells
    # each PV of its own reply pays at least (the plain floor's column stays in
    # the table below)
    Goal(f"list read, {n} IOCs of a test network: getPVs / floor with a callback per reply",
         _network_list_ratio(n, "floor+callback"), 1.05, False, _times, _network_list_rounds(n, "floor+callback"))
    for n in (4, 16)
] + [
    Goal(f"cold start, N = {n:,}, fastest rounds: library / floor with control reads",
         lambda d, n=n: _ratio(_fastest(d, n, "library"), _fastest(d, n, "floor+control")), 1.05, False, _times,
         lambda d, n=n: _paired(d, ("cold_rounds", n, "library"), ("cold_rounds", n, "floor+control")))
    for n in (1, 100, 1000)
] + [
    Goal(f"cold start, N = {n:,}, medians: library / floor",
         lambda d, n=n: _ratio(_get(d, "cold", n, "library"), _get(d, "cold", n, "floor")), 1.25, False, _times,
         lambda d, n=n: _paired(d, ("cold_rounds", n, "library"), ("cold_rounds", n, "floor")))
    for n in (1000, 10000)
] + [
    Goal(f"cold start, {n} IOCs of a test network: library / floor with control reads", _network_cold_ratio(n),
         1.05, False, _times)
    for n in (4, 16)
] + [
    Goal("one PV, whole process: pvshow / caget", lambda d: _ratio(_get(d, "one_pv", "pvshow"),
                                                                  _get(d, "one_pv", "caget")), 1.02, False, _times,
         lambda d: _paired(d, ("one_pv", "rounds", "pvshow"), ("one_pv", "rounds", "caget"))),
    Goal("heap per linked and read PV (at the largest N), over a floor that keeps each value and its control "
         "information (mallinfo2)",
         lambda d: _get(d, "memory", "library", "heap") - _get(d, "memory", "floor", "heap")
         if _get(d, "memory", "floor", "heap") is not None else None, 150, False, _bytes_over),
    Goal("the same, heap asked of malloc (heaptrack)", lambda d: _get(d, "memory", "heaptrack", 0), 150, False,
         _bytes_over),
    Goal("the same, resident (at most the PV's object and its block of buffers)",
         lambda d: _get(d, "memory", "library", "resident") - _get(d, "memory", "floor", "resident"),
         lambda d: _get(d, "memory", "buffers"), False, _bytes_over),
    Goal("setwaitmt wakes within 1 ms of DONE (median)", lambda d: _get(d, "wakeup", "setwaitmt", 0), 0.001, False,
         _milliseconds),
    Goal("one write with completion, whole process: putWait / caput -c",
         lambda d: _ratio(_get(d, "put_wait", "putWait"), _get(d, "put_wait", "caput")), 1.00, False, _times,
         lambda d: _paired(d, ("put_wait", "rounds", "putWait"), ("put_wait", "rounds", "caput"))),
] + [
    Goal(f"pvwatch / camonitor, updates per second ({label})", _follow(label, RECEIVED), 0.99, True, _times)
    for label in FOLLOW_RATES
] + [
    Goal(f"pvwatch / camonitor, CPU per update ({label})", _follow(label, 1), 1.00, False, _times)
    for label in FOLLOW_RATES
]


def _pva(*keys):
    return lambda d: _get(d, "pva", *keys)


GOALS += [
    Goal(f"{THREADS} threads, each a getPVs of 1,000 PVs of its own in a loop: list reads per second "
         "against one thread's", lambda d: _ratio(*[median(r) if r else None for r in _thread_rates(d)]), 6.0, True,
         _times, lambda d: _paired(d, ("threads", f"{THREADS} threads"), ("threads", "1 thread"))),
]

GOALS += [
    Goal("one PV over pvAccess, whole process: pvshow pva:// / pvget",
         lambda d: _ratio(_pva("one_pv", "pvshow")(d), _pva("one_pv", "pvget")(d)), 1.05, False, _times,
         lambda d: _paired(d, ("pva", "one_pv", "rounds", "pvshow"), ("pva", "one_pv", "rounds", "pvget"))),
    Goal(f"list read over pvAccess, N = {PVA_RECORDS:,}: getPVs / pvac floor",
         lambda d: _ratio(_pva("list", "getPVs")(d), _pva("list", "floor")(d)), 1.10, False, _times,
         lambda d: _paired(d, ("pva", "list_rounds", "getPVs"), ("pva", "list_rounds", "floor"))),
    Goal("pvwatch pva:// / pvmonitor, updates per second (about 1 kHz)",
         lambda d: _ratio(_pva("follow", "pvwatch", RECEIVED)(d), _pva("follow", "pvmonitor", RECEIVED)(d)), 1.00,
         True, _times),
    Goal("pvwatch pva:// / pvmonitor, CPU per update (about 1 kHz)",
         lambda d: _ratio(_pva("follow", "pvwatch", 1)(d), _pva("follow", "pvmonitor", 1)(d)), 1.00, False, _times),
]


def goal_rows(data):
    rows = []
    for goal in GOALS:
        try:
            value = goal.measure(data)
        except (KeyError, IndexError, TypeError):
            value = None
        if value is None:
            rows.append(f"| {goal.text} | not measured | | | |")
            continue
        limit = goal.bound(data) if callable(goal.bound) else goal.bound
        ok = value >= limit if goal.at_least else value <= limit
        bound = ("at least " if goal.at_least else "at most ") + goal.shown(limit)
        spread = None
        if goal.rounds is not None:
            try:
                spread = _spread(goal.rounds(data))
            except (KeyError, IndexError, TypeError):
                spread = None
        # a bound inside the rounds' own spread cannot be told from the noise
        if spread is not None and spread[0] <= limit <= spread[1]:
            verdict = "at parity"
        else:
            verdict = "yes" if ok else "**no**"
        shown_spread = f"{goal.shown(spread[0])}-{goal.shown(spread[1])}" if spread else "n/a"
        rows.append(f"| {goal.text} | {bound} | {goal.shown(value)} | {shown_spread} | {verdict} |")
    return rows


# --- report ----------------------------------------------------------------------------

def ms(seconds):
    return f"{seconds * 1e3:.3f}"


def section_header(data, smoke):
    return ["# Benchmarks", "",
            f"Produced by `make bench` ({'smoke run' if smoke else 'full run'}) on "
            f"{os.cpu_count()} cores, {platform.machine()}, EPICS base {data['epics']}, "
            f"{datetime.date.today().isoformat()}. One softIoc on loopback serving "
            f"{data['records']} records; medians over {data['rounds']} rounds ({data['list_rounds']} for floor "
            "and getPVs in the list reads), each comparison side by side. "
            "What the figures show, and why, is in [bench-notes.md](bench-notes.md).",
            "", "The *libca floor* is the same work done with plain libca in the same process, the way "
            "`caget` does it: one `ca_array_get` per channel and one `ca_pend_io` for all the replies. "
            "Where both read at once, their channels are created in turns of 100. Cold starts have one "
            "reader's channels at a time, and library, floor and floor with control reads take turns at every place in a round."]


def section_goals(data, smoke):
    return ["", "## Goals", "",
            "The spread is the middle half of the per-round ratios (25th to 75th percentile), where the "
            "readers took turns round by round; a bound inside it is \"at parity\": the rounds cannot tell "
            "it from the noise.", "",
            "| goal | bound | measured | spread of rounds | met |", "|---|---:|---:|---:|:---:|"] + goal_rows(data)


def section_list_read(data, smoke):
    L = data["list"]
    lines = ["", "## List read of N connected PVs (ms)", "",
             "| N | libca floor | getPVs | N x get | pyepics caget_many | getPVs / floor | pyepics / getPVs |",
             "|---:|---:|---:|---:|---:|---:|---:|"]
    for n in sorted(L):
        row = L[n]
        py = _get(data, "pyepics", n)
        py_ms, py_ratio = (ms(py), f"{py / row['getPVs']:.1f}") if py else ("n/a", "n/a")
        lines.append(f"| {n} | {ms(row['floor'])} | {ms(row['getPVs'])} | {ms(row['get'])} | {py_ms} | "
                     f"{row['getPVs'] / row['floor']:.2f} | {py_ratio} |")
    prof = data["profile"]
    if prof:
        lines += ["", f"Where the CPU time of floor and getPVs goes at N = {max(L)} (perf, cpu-clock samples of "
                  "the whole process, both readers taking turns):", "",
                  "| kernel | libc | libca | libCom | the library's own code |", "|---:|---:|---:|---:|---:|",
                  f"| {prof['kernel']:.1f} % | {prof['libc']:.1f} % | {prof['libca']:.1f} % | "
                  f"{prof['libCom']:.1f} % | {prof['the library']:.2f} % |"]
    return lines + ["", "![List read time against N](listread.png)"]


def section_cold_start(data, smoke):
    C, CR = data["cold"], data["cold_rounds"]
    lines = ["", "## Cold start: create N PVs and read them once (ms)", "",
             "The *floor with control reads* asks each channel for its control information before its value, "
             "as the library does at each connection: the same requests.", "",
             "| N | libca floor | floor with control reads | library | caget process | library / floor | "
             "library / floor with control reads |", "|---:|---:|---:|---:|---:|---:|---:|"]
    for n in sorted(C):
        cg = data["caget"].get(n)
        lines.append(f"| {n} | {ms(C[n]['floor'])} | {ms(C[n]['floor+control'])} | {ms(C[n]['library'])} | "
                     f"{ms(cg)} | {C[n]['library'] / C[n]['floor']:.2f} | "
                     f"{C[n]['library'] / C[n]['floor+control']:.2f} |")
    lines += ["", "The fastest rounds side by side (ms), and the rounds in which libca searched again (\"k of n\": "
              "k of a reader's n rounds took 15 ms or more over its fastest):", "",
              "| N | floor: searched again | library: searched again | fastest floor | fastest floor with "
              "control reads | fastest library | fastest library / fastest floor with control reads |",
              "|---:|---:|---:|---:|---:|---:|---:|"]
    for n in sorted(CR):
        f, fc, lib = CR[n]["floor"], CR[n]["floor+control"], CR[n]["library"]
        again = lambda rs: f"{sum(1 for r in rs if r > min(rs) + 0.015)} of {len(rs)}"  # noqa: E731
        lines.append(f"| {n} | {again(f)} | {again(lib)} | {ms(min(f))} | {ms(min(fc))} | {ms(min(lib))} | "
                     f"{min(lib) / min(fc):.2f} |")
    return lines


def section_one_pv(data, smoke):
    one, first = data["one_pv"], data["first"]
    lines = ["", "## One PV, whole process (ms)", ""]
    if one:
        lines += ["| pvshow | caget | pvshow / caget | CPU per process: pvshow | CPU per process: caget |",
                  "|---:|---:|---:|---:|---:|",
                  f"| {ms(one['pvshow'])} | {ms(one['caget'])} | {one['pvshow'] / one['caget']:.2f} | "
                  f"{ms(one['pvshow_cpu'])} | {ms(one['caget_cpu'])} |"]
    else:
        lines.append("not measured.")
    lines += ["", "Where one PV's time goes (ms from the start of main, fresh processes, medians):", "",
              "| reader | channel connected | value in hand | connected to value |", "|---|---:|---:|---:|"]
    for label, key in (("library (`get(2.0)`, as pvshow)", "library"), ("libca floor (`ca_pend_io`, as caget)",
                                                                         "floor")):
        row = first[key]
        lines.append(f"| {label} | {ms(row['connected'])} | {ms(row['read'])} | "
                     f"{ms(row['read'] - row['connected'])} |")
    return lines


def section_memory(data, smoke):
    mem = data["memory"]
    lib, floor = mem["library"], mem["floor"]
    lines = ["", f"## Memory per linked and read PV at N = {mem['n']:,} (bytes)", "",
             "The floor keeps what a PV keeps: each channel's value and its control information.", "",
             "| measure | libca floor | library | difference |", "|---|---:|---:|---:|",
             f"| resident (/proc/self/statm) | {floor['resident']:.0f} | {lib['resident']:.0f} | "
             f"{lib['resident'] - floor['resident']:.0f} |",
             f"| heap in use, malloc's block headers included (mallinfo2) | {floor['heap']:.0f} | "
             f"{lib['heap']:.0f} | {lib['heap'] - floor['heap']:.0f} |"]
    ht = mem["heaptrack"]
    if ht:
        lines += ["", f"heaptrack, library run against floor run: {ht[0]:.0f} B more asked of malloc per PV, "
                  f"in {ht[1]:.2f} more allocations per PV. A PV's object is {mem['object']} B; with its one block "
                  f"of value and control buffers and malloc's 16 B per block it is {mem['buffers']} B."]
    return lines


def section_network(data, smoke):
    net = data["network"]
    if not net:
        return []
    lines = ["", f"## Many servers: {NETWORK_PVS[smoke]:,} PVs spread over N IOCs of a test network (ms)", "",
             "IOCs in network namespaces of their own on a private bridge, the client in another, channels "
             "found by the ordinary broadcast search.", "",
             "| IOCs | PVs each | list: floor | list: floor with a callback per reply | list: getPVs | "
             "getPVs / floor | getPVs / callback floor | pyepics caget_many | "
             "cold: floor | cold: floor with control reads | cold: library | library / floor with control reads |",
             "|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|"]
    for n, row in sorted(net.items()):
        L_, C_ = row["list"], row["cold"]
        py = ms(row["pyepics"]) if row["pyepics"] else "n/a"
        lines.append(f"| {n} | {NETWORK_PVS[smoke] // n:,} | {ms(L_['floor'])} | {ms(L_['floor+callback'])} | "
                     f"{ms(L_['getPVs'])} | {L_['getPVs'] / L_['floor']:.2f} | "
                     f"{L_['getPVs'] / L_['floor+callback']:.2f} | {py} | {ms(C_['floor'])} | "
                     f"{ms(C_['floor+control'])} | {ms(C_['library'])} | {C_['library'] / C_['floor+control']:.2f} |")
    return lines + ["", "![Reading across N IOCs](servers.png)"]


def section_following(data, smoke):
    follow, pw, w = data["follow"], data["put_wait"], data["wakeup"]
    lines = ["", "## Following changes (pvwatch and camonitor side by side, one counting record)", "",
             "| counter | pvwatch updates/s | camonitor updates/s | pvwatch CPU/update | camonitor CPU/update |",
             "|---|---:|---:|---:|---:|"]
    for label, row in follow.items():
        lines.append(f"| {label} | {row['pvwatch'][0]:,.0f} | {row['camonitor'][0]:,.0f} | "
                     f"{row['pvwatch'][1] * 1e6:.1f} µs | {row['camonitor'][1] * 1e6:.1f} µs |")
    if pw:
        lines += ["", "| one write with completion, whole process | library (`putWait`) | `caput -c` | ratio |",
                  "|---|---:|---:|---:|",
                  f"| median | {ms(pw['putWait'])} ms | {ms(pw['caput'])} ms | {pw['putWait'] / pw['caput']:.2f} |"]
    lines += ["", "## DONE to wake-up", "",
              "| program | median delay after DONE (ms) | CPU while waiting for a "
              f"{w['long_move_s']:.0f} s move (ms) |", "|---|---:|---:|",
              f"| setwait (polls every 10 ms) | {ms(w['setwait'][0])} | {ms(w['setwait'][1])} |",
              f"| setwaitmt (event) | {ms(w['setwaitmt'][0])} | {ms(w['setwaitmt'][1])} |"]
    return lines


def section_pva(data, smoke):
    pva = data.get("pva")
    if not pva:
        return []
    L, one, f = pva["list"], pva["one_pv"], pva["follow"]
    return ["", "## The same PV over pvAccess (one softIocPVA on loopback)", "",
            f"The *pvac floor* issues the same gets in the same process through pvAccess' own simple client "
            f"(one `pvac::ClientChannel::get` per channel, one wait for the last reply); channels created in "
            f"turns of 100. Whole processes run in turns, each round in the other order.", "",
            "| measure | library | pvAccess' own | ratio |", "|---|---:|---:|---:|",
            f"| list read of {pva['n']:,} PVs (ms): getPVs, pvac floor | {ms(L['getPVs'])} | {ms(L['floor'])} | "
            f"{L['getPVs'] / L['floor']:.2f} |",
            f"| one PV, whole process (ms): `pvshow pva://NAME`, `pvget NAME` | {ms(one['pvshow'])} | "
            f"{ms(one['pvget'])} | {one['pvshow'] / one['pvget']:.2f} |",
            f"| following a counter at about 1 kHz, updates/s: pvwatch, pvmonitor | {f['pvwatch'][0]:,.0f} | "
            f"{f['pvmonitor'][0]:,.0f} | {f['pvwatch'][0] / f['pvmonitor'][0]:.2f} |",
            f"| the same, CPU per update (µs) | {f['pvwatch'][1] * 1e6:.1f} | {f['pvmonitor'][1] * 1e6:.1f} | "
            f"{f['pvwatch'][1] / f['pvmonitor'][1]:.2f} |"]


def section_threads(data, smoke):
    rates = data.get("threads")
    if not rates:
        return []
    many, one = _thread_rates(data)
    return ["", f"## List reads on many threads ({data['threads_n']:,} PVs each)", "",
            f"Each thread makes its own PVs (a context of its own), on an IOC of its own of a test network, and "
            f"reads them with getPVs in a loop for 2 s; one thread and {THREADS} at once take turns, round by "
            "round.", "",
            "| threads | list reads per second (median) | PVs read per second |", "|---:|---:|---:|",
            f"| 1 | {median(one):,.0f} | {median(one) * data['threads_n']:,.0f} |",
            f"| {THREADS} | {median(many):,.0f} | {median(many) * data['threads_n']:,.0f} |"]


def section_missing(data, smoke):
    if not data["missing"]:
        return []
    return ["", "Not measured in this run: " + ", ".join(data["missing"]) + "."]


SECTIONS = [section_header, section_goals, section_list_read, section_cold_start, section_one_pv, section_memory,
            section_network, section_threads, section_following, section_pva, section_missing]


def write_report(out, data, smoke):
    os.makedirs(out, exist_ok=True)
    lines = []
    for section in SECTIONS:
        lines += section(data, smoke)
    with open(os.path.join(out, "bench.md"), "w") as f:
        f.write("\n".join(lines) + "\n")
    write_plots(out, data)


def write_plots(out, data):
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        data["missing"].append("the plot (matplotlib)")
        return
    L = data["list"]
    sizes = sorted(L)
    series = [("libca floor", [L[n]["floor"] for n in sizes]), ("getPVs", [L[n]["getPVs"] for n in sizes]),
              ("N x get", [L[n]["get"] for n in sizes])]
    if data["pyepics"]:
        series.append(("pyepics caget_many", [data["pyepics"][n] for n in sizes]))
    plot(plt, os.path.join(out, "listread.png"), sizes, series, "PVs read (N)", "time per list read (ms)",
         "List read of N connected PVs, one loopback IOC")
    net = data["network"]
    if net:
        counts = sorted(net)
        series = [("list read: libca floor", [net[n]["list"]["floor"] for n in counts]),
                  ("list read: getPVs", [net[n]["list"]["getPVs"] for n in counts]),
                  ("cold start: libca floor with control reads", [net[n]["cold"]["floor+control"] for n in counts]),
                  ("cold start: library", [net[n]["cold"]["library"] for n in counts])]
        if all(net[n]["pyepics"] for n in counts):
            series.append(("list read: pyepics caget_many", [net[n]["pyepics"] for n in counts]))
        plot(plt, os.path.join(out, "servers.png"), counts, series, "IOCs (the same PVs spread over them)",
             "time (ms)", "Reading across N IOCs of a test network")


def plot(plt, path, xs, series, xlabel, ylabel, title):
    """A log-log plot of named series over xs, in milliseconds."""
    fig, ax = plt.subplots(figsize=(7, 4.5))
    for label, values in series:
        ax.plot(xs, [v * 1e3 for v in values], marker="o", label=label)
    ax.set_xscale("log")
    ax.set_yscale("log")
    ax.set_xticks(xs)
    ax.set_xticklabels([f"{x:,}" for x in xs])
    ax.set_xlabel(xlabel)
    ax.set_ylabel(ylabel)
    ax.set_title(title)
    ax.grid(True, which="both", alpha=0.3)
    ax.legend()
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    plt.close(fig)

def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--out", default=os.path.join(TOP, "docs"))
    parser.add_argument("--smoke", action="store_true", help="tiny sizes and one round")
    args = parser.parse_args(argv)

    sizes = [1, 10] if args.smoke else [1, 10, 100, 1000, 10000]
    rounds = 1 if args.smoke else 15
    records = max(sizes) if args.smoke else RECORDS
    data = {"rounds": rounds, "list_rounds": 1 if args.smoke else LIST_ROUNDS, "records": records, "missing": [],
            "epics": epics_version()}
    with tempfile.TemporaryDirectory() as tmp:
        db = os.path.join(tmp, "bench.db")
        many.write(db, records)
        with softioc.SoftIoc([db], ready_timeout=60) as ioc:
            step = lambda what: print(f"[bench] {what}", flush=True)  # noqa: E731
            step(f"list reads, N = {sizes}")
            data["list"] = {}
            for row in run_json(ioc, ["list", ",".join(map(str, sizes)), str(rounds)]):
                data["list"].setdefault(row["n"], {})[row["reader"]] = median(row["seconds"])
            # floor and getPVs again, on their own: a round of theirs is short, and their
            # ratio moves by several hundredths between runs of 15 rounds
            data["list_rounds_raw"] = {}
            for row in run_json(ioc, ["pair", ",".join(map(str, sizes)), str(data["list_rounds"])]):
                data["list"][row["n"]][row["reader"]] = median(row["seconds"])
                data["list_rounds_raw"].setdefault(row["n"], {})[row["reader"]] = row["seconds"]
            step("pyepics caget_many")
            data["pyepics"] = pyepics_list_reads(ioc, sizes, rounds)
            if data["pyepics"] is None:
                data["missing"].append("pyepics (python3-pyepics)")
            step("cold starts")
            data["cold"], data["cold_rounds"] = {}, {}
            for row in run_json(ioc, ["cold", ",".join(map(str, sizes)), str(max(3, rounds))]):
                data["cold"].setdefault(row["n"], {})[row["reader"]] = median(row["seconds"])
                data["cold_rounds"].setdefault(row["n"], {})[row["reader"]] = row["seconds"]
            data["caget"] = caget_cold_starts(ioc, sizes, max(3, rounds // 3))
            step("one PV, whole process")
            data["one_pv"] = one_pv_processes(ioc, 10 if args.smoke else 50)
            step("list read profile")
            data["profile"] = list_profile(ioc, max(sizes), 5 if args.smoke else 40)
            if data["profile"] is None:
                data["missing"].append("the list-read profile (perf)")
            step("one PV, where the time goes")
            data["first"] = first_reads(ioc, 10 if args.smoke else 40)
            step("memory")
            data["memory"] = memory_per_pv(ioc, max(sizes))
            if data["memory"]["heaptrack"] is None:
                data["missing"].append("the heap profile (heaptrack)")
            step("one write with completion, whole process")
            data["put_wait"] = put_wait_processes(ioc, 10 if args.smoke else 50)
    step("many servers: a test network of namespaces")
    data["network"] = network_reads([1, 4] if args.smoke else [1, 4, 16], NETWORK_PVS[args.smoke],
                                    rounds if args.smoke else 4 * rounds)
    if isinstance(data["network"], str):
        data["missing"].append(f"the test network ({data['network']})")
        data["network"] = None
    step(f"list reads on {THREADS} threads at once, an IOC each")
    data["threads_n"] = 10 if args.smoke else 1000
    data["threads"] = thread_reads(data["threads_n"], 2 if args.smoke else 10)
    if isinstance(data["threads"], str):
        data["missing"].append(f"the list reads on many threads ({data['threads']})")
        data["threads"] = None
    step("following a counter")
    seconds, sessions = FOLLOW[args.smoke]
    data["follow"] = {label: follow_updates(delay, seconds, sessions=sessions) for label, delay in FOLLOW_RATES.items()}
    step("the same PV over pvAccess")
    data["pva"] = pva_figures(args.smoke)
    if data["pva"] is None:
        data["missing"].append("pvAccess (a kit or base without it)")
    step("DONE to wake-up")
    long_move = 5 if args.smoke else 50
    data["wakeup"] = {"long_move_s": long_move / 5}
    for name in ("setwait", "setwaitmt"):
        data["wakeup"][name] = done_wakeups(name, 3 if args.smoke else 15, long_move)
    write_report(args.out, data, args.smoke)
    print(f"[bench] wrote {os.path.join(args.out, 'bench.md')}", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
