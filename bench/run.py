#!/usr/bin/python3
"""The kit's benchmarks, in one run on one loopback IOC, written up as a
Markdown table and a PNG plot.

    bench/run.py --out docs          # make bench
    bench/run.py --smoke --out DIR   # tiny sizes, one round: that it all still runs

Every figure is a median over rounds; each comparison is measured side by side
in the same run.  Readers that need a tool this machine lacks (pyepics,
heaptrack, matplotlib) are left out of a smoke run and named in the report.
Whole processes are timed here, in turns, each round in the other order.

The measurements are in measure.py, the records they fill in figures.py,
the goals in goals.py and the report in report.py; this runs them in order.
"""
import argparse
import collections
import os
import sys
import tempfile

import measure
from figures import Figures, Turns
from report import write_report


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--out", default=os.path.join(measure.TOP, "docs"))
    parser.add_argument("--smoke", action="store_true", help="tiny sizes and one round")
    args = parser.parse_args(argv)

    sizes = [1, 10] if args.smoke else [1, 10, 100, 1000, 10000]
    rounds = 1 if args.smoke else 15
    records = max(sizes) if args.smoke else measure.RECORDS
    f = Figures(epics=measure.epics_version(), records=records, rounds=rounds,
                list_rounds=1 if args.smoke else measure.LIST_ROUNDS)
    with tempfile.TemporaryDirectory() as tmp:
        db = os.path.join(tmp, "bench.db")
        measure.many.write(db, records)
        with measure.softioc.SoftIoc([db], ready_timeout=60) as ioc:
            step = lambda what: print(f"[bench] {what}", flush=True)  # noqa: E731
            step(f"list reads, N = {sizes}")
            by_n = collections.defaultdict(dict)
            for row in measure.run_json(ioc, ["list", ",".join(map(str, sizes)), str(rounds)]):
                by_n[row["n"]][row["reader"]] = row["seconds"]
            # floor and getPVs again, on their own: a round of theirs is short, and their
            # ratio moves by several hundredths between runs of 15 rounds
            for row in measure.run_json(ioc, ["pair", ",".join(map(str, sizes)), str(f.list_rounds)]):
                by_n[row["n"]][row["reader"]] = row["seconds"]
            f.list_reads = {n: Turns(readers) for n, readers in by_n.items()}
            # the process' own PVs, in turns with the floor's reads of the IOC's
            by_n = collections.defaultdict(dict)
            for row in measure.run_json(ioc, ["local", str(max(sizes)), str(f.list_rounds)]):
                by_n[row["n"]][row["reader"]] = row["seconds"]
            f.local = {n: Turns(readers) for n, readers in by_n.items()}
            step("pyepics caget_many")
            f.pyepics = measure.pyepics_list_reads(ioc, sizes, rounds)
            if f.pyepics is None:
                f.missing.append("pyepics (python3-pyepics)")
            step("cold starts")
            by_n = collections.defaultdict(dict)
            for row in measure.run_json(ioc, ["cold", ",".join(map(str, sizes)), str(max(3, rounds))]):
                by_n[row["n"]][row["reader"]] = row["seconds"]
            f.cold = {n: Turns(readers) for n, readers in by_n.items()}
            f.caget = measure.caget_cold_starts(ioc, sizes, max(3, rounds // 3))
            step("one PV, whole process")
            f.one_pv = measure.one_pv_processes(ioc, 10 if args.smoke else 50)
            step("list read profile")
            f.profile = measure.list_profile(ioc, max(sizes), 5 if args.smoke else 40)
            if f.profile is None:
                f.missing.append("the list-read profile (perf)")
            step("one PV, where the time goes")
            f.first = measure.first_reads(ioc, 10 if args.smoke else 40)
            step("memory")
            f.memory = measure.memory_per_pv(ioc, max(sizes))
            if f.memory.heaptrack is None:
                f.missing.append("the heap profile (heaptrack)")
            step("one write with completion, whole process")
            f.put_wait = measure.put_wait_processes(ioc, 10 if args.smoke else 50)
    step("many servers: a test network of namespaces")
    network = measure.network_reads([1, 4] if args.smoke else [1, 4, 16], measure.NETWORK_PVS[args.smoke],
                                    rounds if args.smoke else 4 * rounds)
    if isinstance(network, str):
        f.missing.append(f"the test network ({network})")
    else:
        f.network = network
    step(f"list reads on {measure.THREADS} threads at once, an IOC each")
    f.threads_n = 10 if args.smoke else 1000
    threads = measure.thread_reads(f.threads_n, 2 if args.smoke else 10)
    if isinstance(threads, str):
        f.missing.append(f"the list reads on many threads ({threads})")
    else:
        f.threads = threads
    step("following a counter")
    seconds, sessions = measure.FOLLOW[args.smoke]
    f.follow = {label: measure.follow_updates(delay, seconds, sessions=sessions)
                for label, delay in measure.FOLLOW_RATES.items()}
    step("the same PV over pvAccess")
    f.pva = measure.pva_figures(args.smoke)
    if f.pva is None:
        f.missing.append("pvAccess (a kit or base without it)")
    step("whole pvAccess structures")
    f.structures = measure.structure_figures(args.smoke)
    if f.structures is None:
        f.missing.append("whole pvAccess structures (a kit or base without pvAccess)")
    step("a site's monitoring")
    f.site_ca = measure.site_monitoring(args.smoke, pva=False)
    f.site_pva = measure.site_monitoring(args.smoke, pva=True)
    step("DONE to wake-up")
    long_move = 5 if args.smoke else 50
    f.long_move_s = long_move / 5
    f.wakeup = {name: measure.done_wakeups(name, 3 if args.smoke else 15, long_move)
                for name in ("setwait", "setwaitmt")}
    write_report(args.out, f, args.smoke)
    print(f"[bench] wrote {os.path.join(args.out, 'bench.md')}", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(measure.run_main(main))
