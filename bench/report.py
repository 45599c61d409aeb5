"""The benchmarks' report: docs/bench.md (the goals' table, then a section
per measurement) and its plots, from a run's figures (figures.py)."""
import datetime
import os
import platform

from goals import goal_rows
from measure import NETWORK_PVS, THREADS


def ms(seconds):
    return f"{seconds * 1e3:.3f}"


def section_header(f, smoke):
    return ["# Benchmarks", "",
            f"Produced by `make bench` ({'smoke run' if smoke else 'full run'}) on "
            f"{os.cpu_count()} cores, {platform.machine()}, EPICS base {f.epics}, "
            f"{datetime.date.today().isoformat()}. One softIoc on loopback serving "
            f"{f.records} records; medians over {f.rounds} rounds ({f.list_rounds} for floor "
            "and getPVs in the list reads), each comparison side by side. "
            "What the figures show, and why, is in [bench-notes.md](bench-notes.md).",
            "", "The *libca floor* is the same work done with plain libca in the same process, the way "
            "`caget` does it: one `ca_array_get` per channel and one `ca_pend_io` for all the replies. "
            "Where both read at once, their channels are created in turns of 100. Cold starts have one "
            "reader's channels at a time, and library, floor and floor with control reads take turns at every "
            "place in a round. IOCs and clients run without the right to real-time priorities, as under "
            "users' accounts."]


def section_goals(f, smoke):
    return ["", "## Goals", "",
            "Where the readers took turns round by round, the figure measured is the median of the "
            "per-round ratios (for the fastest rounds, the fastest round's over the fastest round's), and "
            "the interval is that figure's 95 % interval (a bootstrap over the rounds; where readers follow "
            "a counter, its rounds are the sessions that start the readers in turn); a bound inside it is "
            "\"at parity\": the rounds cannot tell it from the noise, and one outside it is met or not. "
            "The tables below give each reader's own medians.", "",
            "| goal | bound | measured | its 95 % interval | met |", "|---|---:|---:|---:|:---:|"] + goal_rows(f)


def section_list_read(f, smoke):
    lines = ["", "## List read of N connected PVs (ms)", "",
             "| N | libca floor | getPVs | N x get | pyepics caget_many | getPVs / floor | pyepics / getPVs |",
             "|---:|---:|---:|---:|---:|---:|---:|"]
    for n in sorted(f.list_reads):
        row = f.list_reads[n]
        py = f.pyepics.get(n) if f.pyepics else None
        py_ms, py_ratio = (ms(py), f"{py / row.median('getPVs'):.1f}") if py else ("n/a", "n/a")
        lines.append(f"| {n} | {ms(row.median('floor'))} | {ms(row.median('getPVs'))} | {ms(row.median('get'))} | "
                     f"{py_ms} | {row.ratio('getPVs', 'floor'):.2f} | {py_ratio} |")
    prof = f.profile
    if prof:
        lines += ["", f"Where the CPU time of floor and getPVs goes at N = {max(f.list_reads)} (perf, cpu-clock "
                  "samples of the whole process, both readers taking turns):", "",
                  "| kernel | libc | libca | libCom | the library's own code |", "|---:|---:|---:|---:|---:|",
                  f"| {prof['kernel']:.1f} % | {prof['libc']:.1f} % | {prof['libca']:.1f} % | "
                  f"{prof['libCom']:.1f} % | {prof['the library']:.2f} % |"]
    return lines + ["", "![List read time against N](listread.png)"]


def section_cold_start(f, smoke):
    lines = ["", "## Cold start: create N PVs and read them once (ms)", "",
             "The *floor with control reads* asks each channel for its control information before its value, "
             "as the library does at each connection: the same requests.", "",
             "| N | libca floor | floor with control reads | library | caget process | library / floor | "
             "library / floor with control reads |", "|---:|---:|---:|---:|---:|---:|---:|"]
    for n in sorted(f.cold):
        c = f.cold[n]
        cg = f.caget.get(n)
        lines.append(f"| {n} | {ms(c.median('floor'))} | {ms(c.median('floor+control'))} | "
                     f"{ms(c.median('library'))} | {ms(cg) if cg else 'n/a'} | {c.ratio('library', 'floor'):.2f} | "
                     f"{c.ratio('library', 'floor+control'):.2f} |")
    lines += ["", "The fastest rounds side by side (ms), and the rounds in which libca searched again (\"k of n\": "
              "k of a reader's n rounds took 15 ms or more over its fastest):", "",
              "| N | floor: searched again | library: searched again | fastest floor | fastest floor with "
              "control reads | fastest library | fastest library / fastest floor with control reads |",
              "|---:|---:|---:|---:|---:|---:|---:|"]
    for n in sorted(f.cold):
        c = f.cold[n]
        again = lambda rs: f"{sum(1 for r in rs if r > min(rs) + 0.015)} of {len(rs)}"  # noqa: E731
        lines.append(f"| {n} | {again(c.rounds['floor'])} | {again(c.rounds['library'])} | "
                     f"{ms(c.fastest('floor'))} | {ms(c.fastest('floor+control'))} | {ms(c.fastest('library'))} | "
                     f"{c.fastest('library') / c.fastest('floor+control'):.2f} |")
    return lines


def section_one_pv(f, smoke):
    one = f.one_pv
    lines = ["", "## One PV, whole process (ms)", ""]
    if one:
        lines += ["| pvshow | caget | pvshow / caget | CPU per process: pvshow | CPU per process: caget |",
                  "|---:|---:|---:|---:|---:|",
                  f"| {ms(one.seconds.median('pvshow'))} | {ms(one.seconds.median('caget'))} | "
                  f"{one.seconds.ratio('pvshow', 'caget'):.2f} | {ms(one.cpu.median('pvshow'))} | "
                  f"{ms(one.cpu.median('caget'))} |"]
    else:
        lines.append("not measured.")
    lines += ["", "Where one PV's time goes (ms from the start of main, fresh processes, medians):", "",
              "| reader | channel connected | value in hand | connected to value |", "|---|---:|---:|---:|"]
    for label, key in (("library (`get(2.0)`, as pvshow)", "library"),
                       ("libca floor (`ca_pend_io`, as caget)", "floor")):
        row = f.first[key]
        lines.append(f"| {label} | {ms(row.connected)} | {ms(row.read)} | {ms(row.read - row.connected)} |")
    return lines


def section_memory(f, smoke):
    mem = f.memory
    lib, floor = mem.library, mem.floor
    lines = ["", f"## Memory per linked and read PV at N = {mem.n:,} (bytes)", "",
             "The floor keeps what a PV keeps: each channel's value and its control information.", "",
             "| measure | libca floor | library | difference |", "|---|---:|---:|---:|",
             f"| resident (/proc/self/statm) | {floor.resident:.0f} | {lib.resident:.0f} | "
             f"{lib.resident - floor.resident:.0f} |",
             f"| heap in use, malloc's block headers included (mallinfo2) | {floor.heap:.0f} | "
             f"{lib.heap:.0f} | {lib.heap - floor.heap:.0f} |"]
    if mem.heaptrack:
        more, allocations = mem.heaptrack
        lines += ["", f"heaptrack, library run against floor run: {more:.0f} B more asked of malloc per PV, "
                  f"in {allocations:.2f} more allocations per PV. A PV's object is {mem.object} B; with its one "
                  f"block of value and control buffers and malloc's 16 B per block it is {mem.buffers} B."]
    return lines


def section_network(f, smoke):
    if not f.network:
        return []
    lines = ["", f"## Many servers: {NETWORK_PVS[smoke]:,} PVs spread over N IOCs of a test network (ms)", "",
             "IOCs in network namespaces of their own on a private bridge, the client in another, channels "
             "found by the ordinary broadcast search.", "",
             "| IOCs | PVs each | list: floor | list: floor with a callback per reply | list: getPVs | "
             "getPVs / floor | getPVs / callback floor | pyepics caget_many | "
             "cold: floor | cold: floor with control reads | cold: library | library / floor with control reads |",
             "|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|"]
    for n, row in sorted(f.network.items()):
        lr, c = row.list_reads, row.cold
        py = ms(row.pyepics) if row.pyepics else "n/a"
        lines.append(f"| {n} | {NETWORK_PVS[smoke] // n:,} | {ms(lr.median('floor'))} | "
                     f"{ms(lr.median('floor+callback'))} | {ms(lr.median('getPVs'))} | "
                     f"{lr.ratio('getPVs', 'floor'):.2f} | {lr.ratio('getPVs', 'floor+callback'):.2f} | {py} | "
                     f"{ms(c.median('floor'))} | {ms(c.median('floor+control'))} | {ms(c.median('library'))} | "
                     f"{c.ratio('library', 'floor+control'):.2f} |")
    return lines + ["", "![Reading across N IOCs](servers.png)"]


def section_following(f, smoke):
    lines = ["", "## Following changes (pvwatch and camonitor side by side, one counting record)", "",
             "| counter | pvwatch updates/s | camonitor updates/s | pvwatch CPU/update | camonitor CPU/update |",
             "|---|---:|---:|---:|---:|"]
    for label, row in f.follow.items():
        lines.append(f"| {label} | {row['pvwatch'].rate:,.0f} | {row['camonitor'].rate:,.0f} | "
                     f"{row['pvwatch'].cpu_per_update * 1e6:.1f} µs | {row['camonitor'].cpu_per_update * 1e6:.1f} µs |")
    pw = f.put_wait
    if pw:
        lines += ["", "| one write with completion, whole process | library (`putWait`) | `caput -c` | ratio |",
                  "|---|---:|---:|---:|",
                  f"| median | {ms(pw.seconds.median('putWait'))} ms | {ms(pw.seconds.median('caput'))} ms | "
                  f"{pw.seconds.ratio('putWait', 'caput'):.2f} |"]
    w = f.wakeup
    lines += ["", "## DONE to wake-up", "",
              "| program | median delay after DONE (ms) | CPU while waiting for a "
              f"{f.long_move_s:.0f} s move (ms) |", "|---|---:|---:|",
              f"| setwait (polls every 10 ms) | {ms(w['setwait'].delay)} | {ms(w['setwait'].cpu)} |",
              f"| setwaitmt (event) | {ms(w['setwaitmt'].delay)} | {ms(w['setwaitmt'].cpu)} |"]
    return lines


def section_pva(f, smoke):
    pva = f.pva
    if not pva:
        return []
    lr, one, follow = pva.list_reads, pva.one_pv.seconds, pva.follow
    pw, pm = follow["pvwatch"], follow["pvmonitor"]
    return ["", "## The same PV over pvAccess (one softIocPVA on loopback)", "",
            "The *pvac floor* issues the same gets in the same process through pvAccess' own simple client "
            "(one `pvac::ClientChannel::get` per channel, one wait for the last reply); channels created in "
            f"turns of 100, the rounds of {pva.list_processes} processes taken together. Whole processes run in "
            "turns, each round in the other order.", "",
            "| measure | library | pvAccess' own | ratio |", "|---|---:|---:|---:|",
            f"| list read of {pva.n:,} PVs (ms): getPVs, pvac floor | {ms(lr.median('getPVs'))} | "
            f"{ms(lr.median('floor'))} | {lr.ratio('getPVs', 'floor'):.2f} |",
            f"| one PV, whole process (ms): `pvshow pva://NAME`, `pvget NAME` | {ms(one.median('pvshow'))} | "
            f"{ms(one.median('pvget'))} | {one.ratio('pvshow', 'pvget'):.2f} |",
            f"| following a counter at about 1 kHz, updates/s: pvwatch, pvmonitor | {pw.rate:,.0f} | "
            f"{pm.rate:,.0f} | {pw.rate / pm.rate:.2f} |",
            f"| the same, CPU per update (µs) | {pw.cpu_per_update * 1e6:.1f} | {pm.cpu_per_update * 1e6:.1f} | "
            f"{pw.cpu_per_update / pm.cpu_per_update:.2f} |"]


def section_structures(f, smoke):
    st = f.structures
    if not st:
        return []
    group, table, pw, pm = st.group.seconds, st.table.seconds, st.follow["pvwatch"], st.follow["pvmonitor"]
    pv_bytes, own = st.table_memory
    return ["", "## Whole pvAccess structures", "",
            "softIocPVA's group `TEST:GROUP` and an NTTable of the tests' own pvAccess server "
            "(`tests/support/pvaserver.cc`), against pvAccess' own clients; whole processes in turns.", "",
            "| measure | library | pvAccess' own | ratio |", "|---|---:|---:|---:|",
            f"| a group, whole process (ms): `pvshow pva://TEST:GROUP`, `pvget TEST:GROUP` | "
            f"{ms(group.median('pvshow'))} | {ms(group.median('pvget'))} | {group.ratio('pvshow', 'pvget'):.2f} |",
            f"| an NTTable of {st.table_rows:,} rows, read and printed (ms) | {ms(table.median('pvshow'))} | "
            f"{ms(table.median('pvget'))} | {table.ratio('pvshow', 'pvget'):.2f} |",
            f"| its PV's heap, the table's own bytes (MB) | {pv_bytes / 1e6:.2f} | {own / 1e6:.2f} | "
            f"{pv_bytes / own:.3f} |",
            f"| a group's member at about 1 kHz, CPU per update (µs): `pvwatch pva://COUNT:GROUP/n`, "
            f"`pvmonitor COUNT:GROUP` | {pw.cpu_per_update * 1e6:.1f} | {pm.cpu_per_update * 1e6:.1f} | "
            f"{pw.cpu_per_update / pm.cpu_per_update:.2f} |"]


def section_site(f, smoke):
    rows = [(label, site) for label, site in (("Channel Access, `camonitor -m vap`", f.site_ca),
                                              ("pvAccess, `pvmonitor`", f.site_pva)) if site]
    if not rows:
        return []
    n, seconds = rows[0][1].n, rows[0][1].seconds
    lines = ["", f"## A site's monitoring: {n:,} PVs at 10 Hz", "",
             f"`pvwatch -f` of {n:,} records that count at the 0.1 s scan, with property changes followed, "
             f"and the base's own reader of the same names, one process at a time in turns; each round "
             f"{seconds:.0f} s after the connections.", "",
             "| protocol, other reader | CPU s per round: pvwatch | other | ratio | updates per round: pvwatch "
             "| other | made |", "|---|---:|---:|---:|---:|---:|---:|"]
    for label, site in rows:
        lines.append(f"| {label} | {site.cpu.median('pvwatch'):.2f} | {site.cpu.median('other'):.2f} | "
                     f"{site.cpu.ratio('pvwatch', 'other'):.2f} | {site.updates.median('pvwatch'):,.0f} | "
                     f"{site.updates.median('other'):,.0f} | {site.expected:,.0f} |")
    return lines


def section_threads(f, smoke):
    if not f.threads:
        return []
    many, one = f.threads.median(f"{THREADS} threads"), f.threads.median("1 thread")
    return ["", f"## List reads on many threads ({f.threads_n:,} PVs each)", "",
            f"Each thread makes its own PVs (a context of its own), on an IOC of its own of a test network, and "
            f"reads them with getPVs in a loop for 2 s; one thread and {THREADS} at once take turns, round by "
            "round.", "",
            "| threads | list reads per second (median) | PVs read per second |", "|---:|---:|---:|",
            f"| 1 | {one:,.0f} | {one * f.threads_n:,.0f} |",
            f"| {THREADS} | {many:,.0f} | {many * f.threads_n:,.0f} |"]


def section_missing(f, smoke):
    if not f.missing:
        return []
    return ["", "Not measured in this run: " + ", ".join(f.missing) + "."]


SECTIONS = [section_header, section_goals, section_list_read, section_cold_start, section_one_pv, section_memory,
            section_network, section_threads, section_following, section_pva, section_structures, section_site,
            section_missing]


def write_report(out, f, smoke):
    os.makedirs(out, exist_ok=True)
    write_plots(out, f)  # first: a plot it cannot make is named in the report
    lines = []
    for section in SECTIONS:
        lines += section(f, smoke)
    with open(os.path.join(out, "bench.md"), "w") as md:
        md.write("\n".join(lines) + "\n")


def write_plots(out, f):
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        f.missing.append("the plot (matplotlib)")
        return
    sizes = sorted(f.list_reads)
    series = [(label, [f.list_reads[n].median(reader) for n in sizes])
              for label, reader in (("libca floor", "floor"), ("getPVs", "getPVs"), ("N x get", "get"))]
    if f.pyepics:
        series.append(("pyepics caget_many", [f.pyepics[n] for n in sizes]))
    plot(plt, os.path.join(out, "listread.png"), sizes, series, "PVs read (N)", "time per list read (ms)",
         "List read of N connected PVs, one loopback IOC")
    net = f.network
    if net:
        counts = sorted(net)
        series = [("list read: libca floor", [net[n].list_reads.median("floor") for n in counts]),
                  ("list read: getPVs", [net[n].list_reads.median("getPVs") for n in counts]),
                  ("cold start: libca floor with control reads", [net[n].cold.median("floor+control")
                                                                  for n in counts]),
                  ("cold start: library", [net[n].cold.median("library") for n in counts])]
        if all(net[n].pyepics for n in counts):
            series.append(("list read: pyepics caget_many", [net[n].pyepics for n in counts]))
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
