"""The benchmarks' goals: one row per goal, with what it promises, how a
run's figures (figures.py) measure it, the bound (a number, or one the run's
figures give), whether that bound is a floor rather than a ceiling, how
figures are shown, and optionally the per-round ratios behind the figure,
whose median's own interval says whether the bound can be told from the
noise at all.  The
hand-kept notes on the figures are in docs/bench-notes.md."""
import collections
import random
import statistics

from measure import FOLLOW_RATES, PVA_RECORDS, SITE_PVS, THREADS

# `rounds` gives the per-round samples behind the figure and `statistic` what
# the figure is of them (the median of per-round ratios unless said): with
# them the figure shown is that statistic, and its interval is of the same.
Goal = collections.namedtuple("Goal", "text measure bound at_least shown rounds statistic",
                              defaults=(None, None))


def bootstrap_interval(samples, statistic, resamples=2000):
    """The 95 % interval of a statistic of the rounds: the rounds resampled
    with replacement (a bootstrap), the 2.5th and 97.5th percentiles of the
    resamples' statistic.  The noise of a median is this, not the spread of
    single rounds.  Seeded: the same rounds give the same interval."""
    if not samples or len(samples) < 4:
        return None
    rng = random.Random(1)
    n = len(samples)
    values = sorted(statistic(rng.choices(samples, k=n)) for _ in range(resamples))
    return values[int(0.025 * resamples)], values[int(0.975 * resamples) - 1]


def median_interval(ratios, resamples=2000):
    """The 95 % interval of the rounds' median ratio."""
    return bootstrap_interval(ratios, statistics.median, resamples)


def fastest_ratio(pairs):
    """Of rounds taken in turns, (a, b) each: a's fastest over b's fastest."""
    return min(a for a, _ in pairs) / min(b for _, b in pairs)


def times(value):
    return f"{value:.2f}"


def tenths(value):
    return f"{value:.1f}"


def bytes_over(value):
    return f"{value:.0f} B over the floor"


def milliseconds(value):
    return f"{value * 1e3:.3f} ms"


def _list(n, a="getPVs", b="floor"):
    return lambda f: f.list_reads[n].ratio(a, b)


def _list_rounds(n):
    return lambda f: f.list_reads[n].ratios("getPVs", "floor")


def _pyepics(n):
    return lambda f: f.pyepics[n] / f.list_reads[n].median("getPVs")


def _network(n, floor):
    return lambda f: f.network[n].list_reads.ratio("getPVs", floor)


def _network_rounds(n, floor):
    return lambda f: f.network[n].list_reads.ratios("getPVs", floor)


def _cold_fastest(n):
    return lambda f: fastest_ratio(_cold_pairs(n)(f))


def _cold_pairs(n):
    """The cold start's rounds, library and floor with control reads side by
    side (they take turns within each round)."""
    def pairs(f):
        a, b = f.cold[n].rounds["library"], f.cold[n].rounds["floor+control"]
        return list(zip(a, b)) if len(a) == len(b) else None
    return pairs


def _cold(n, floor):
    return lambda f: f.cold[n].ratio("library", floor)


def _cold_rounds(n, floor):
    return lambda f: f.cold[n].ratios("library", floor)


# Following a counter: the two readers' Following records of a run.
def _ca_follow(label):
    return lambda f: (f.follow[label]["pvwatch"], f.follow[label]["camonitor"])


def _pva_follow(f):
    return f.pva.follow["pvwatch"], f.pva.follow["pvmonitor"]


def _group_follow(f):
    return f.structures.follow["pvwatch"], f.structures.follow["pvmonitor"]


# Updates per second: of the counter's steps that both readers followed.
def _rate(pair):
    return lambda f: pair(f)[0].received / pair(f)[1].received


def _cpu(pair):
    return lambda f: pair(f)[0].cpu_per_update / pair(f)[1].cpu_per_update


def _session_ratios(pair, figure):
    """Per session (the readers started in turn): figure 0 is the steps
    followed, 1 the CPU per update.  A wake-up's cost moves from session to
    session with where the scheduler puts the threads, so these are the
    rounds of a following goal."""
    def ratios(f):
        a, b = pair(f)
        if len(a.sessions) != len(b.sessions):
            return None
        return [x[figure] / y[figure] for x, y in zip(a.sessions, b.sessions) if y[figure]]
    return ratios


GOALS = [
    Goal("list read, N = 1,000: getPVs / floor", _list(1000), 1.10, False, times, _list_rounds(1000)),
    Goal("list read, N = 10,000: getPVs / floor", _list(10000), 1.05, False, times, _list_rounds(10000)),
    Goal("list read, N = 10,000: libca floor / getPVs of as many loc:// PVs", lambda f: 1.0 / f.local[10000].ratio(
        "getPVs loc://", "floor"), 10, True, tenths, lambda f: f.local[10000].ratios("floor", "getPVs loc://")),
    Goal("list read, N = 1,000: pyepics / getPVs", _pyepics(1000), 10, True, tenths),
    Goal("list read, N = 10,000: pyepics / getPVs", _pyepics(10000), 10, True, tenths),
    Goal("list read, 1 IOC of a test network: getPVs / floor", _network(1, "floor"), 1.10, False, times,
         _network_rounds(1, "floor")),
] + [
    # the cheapest read with a callback per reply: what any reader that tells
    # each PV of its own reply pays at least (the plain floor's column stays in
    # the report's table)
    Goal(f"list read, {n} IOCs of a test network: getPVs / floor with a callback per reply",
         _network(n, "floor+callback"), 1.05, False, times, _network_rounds(n, "floor+callback"))
    for n in (4, 16)
] + [
    Goal(f"cold start, N = {n:,}, fastest rounds: library / floor with control reads", _cold_fastest(n), 1.05,
         False, times, _cold_pairs(n), fastest_ratio)
    for n in (1, 100, 1000)
] + [
    Goal(f"cold start, N = {n:,}, medians: library / floor", _cold(n, "floor"), 1.25, False, times,
         _cold_rounds(n, "floor"))
    for n in (1000, 10000)
] + [
    Goal(f"cold start, {n} IOCs of a test network: library / floor with control reads",
         lambda f, n=n: f.network[n].cold.ratio("library", "floor+control"), 1.05, False, times,
         lambda f, n=n: f.network[n].cold.ratios("library", "floor+control"))
    for n in (4, 16)
] + [
    Goal("one PV, whole process: pvshow / caget", lambda f: f.one_pv.seconds.ratio("pvshow", "caget"), 1.02, False,
         times, lambda f: f.one_pv.seconds.ratios("pvshow", "caget")),
    Goal("heap per linked and read PV (at the largest N), over a floor that keeps each value and its control "
         "information (mallinfo2)", lambda f: f.memory.library.heap - f.memory.floor.heap, 150, False, bytes_over),
    Goal("the same, heap asked of malloc (heaptrack)", lambda f: f.memory.heaptrack[0], 150, False, bytes_over),
    Goal("the same, resident (at most the PV's object and its block of buffers)",
         lambda f: f.memory.library.resident - f.memory.floor.resident, lambda f: f.memory.buffers, False,
         bytes_over),
    Goal("setwaitmt wakes within 1 ms of DONE (median)", lambda f: f.wakeup["setwaitmt"].delay, 0.001, False,
         milliseconds),
    Goal("one write with completion, whole process: putWait / caput -c",
         lambda f: f.put_wait.seconds.ratio("putWait", "caput"), 1.00, False, times,
         lambda f: f.put_wait.seconds.ratios("putWait", "caput")),
] + [
    Goal(f"pvwatch / camonitor, updates per second ({label})", _rate(_ca_follow(label)), 0.99, True, times,
         _session_ratios(_ca_follow(label), 0))
    for label in FOLLOW_RATES
] + [
    Goal(f"pvwatch / camonitor, CPU per update ({label})", _cpu(_ca_follow(label)), 1.00, False, times,
         _session_ratios(_ca_follow(label), 1))
    for label in FOLLOW_RATES
] + [
    Goal(f"{THREADS} threads, each a getPVs of 1,000 PVs of its own in a loop: list reads per second "
         "against one thread's", lambda f: f.threads.ratio(f"{THREADS} threads", "1 thread"), 6.0, True, times,
         lambda f: f.threads.ratios(f"{THREADS} threads", "1 thread")),
    Goal("one PV over pvAccess, whole process: pvshow pva:// / pvget",
         lambda f: f.pva.one_pv.seconds.ratio("pvshow", "pvget"), 1.05, False, times,
         lambda f: f.pva.one_pv.seconds.ratios("pvshow", "pvget")),
    Goal(f"list read over pvAccess, N = {PVA_RECORDS:,}: getPVs / pvac floor",
         lambda f: f.pva.list_reads.ratio("getPVs", "floor"), 1.10, False, times,
         lambda f: f.pva.list_reads.ratios("getPVs", "floor")),
    Goal("pvwatch pva:// / pvmonitor, updates per second (about 1 kHz)", _rate(_pva_follow), 1.00, True, times,
         _session_ratios(_pva_follow, 0)),
    Goal("pvwatch pva:// / pvmonitor, CPU per update (about 1 kHz)", _cpu(_pva_follow), 1.00, False, times,
         _session_ratios(_pva_follow, 1)),
    Goal("a group of records, whole process: pvshow pva://GROUP / pvget GROUP",
         lambda f: f.structures.group.seconds.ratio("pvshow", "pvget"), 1.05, False, times,
         lambda f: f.structures.group.seconds.ratios("pvshow", "pvget")),
    Goal("a group's member followed, CPU per update: pvwatch pva://GROUP/x / pvmonitor GROUP",
         _cpu(_group_follow), 1.05, False, times, _session_ratios(_group_follow, 1)),
    Goal("an NTTable of 100,000 rows and 4 columns read and printed: pvshow / pvget",
         lambda f: f.structures.table.seconds.ratio("pvshow", "pvget"), 1.05, False, times,
         lambda f: f.structures.table.seconds.ratios("pvshow", "pvget")),
    Goal("the same, the PV's heap / the table's own bytes",
         lambda f: f.structures.table_memory[0] / f.structures.table_memory[1], 1.2, False, times),
] + [
    Goal(f"a site's monitoring, {SITE_PVS:,} PVs at 10 Hz with property changes: pvwatch -f / {other}, CPU",
         lambda f, site=site: getattr(f, site).cpu.ratio("pvwatch", "other"), 1.00, False, times,
         lambda f, site=site: getattr(f, site).cpu.ratios("pvwatch", "other"))
    for site, other in (("site_ca", "camonitor -m vap"), ("site_pva", "pvmonitor"))
] + [
    # the fewest of any round: a window's edges cut a few lines of each PV
    Goal(f"the same, pvwatch's updates printed / made at the IOC ({site[5:]}, the fewest of the rounds)",
         lambda f, site=site: min(getattr(f, site).updates.rounds["pvwatch"]) / getattr(f, site).expected, 0.99,
         True, times)
    for site in ("site_ca", "site_pva")
]

# What a figure this run has not got raises in a goal's lambdas.
NOT_MEASURED = (KeyError, IndexError, TypeError, AttributeError, ZeroDivisionError, statistics.StatisticsError)


def _of(f, figures):
    try:
        return f(figures)
    except NOT_MEASURED:
        return None


def goal_rows(figures):
    rows = []
    for goal in GOALS:
        value = _of(goal.measure, figures)
        if value is None:
            rows.append(f"| {goal.text} | not measured | | | |")
            continue
        limit = goal.bound(figures) if callable(goal.bound) else goal.bound
        bound = ("at least " if goal.at_least else "at most ") + goal.shown(limit)
        statistic = goal.statistic or statistics.median
        samples = _of(goal.rounds, figures) if goal.rounds else None
        interval = bootstrap_interval(samples, statistic)
        if interval is not None:
            # the figure whose interval it is (not, say, a ratio of the medians)
            value = statistic(samples)
        ok = value >= limit if goal.at_least else value <= limit
        # a bound inside the figure's own interval cannot be told from the noise
        if interval is not None and interval[0] <= limit <= interval[1]:
            verdict = "at parity"
        else:
            verdict = "yes" if ok else "**no**"
        shown = f"{goal.shown(interval[0])}-{goal.shown(interval[1])}" if interval else "n/a"
        rows.append(f"| {goal.text} | {bound} | {goal.shown(value)} | {shown} | {verdict} |")
    return rows
