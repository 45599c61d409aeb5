"""The benchmarks' measurements: each runs readers side by side, in turns,
on test IOCs from the one launcher, and gives its figures as the typed
records of figures.py."""
import collections
import datetime
import json
import os
import re
import resource
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

from figures import (FirstRead, Following, Footprint, Memory, Network, Processes, Pva, SiteMonitoring,
                     Structures, Turns, Wakeup)

BENCH = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(BENCH)
sys.path.insert(0, os.path.join(TOP, "tests"))
import softioc  # noqa: E402  (the one launcher, with the loopback settings)
sys.path.insert(0, os.path.join(TOP, "tests", "db"))
import many  # noqa: E402  (the generated database of BENCH:NNNNN records)
import flood  # noqa: E402  (the generated database of SLOW:NNNNN records at 10 Hz)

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
# Threads that each read PVs of their own at once.
THREADS = 8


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


def turns(rows, key="seconds"):
    """The bench program's rows of one measurement in turns: {reader: rounds},
    the rounds of a reader's rows (from several processes) one after another."""
    rounds = collections.defaultdict(list)
    for row in rows:
        rounds[row["reader"]] += row[key]
    return Turns(dict(rounds))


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


CAP_SYS_NICE = 23  # <linux/capability.h>


def _may_take_realtime_priorities():
    """Whether this process holds CAP_SYS_NICE (root's right that EPICS uses)."""
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("CapEff:"):
                return bool(int(line.split()[1], 16) >> CAP_SYS_NICE & 1)
    return False


def without_realtime_priorities():
    """Starts this program again, once, without the right to real-time
    priorities, so that every IOC and client it starts runs as under a
    user's account.  With that right (root, as on this machine), EPICS gives
    each thread it makes a real-time priority (SCHED_FIFO): libca's and
    pvAccess' threads then outrank a program's own thread, and an IOC's
    outrank its clients' threads, which at a site run on other hosts."""
    if not _may_take_realtime_priorities():
        return  # a user's account, or started again already
    setpriv = shutil.which("setpriv")
    if setpriv is None:
        print("bench: no setpriv (util-linux): EPICS threads run at real-time priorities", file=sys.stderr)
        return
    os.execv(setpriv, [setpriv, "--inh-caps=-sys_nice", "--bounding-set=-sys_nice", sys.executable] + sys.argv)


def _interrupted(signum, frame):
    # SIGTERM and SIGHUP end a run as Ctrl-C does: through every cleanup
    raise KeyboardInterrupt


def run_main(main):
    """A benchmark program's entry: started again without real-time
    priorities, ended by SIGTERM and SIGHUP through its cleanups."""
    without_realtime_priorities()
    signal.signal(signal.SIGTERM, _interrupted)
    signal.signal(signal.SIGHUP, _interrupted)
    try:
        return main()
    except KeyboardInterrupt:
        return 130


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
    return processes_in_turns(ioc, runs, {"pvshow": [softioc.kit_program("pvshow"), "BENCH:00000"],
                                          "caget": [os.path.join(ioc.bin_dir, "caget"), "BENCH:00000"]})


def first_reads(ioc, runs):
    """Fresh processes reading one PV, library and floor alternating: when the
    channel connected and when the value was in hand, from the start of main."""
    rows = {"library": [], "floor": []}
    for _ in range(runs):
        for reader in ("lib", "raw"):
            for row in run_json(ioc, ["first", reader, "BENCH:00000"], timeout=60):
                rows[row["reader"]].append(row)
    return {reader: FirstRead(median([r["connected"] for r in rs]), median([r["read"] for r in rs]))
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
    footprints, sizes = {}, {}
    for reader in ("lib", "raw"):
        for row in run_json(ioc, ["memory", reader, str(n)]):
            footprints[row["reader"]] = Footprint(row["bytes_per_pv"], row["heap_per_pv"])
            sizes = {"buffers": row["pv_bytes"], "object": row["object_bytes"]}
    return Memory(n, footprints["library"], footprints["floor"], sizes["buffers"], sizes["object"],
                  heaptrack_difference(ioc, n))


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
    return Wakeup(median(delays), cpu)


def network_reads(ioc_counts, total, rounds):
    """List reads and cold starts of `total` PVs spread over N IOCs of a test
    network, found by broadcast: {N: Network}, or the reason there is no test
    network here."""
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
            list_reads = turns(run_json(client, ["pair", str(names), str(rounds)], wrap=net.client_command))
            cold = turns(run_json(client, ["cold", str(names), str(max(3, rounds // 2))], wrap=net.client_command))
            py = pyepics_list_reads(client, [names], max(3, rounds // 5), wrap=net.client_command)
            results[n] = Network(list_reads, cold, py[names] if py else None)
    return results


def thread_reads(n, rounds):
    """One thread against THREADS threads at once, each reading `n` PVs of its
    own with getPVs in a loop, its PVs on an IOC of its own of a test network
    (a tool that reads several IOCs at once; one IOC's server would measure
    itself): list reads per second, a round each, or the reason there is no
    test network here."""
    why = softioc.TestNetwork.available()
    if why:
        return why
    with tempfile.TemporaryDirectory() as tmp, softioc.TestNetwork(THREADS) as net:
        for k in range(THREADS):
            db = os.path.join(tmp, f"ioc{k}.db")
            many.write(db, n, "BENCH", k * n)  # thread k's PVs, BENCH:k*n ...
            net.ioc(k, [db], ready_timeout=60).start()
        client = net.iocs[0]
        return turns(run_json(client, ["threads", str(THREADS), str(n), str(rounds)], wrap=net.client_command))


def put_wait_processes(ioc, runs):
    """One write with completion as a whole process: the library against caput -c, in turns."""
    return processes_in_turns(ioc, runs, {
        "putWait": [bench_program(), "putwait", "BENCH:00000", "7"],
        "caput": [os.path.join(ioc.bin_dir, "caput"), "-c", "-w", "10", "BENCH:00000", "7"]})


def processes_in_turns(ioc, runs, commands, warmup=3):
    """Whole processes, run in turns (each round in the other order) after a
    few unmeasured ones, each timed from start to exit, with the CPU it took."""
    names = list(commands)
    for _ in range(warmup):
        for name in names:
            subprocess.run(commands[name], env=ioc.client_env(), check=True, capture_output=True, timeout=60)
    seconds, cpu = {name: [] for name in names}, {name: [] for name in names}
    for r in range(runs):
        for name in (names if r % 2 == 0 else list(reversed(names))):
            before = resource.getrusage(resource.RUSAGE_CHILDREN)
            start = time.perf_counter()
            subprocess.run(commands[name], env=ioc.client_env(), check=True, capture_output=True, timeout=60)
            seconds[name].append(time.perf_counter() - start)
            after = resource.getrusage(resource.RUSAGE_CHILDREN)
            cpu[name].append(after.ru_utime + after.ru_stime - before.ru_utime - before.ru_stime)
    return Processes(Turns(seconds), Turns(cpu))


PVA_RECORDS = 1000
# Processes of the pvAccess list read, and the rounds of each: from one process
# to the next its ratio moves more than within one (where the process' first
# rounds fall, where its threads run), so the rounds of several are taken together.
PVA_LIST_PROCESSES = 5
PVA_LIST_ROUNDS = 15


def pva_figures(smoke):
    """The same PV object over pvAccess, against pvAccess' own clients, on one
    softIocPVA: one PV as whole processes (pvshow against pvget), the list read
    against a raw pvac floor, and pvwatch against pvmonitor; None where the kit
    or the base lacks pvAccess."""
    if not softioc.kit_speaks_pva():
        return None
    n = 10 if smoke else PVA_RECORDS
    with tempfile.TemporaryDirectory() as tmp:
        db = os.path.join(tmp, "bench.db")
        many.write(db, n)
        with softioc.SoftIoc([db], ready_timeout=60, pva=True) as ioc:
            program = os.path.join(softioc.build_dir(), "bench", "zuvodav_bench_pva")
            processes = 1 if smoke else PVA_LIST_PROCESSES
            list_reads = turns([row for _ in range(processes) for row in run_json(
                ioc, ["list", str(n), "1" if smoke else str(PVA_LIST_ROUNDS)], program=program)])
            one_pv = processes_in_turns(ioc, 3 if smoke else 31, {
                "pvshow": [softioc.kit_program("pvshow"), "pva://BENCH:00000"],
                "pvget": [os.path.join(ioc.bin_dir, "pvget"), "BENCH:00000"]})
    readers = {"pvwatch": [softioc.kit_program("pvwatch"), "pva://COUNT:N"],
               "pvmonitor": [os.path.join(softioc.epics_bin_dir(), "pvmonitor"), "COUNT:N"]}
    seconds, sessions = FOLLOW[smoke]
    return Pva(n, list_reads, one_pv,
               follow_updates(FOLLOW_RATES["about 1 kHz"], seconds, readers, pva=True, sessions=sessions),
               processes)


def structure_figures(smoke):
    """Whole pvAccess structures against pvAccess' own clients: softIocPVA's
    group TEST:GROUP as whole processes (pvshow against pvget), an NTTable
    of 100,000 rows of the tests' own server read and printed the same way,
    the heap its PV takes, and a group's member followed by pvwatch against
    the group by pvmonitor; None where the kit or the base lacks pvAccess."""
    if not softioc.kit_speaks_pva():
        return None
    runs = 3 if smoke else 31
    with softioc.SoftIoc([os.path.join(TOP, "tests", "db", "types.db")], pva=True) as ioc:
        group = processes_in_turns(ioc, runs, {
            "pvshow": [softioc.kit_program("pvshow"), "pva://TEST:GROUP"],
            "pvget": [os.path.join(ioc.bin_dir, "pvget"), "TEST:GROUP"]})
    rows = 1000 if smoke else 100000
    server = os.path.join(softioc.build_dir(), "tests", "zuvodav_pvaserver")
    # ROWS: the server's size of SHAPE:BIGTABLE
    with softioc.SoftIoc([], server=[server], server_settings={"ROWS": str(rows)}) as ioc:
        table = processes_in_turns(ioc, 3 if smoke else 21, {
            "pvshow": [softioc.kit_program("pvshow"), "pva://SHAPE:BIGTABLE"],
            "pvget": [os.path.join(ioc.bin_dir, "pvget"), "SHAPE:BIGTABLE"]})
        program = os.path.join(softioc.build_dir(), "bench", "zuvodav_bench_pva")
        memory = run_json(ioc, ["table", "SHAPE:BIGTABLE"], program=program)[0]
    readers = {"pvwatch": [softioc.kit_program("pvwatch"), "pva://COUNT:GROUP/n"],
               "pvmonitor": [os.path.join(softioc.epics_bin_dir(), "pvmonitor"), "COUNT:GROUP"]}
    # pvmonitor prints a group's update on several lines, the first its name
    starts = {"pvwatch": b"pva://COUNT:GROUP/n ", "pvmonitor": b"COUNT:GROUP "}
    seconds, sessions = FOLLOW[smoke]
    follow = follow_updates(FOLLOW_RATES["about 1 kHz"], seconds, readers, pva=True, sessions=sessions,
                            starts=starts)
    return Structures(group, table, rows, (memory["pv_bytes"], memory["table_bytes"]), follow)


SITE_PVS = 1000


def site_monitoring(smoke, pva):
    """A site's monitoring: SITE_PVS records at 10 Hz followed by pvwatch -f
    (property changes followed), and by camonitor with the same mask (or
    pvmonitor, which follows them anyway), one reader at a time, in turns
    (each round in the other order): CPU seconds and update lines in each
    round's window.  None over pvAccess where the kit lacks it."""
    if pva and not softioc.kit_speaks_pva():
        return None
    n = 50 if smoke else SITE_PVS
    rounds, seconds = (2, 2.0) if smoke else (8, 20.0)
    names = [f"SLOW:{j:05d}" for j in range(n)]
    with tempfile.TemporaryDirectory() as tmp:
        db = os.path.join(tmp, "site.db")
        flood.write(db, n, pairs=0)
        listed = os.path.join(tmp, "names")
        with open(listed, "w") as f:
            f.write("\n".join(("pva://" if pva else "") + name for name in names) + "\n")
        with softioc.SoftIoc([db], pva=pva, ready_timeout=60) as ioc:
            other = ([os.path.join(ioc.bin_dir, "pvmonitor")] if pva else
                     [os.path.join(ioc.bin_dir, "camonitor"), "-m", "vap"]) + names
            readers = {"pvwatch": [softioc.kit_program("pvwatch"), "-f", listed], "other": other}
            cpu, updates = {r: [] for r in readers}, {r: [] for r in readers}
            for r in range(rounds):
                for name in (list(readers) if r % 2 == 0 else list(reversed(list(readers)))):
                    out = open(os.path.join(tmp, name), "w+")
                    proc = subprocess.Popen(readers[name], env=ioc.client_env(), stdout=out,
                                            stderr=subprocess.DEVNULL)
                    try:
                        time.sleep(3)  # connected, following
                        start = (cpu_of(proc.pid), lines_of(out))
                        time.sleep(seconds)
                        cpu[name].append(cpu_of(proc.pid) - start[0])
                        updates[name].append(lines_of(out) - start[1])
                    finally:
                        proc.terminate()
                        proc.wait(timeout=10)
                        out.close()
    return SiteMonitoring(n, seconds, Turns(cpu), Turns(updates), n * 10 * seconds)


def follow_updates(delay, seconds, readers=None, pva=False, sessions=2, starts=None):
    """pvwatch and camonitor following one counter side by side for `seconds`:
    {reader: Following}.  The
    counter steps every `delay` seconds of the IOC's timer (0.006 runs 1 ms;
    0.001 runs as fast as the IOC can).  At full rate the reader that
    subscribed first loses more of the updates that the server drops, so the
    time is split into sessions that start the readers in turn; a wake-up's
    cost moves by a tenth from one session to the next with where the
    scheduler puts the threads, so a full run takes several."""
    if readers is None:
        readers = {"pvwatch": [softioc.kit_program("pvwatch"), "COUNT:N"], "camonitor": ["camonitor", "COUNT:N"]}
    counts, cpu, received = dict.fromkeys(readers, 0), dict.fromkeys(readers, 0.0), dict.fromkeys(readers, 0)
    per_session = {name: [] for name in readers}
    for session in range(sessions):
        order = list(readers) if session % 2 == 0 else list(reversed(list(readers)))
        results = follow_session(delay, seconds / sessions, {name: readers[name] for name in order}, pva, starts)
        # The lines counted in the window are read one file after the other,
        # a step or so apart; the counts themselves come from the steps that
        # all the readers followed from first to last.
        followed = [values for _, _, values in results.values()]
        first = max(min(values) for values in followed) if all(followed) else 0
        last = min(max(values) for values in followed) if all(followed) else -1
        for name, (n, c, values) in results.items():
            followed_here = sum(1 for v in values if first <= v <= last)
            counts[name] += n
            cpu[name] += c
            received[name] += followed_here
            per_session[name].append((followed_here, c / max(1, n)))
    return {name: Following(counts[name] / seconds, cpu[name] / max(1, counts[name]), received[name],
                            per_session[name])
            for name in readers}


def follow_session(delay, seconds, readers, pva=False, starts=None):
    """{reader: (updates received, CPU seconds, the counter's values it
    printed)} over `seconds` of one IOC run, the readers started in the
    order given; `starts`: the start of a reader's update lines, where an
    update takes several (else each line is one)."""
    starts = starts or {}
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
            start = {name: (cpu_of(p.pid), lines_of(outputs[name], starts.get(name))) for name, p in procs.items()}
            time.sleep(seconds)
            for name, p in procs.items():
                results[name] = (lines_of(outputs[name], starts.get(name)) - start[name][1],
                                 cpu_of(p.pid) - start[name][0])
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


def lines_of(f, start=None):
    """The lines written so far (those that begin with `start`, if given)."""
    f.flush()
    with open(f.name, "rb") as g:
        if start is None:
            return g.read().count(b"\n")
        return sum(1 for line in g if line.startswith(start))
