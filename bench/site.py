#!/usr/bin/python3
"""make site: the kit at site scale.  IOCS IOCs in network namespaces
(tests/softioc.py's TestNetwork), RECORDS records each from tests/db/siteiocs.py
(a tenth of them counters stepping at 1 Hz; the first PVA_IOCS IOCs also over
pvAccess), one client namespace whose channels are found by the ordinary
broadcast search.  In one run, side by side:

  connect   cold connect and read of every PV, library against the plain libca
            floor in one process (channels interleaved), ROUNDS rounds; then
            warm list reads of all, in turns, against the floor with callbacks
  follow    pvwatch -f against camonitor on the same Channel Access names (in
            chunks that a command line holds), counting every counter step
            and the CPU per update
  session   MINUTES of following every PV, a partition of PARTITION IOCs and a
            reboot storm of STORM IOCs in turn every ten minutes: down and up
            events, fresh values after the heal, steps lost elsewhere; the
            resident memory of a library-only and a floor-only follower of the
            Channel Access names, sampled through the session

Writes OUT/site.md and OUT/site.png; shows its progress on standard error and
stops everything it started on every path.

    bench/site.py [--iocs 100] [--records 1000] [--pva-iocs 10] [--minutes 60] [--out docs]
"""
import argparse
import datetime
import json
import os
import platform
import re
import statistics
import subprocess
import sys
import tempfile
import time

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(TOP, "tests"))
sys.path.insert(0, os.path.join(TOP, "bench"))
import sitenet  # noqa: E402  (the site on the test network, and its client)
import softioc  # noqa: E402
from goals import median_interval  # noqa: E402  (the bench's own measures)
from measure import cpu_of, run_main  # noqa: E402

START = time.monotonic()


def say(text):
    print(f"[site {time.monotonic() - START:7.1f} s] {text}", file=sys.stderr, flush=True)


def median(values):
    return statistics.median(values) if values else None


# --- connect and read ------------------------------------------------------------

def connect_phase(client, rounds, reads):
    cold = []
    for r in range(rounds):
        result = client.cold(300)
        say(f"cold round {r + 1}/{rounds}: library {result['lib']:.2f} s, floor {result['raw']:.2f} s, "
            f"faults {result['faults']}, missing {result['missing']}; with the pva:// names "
            f"{result['all']:.2f} s, faults {result['all_faults']}")
        cold.append(result)
        if r + 1 < rounds:
            client.command("unlink", timeout=120)
    warm = {}
    for line in client.command(f"read {reads}", timeout=600):
        if line.startswith("{"):
            record = json.loads(line)
            warm[record["reader"]] = record["seconds"]
    say(f"warm list reads: library {median(warm['lib']) * 1e3:.1f} ms, floor with callbacks "
        f"{median(warm['floor+callback']) * 1e3:.1f} ms" +
        (f", library with the pva:// names {median(warm['lib mixed']) * 1e3:.1f} ms" if "lib mixed" in warm else ""))
    return {"cold": cold, "warm": warm}


# --- pvwatch against camonitor ---------------------------------------------------

UPDATE = re.compile(r"^(\S+)\s+\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d+\s+(-?\d+)\s*$")


def counter_steps(lines):
    """{counter name: [values]} of a follower's output lines."""
    values = {}
    for line in lines:
        m = UPDATE.match(line)
        if m and ":CNT" in m.group(1):
            values.setdefault(m.group(1), []).append(int(m.group(2)))
    return values


def lost_and_repeated(values, first, last):
    """Steps between `first` and `last` (per counter) not printed, and printed twice."""
    lost = repeated = 0
    for name, seen in values.items():
        window = [v for v in seen if first[name] <= v <= last[name]]
        repeated += len(window) - len(set(window))
        lost += (last[name] - first[name] + 1) - len(set(window))
    return lost, repeated


def follow_phase(site, tmp, seconds, settle, chunks=4):
    ca_names = [n for k in range(site.pva_iocs, site.iocs) for n in sitenet.siteiocs.names(k, site.records)]
    size = (len(ca_names) + chunks - 1) // chunks
    parts = [ca_names[i:i + size] for i in range(0, len(ca_names), size)]
    env = site.network.client_env()
    procs, outputs = {}, {}
    try:
        for i, part in enumerate(parts):
            path = os.path.join(tmp, f"names{i}.txt")
            with open(path, "w") as f:
                f.write("\n".join(part) + "\n")
            for reader, command in (("pvwatch", [softioc.kit_program("pvwatch"), "-f", path]),
                                    ("camonitor", ["camonitor"] + part)):
                out = os.path.join(tmp, f"{reader}{i}.out")
                outputs.setdefault(reader, []).append(out)
                with open(out, "w") as f:
                    procs[(reader, i)] = subprocess.Popen(site.network.client_command(command), env=env, stdout=f,
                                                          stderr=subprocess.DEVNULL, start_new_session=True)
        say(f"pvwatch -f and camonitor following {len(ca_names)} names in {len(parts)} processes each")
        time.sleep(settle)  # connected, following
        start = {key: cpu_of(p.pid) for key, p in procs.items()}
        mark = {reader: [os.path.getsize(o) for o in paths] for reader, paths in outputs.items()}
        time.sleep(seconds)
        cpu = {key: cpu_of(p.pid) - start[key] for key, p in procs.items()}
    finally:
        for p in procs.values():
            p.terminate()
        for p in procs.values():
            try:
                p.wait(10)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
    values = {}
    for reader, paths in outputs.items():
        values[reader] = {}
        for path, offset in zip(paths, mark[reader]):
            with open(path, errors="replace") as f:
                f.seek(offset)
                f.readline()  # the line the mark may have cut
                values[reader].update(counter_steps(f))
    # the steps that both followed from first to last
    common = set(values["pvwatch"]) & set(values["camonitor"])
    first = {n: max(min(values[r][n]) for r in values) for n in common}
    last = {n: min(max(values[r][n]) for r in values) for n in common}
    result = {"names": len(ca_names), "counters": len(common)}
    for reader in values:
        updates = sum(len(values[reader][n]) for n in common)
        lost, repeated = lost_and_repeated({n: values[reader][n] for n in common}, first, last)
        reader_cpu = sum(c for (r, _), c in cpu.items() if r == reader)
        result[reader] = {"updates": updates, "lost": lost, "repeated": repeated, "cpu": reader_cpu,
                          "cpu_per_update": reader_cpu / max(1, updates)}
        say(f"{reader}: {updates} updates of {len(common)} counters in {seconds} s, lost {lost}, "
            f"repeated {repeated}, {result[reader]['cpu_per_update'] * 1e6:.2f} us CPU per update")
    return result


# --- the session -----------------------------------------------------------------

def events_once(report, affected):
    """PVs whose down and up events were not exactly once (affected IOCs) or none (the others)."""
    wrong = {}
    for side, r in report.items():
        count = 0
        for p, events in r["events"].items():
            want = (1, 1) if p in affected else (0, 0)
            count += sum(n for key, n in events.items() if key != want)
        wrong[side] = count
    return wrong


def fault(client, site, kind, indices):
    """A partition or a reboot storm of the IOCs `indices`, and what the client saw."""
    affected = [sitenet.prefix(k) for k in indices]
    client.command("zero")
    if kind == "partition":
        site.cut(indices)
        try:
            down = client.wait_for_downs(affected, 180)
            client.command("wait 5")
        finally:
            site.heal()
        client.command("mark")
    else:
        site.stop_iocs(indices)
        down = client.wait_for_downs(affected, 60)
        client.command("mark")
        site.start_iocs(indices)
    fresh = client.fresh(300, affected)
    report = client.report()
    result = {"kind": kind, "iocs": len(indices), "all_down": down, "fresh": fresh,
              "wrong_events": events_once(report, affected),
              "gaps": {s: r["gaps"] + r["backwards"] for s, r in report.items()},
              "repeats": {s: r["repeats"] for s, r in report.items()},
              "late": {s: r["late"] for s, r in report.items()}}
    say(f"{kind} of {len(indices)} IOCs: fresh after {fresh['lib'][0]:.2f} s (library), "
        f"{fresh['raw'][0]:.2f} s (floor); not fresh {fresh['lib'][1]}/{fresh['raw'][1]}; events not once "
        f"{result['wrong_events']}; steps lost {result['gaps']}")
    return result


def session_phase(site, minutes, every, partition, storm, samplers, quiet):
    client = site.client()
    results, samples = [], []
    try:
        cold = client.cold(300)
        say(f"session client connected: faults {cold['faults']}, missing {cold['missing']}")
        client.command("follow")
        client.command("wait 10")
        start = time.monotonic()
        slot = 0
        ca = list(range(site.pva_iocs, site.iocs))
        while True:
            elapsed = time.monotonic() - start
            if elapsed >= minutes * 60:
                break
            if elapsed >= slot * every * 60:
                # alternately a partition (Channel Access IOCs) and a reboot storm (pvAccess ones among them)
                if slot % 2 == 0:
                    first = (slot // 2 * partition) % max(1, len(ca) - partition)
                    results.append(fault(client, site, "partition", ca[first:first + partition]))
                else:
                    chosen = list(range(site.pva_iocs // 2)) + ca[-(storm - site.pva_iocs // 2):]
                    results.append(fault(client, site, "reboot storm", chosen))
                results[-1]["minute"] = elapsed / 60
                slot += 1
            client.command("wait 9")
            now = (time.monotonic() - start) / 60
            samples.append({"minute": now, **{name: s.stats()["rss_kb"] for name, s in samplers.items()}})
            if len(samples) % 30 == 0:
                say(f"minute {now:.1f} of {minutes}: resident " +
                    ", ".join(f"{name} {samples[-1][name] / 1024:.0f} MiB" for name in samplers))
        client.command("zero")
        client.command(f"wait {quiet}")
        report = client.report()
        results.append({"kind": "quiet minute", "gaps": {s: r["gaps"] + r["backwards"] for s, r in report.items()},
                        "repeats": {s: r["repeats"] for s, r in report.items()}})
    finally:
        client.close()
    return results, samples


def memory_followers(site, tmp, settle):
    """A library-only and a floor-only follower of the Channel Access names: their resident
    memory before linking and once following, per PV."""
    names = os.path.join(tmp, "ca-names.txt")
    with open(names, "w") as f:
        for k in range(site.pva_iocs, site.iocs):
            f.write("\n".join(sitenet.siteiocs.names(k, site.records)) + "\n")
    followers, per_pv = {}, {}
    for side in ("lib", "raw"):
        c = site.client()
        c.command(f"names {names}")
        before = c.stats()["rss_kb"]
        c.command(f"link {side}")
        c.command("follow")
        followers[side] = (c, before)
    count = (site.iocs - site.pva_iocs) * site.records
    for side, (c, before) in followers.items():
        c.command(f"wait {settle}", timeout=settle + 60)
        per_pv[side] = (c.stats()["rss_kb"] - before) * 1024 / count
    say(f"resident memory per followed PV: library {per_pv['lib']:.0f} B, floor {per_pv['raw']:.0f} B")
    return {side: c for side, (c, _) in followers.items()}, per_pv, count


def slope_per_hour(samples, key, after_minutes=10):
    """Least-squares slope of `key` after the first minutes, in % of its mean per hour."""
    points = [(s["minute"], s[key]) for s in samples if s["minute"] >= after_minutes]
    if len(points) < 3:
        return None
    mx = statistics.mean(p[0] for p in points)
    my = statistics.mean(p[1] for p in points)
    sxx = sum((x - mx) ** 2 for x, _ in points)
    if sxx == 0:
        return None
    slope = sum((x - mx) * (y - my) for x, y in points) / sxx  # per minute
    return slope * 60 / my * 100


# --- report ----------------------------------------------------------------------

def verdict(ok):
    return "yes" if ok else "**no**"


def write_report(out, args, data):
    connect, follow, faults, samples, per_pv = (data["connect"], data["follow"], data["faults"], data["samples"],
                                               data["per_pv"])
    cold = connect["cold"]
    cold_ratios = [c["lib"] / c["raw"] for c in cold if c["raw"] > 0]
    warm = connect["warm"]
    warm_ratios = [a / b for a, b in zip(warm["lib"], warm["floor+callback"])]
    commit = subprocess.run(["git", "-C", TOP, "rev-parse", "--short", "HEAD"], capture_output=True,
                            text=True).stdout.strip() or "unknown"
    lines = ["# The kit at site scale", "",
             f"Produced by `make site` on {os.cpu_count()} cores, {platform.machine()}, "
             f"{datetime.date.today().isoformat()}, commit {commit}: {args.iocs} IOCs in network namespaces, {args.records:,} records "
             f"each ({args.iocs * args.records:,} PVs; a tenth of them counters stepping at 1 Hz, "
             f"{args.iocs * args.records // 10:,} updates a second), the first {args.pva_iocs} IOCs over pvAccess "
             "too and named `pva://` by the client; one client namespace, channels found by the ordinary "
             "broadcast search. *The floor* is the same work done with plain libca in the same process, its "
             "channels created interleaved with the library's (it follows no `pva://` name). How the run "
             "works: [bench/site.py](../bench/site.py), [bench/site.cc](../bench/site.cc).", "",
             "## Goals", "",
             "| goal | bound | measured | 95 % interval of the median | met |", "|---|---:|---:|---:|:---:|"]

    def ratio_row(text, bound, ratios):
        m = median(ratios)
        interval = median_interval(ratios)
        shown = f"{interval[0]:.2f}-{interval[1]:.2f}" if interval else "n/a"
        ok = "at parity" if interval and interval[0] <= bound <= interval[1] else verdict(m is not None and m <= bound)
        return f"| {text} | at most {bound:.2f} | {m:.2f} | {shown} | {ok} |"

    lines.append(ratio_row(f"cold connect and read of {args.iocs * args.records:,} PVs: library / floor "
                           f"({len(cold)} rounds)", 1.10, cold_ratios))
    lines.append(ratio_row(f"list read of all once connected: getPVs / floor with callbacks "
                           f"({len(warm_ratios)} rounds)", 1.10, warm_ratios))
    session_faults = [f for f in faults if f["kind"] in ("partition", "reboot storm")]
    lib_lost, raw_lost = (sum(f["gaps"][side] + f.get("late", {}).get(side, 0) for f in faults)
                          for side in ("lib", "raw"))
    lines.append(f"| counter steps lost by the library that the floor beside it did not lose | 0 | "
                 f"{max(0, lib_lost - raw_lost)} (library {lib_lost}, floor {raw_lost}) | n/a | "
                 f"{verdict(lib_lost <= raw_lost)} |")
    pw, cm = follow["pvwatch"], follow["camonitor"]
    lines.append(f"| following {follow['names']:,} names: steps pvwatch lost where camonitor lost none | 0 | "
                 f"{max(0, pw['lost'] - cm['lost'])} (pvwatch {pw['lost']}, camonitor {cm['lost']}) | n/a | "
                 f"{verdict(pw['lost'] <= cm['lost'])} |")
    cpu_ratio = pw["cpu_per_update"] / cm["cpu_per_update"] if cm["cpu_per_update"] else None
    lines.append(f"| CPU per update, pvwatch / camonitor | at most 1.05 | {cpu_ratio:.2f} | n/a | "
                 f"{verdict(cpu_ratio is not None and cpu_ratio <= 1.05)} |")
    for kind, allowance in (("partition", 5.0), ("reboot storm", 1.0)):
        runs = [f for f in session_faults if f["kind"] == kind]
        if not runs:
            lines.append(f"| {kind}: fresh within {allowance:.0f} s of libca's reconnection | | not measured | | |")
            continue
        worst = max(f["fresh"]["lib"][0] - f["fresh"]["raw"][0] for f in runs)
        fresh_all = all(f["fresh"]["lib"][1] == 0 and f["fresh"]["raw"][1] == 0 for f in runs)
        once = all(f["wrong_events"]["lib"] == 0 for f in runs)
        lines.append(f"| {kind} of {runs[0]['iocs']} IOCs ({len(runs)} {'time' if len(runs) == 1 else 'times'}): every PV fresh, library at most "
                     f"{allowance:.0f} s after the floor | {allowance:.1f} s | {worst:+.2f} s, "
                     f"{'all fresh' if fresh_all else 'some not fresh'} | n/a | {verdict(fresh_all and worst <= allowance)} |")
        lines.append(f"| {kind}: down and up events exactly once per PV, none elsewhere | 0 PVs otherwise | "
                     f"{sum(f['wrong_events']['lib'] for f in runs)} | n/a | {verdict(once)} |")
    slope = slope_per_hour(samples, "lib")
    lines.append(f"| resident memory of the library's follower over {args.minutes} minutes, after the first ten: "
                 f"slope | under 1 % per hour | {'n/a' if slope is None else f'{slope:+.2f} %'} | n/a | "
                 f"{verdict(slope is not None and abs(slope) < 1)} |")
    extra = per_pv["lib"] - per_pv["raw"]
    lines.append(f"| resident memory per followed PV over the floor's | at most 200 B | {extra:.0f} B "
                 f"({per_pv['lib']:.0f} against {per_pv['raw']:.0f}) | n/a | {verdict(extra <= 200)} |")

    lines += ["", "## Connect and read (s)", "",
              "The Channel Access names on both sides; then the library goes on to the `pva://` names, "
              "which were connecting meanwhile (*all*).", "",
              "| round | library | floor | library / floor | faults | floor missing | library, all | faults, all |",
              "|---:|---:|---:|---:|---:|---:|---:|---:|"]
    for i, c in enumerate(cold):
        lines.append(f"| {i + 1} | {c['lib']:.2f} | {c['raw']:.2f} | {c['lib'] / c['raw']:.2f} | {c['faults']} | "
                     f"{c['missing']} | {c['all']:.2f} | {c['all_faults']} |")
    lines += ["", f"Warm list read of the Channel Access names (median of {len(warm_ratios)} rounds in turns): "
              f"getPVs {median(warm['lib']) * 1e3:.1f} ms, floor with callbacks "
              f"{median(warm['floor+callback']) * 1e3:.1f} ms" +
              (f"; getPVs of all, `pva://` names among them: {median(warm['lib mixed']) * 1e3:.1f} ms."
               if "lib mixed" in warm else "."),
              "", "## Faults in the session", "",
              "| minute | fault | IOCs | fresh after: library (s) | floor (s) | not fresh | events not once | "
              "steps lost: library | floor |", "|---:|---|---:|---:|---:|---:|---:|---:|---:|"]
    for f in session_faults:
        lines.append(f"| {f['minute']:.1f} | {f['kind']} | {f['iocs']} | {f['fresh']['lib'][0]:.2f} | "
                     f"{f['fresh']['raw'][0]:.2f} | {f['fresh']['lib'][1]} / {f['fresh']['raw'][1]} | "
                     f"{f['wrong_events']['lib']} / {f['wrong_events']['raw']} | {f['gaps']['lib']} | "
                     f"{f['gaps']['raw']} |")
    lines += ["", "Fresh: the time from the heal (or the restart) to the last PV of those IOCs with a value from "
              "after its new connection. The library and the floor see the same searches, beacons and "
              "circuits; their difference is what the library adds.", "",
              "![Resident memory through the session](site.png)", ""]
    os.makedirs(out, exist_ok=True)
    with open(os.path.join(out, "site.md"), "w") as f:
        f.write("\n".join(lines))
    with open(os.path.join(out, "site.json"), "w") as f:
        json.dump(data, f, indent=1, default=str)
    plot(out, samples, session_faults)


def plot(out, samples, faults):
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        say("no matplotlib: no plot")
        return
    fig, ax = plt.subplots(figsize=(8, 4))
    for key, label in (("lib", "library follower"), ("raw", "floor follower")):
        ax.plot([s["minute"] for s in samples], [s[key] / 1024 for s in samples], label=label)
    for f in faults:
        ax.axvline(f["minute"], color="grey", linestyle=":", linewidth=1)
    ax.set_xlabel("minute of the session (dotted: a partition or a reboot storm)")
    ax.set_ylabel("resident memory (MiB)")
    ax.set_ylim(0, max((s[k] for s in samples for k in ("lib", "raw")), default=1) / 1024 * 1.15)
    ax.legend()
    fig.tight_layout()
    fig.savefig(os.path.join(out, "site.png"), dpi=110)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--iocs", type=int, default=100)
    parser.add_argument("--records", type=int, default=1000)
    parser.add_argument("--pva-iocs", type=int, default=10 if softioc.kit_speaks_pva() else 0)
    parser.add_argument("--minutes", type=float, default=60)
    parser.add_argument("--rounds", type=int, default=3, help="cold connect rounds")
    parser.add_argument("--reads", type=int, default=30, help="warm list read rounds")
    parser.add_argument("--follow-seconds", type=int, default=60)
    parser.add_argument("--fault-every", type=float, default=10, help="minutes between faults in the session")
    parser.add_argument("--partition", type=int, default=10)
    parser.add_argument("--storm", type=int, default=20)
    parser.add_argument("--settle", type=int, default=30,
                        help="seconds the followers get to connect before they are measured")
    parser.add_argument("--quiet", type=int, default=60, help="seconds of the quiet end of the session")
    parser.add_argument("--out", default=os.path.join(TOP, "docs"))
    args = parser.parse_args()
    why_not = softioc.TestNetwork.available()
    if why_not:
        sys.exit(f"site.py: no test network here: {why_not}")
    with tempfile.TemporaryDirectory(prefix="zuvodav-site-") as tmp:
        site = sitenet.Site(tmp, args.iocs, args.records, args.pva_iocs, progress=say)
        with site:
            data = {"args": vars(args)}
            client = site.client()
            try:
                data["connect"] = connect_phase(client, args.rounds, args.reads)
            finally:
                client.close()
            data["follow"] = follow_phase(site, tmp, args.follow_seconds, args.settle)
            followers, data["per_pv"], data["followed"] = memory_followers(site, tmp, args.settle)
            try:
                data["faults"], data["samples"] = session_phase(site, args.minutes, args.fault_every, args.partition, args.storm,
                                                                followers, args.quiet)
            finally:
                for c in followers.values():
                    c.close()
        say("everything stopped; writing the report")
        write_report(args.out, args, data)
        say(f"wrote {os.path.join(args.out, 'site.md')}")


if __name__ == "__main__":
    sys.exit(run_main(main))
