"""The benchmarks' verdicts: a goal's figure is the statistic whose interval
the row shows, so that a verdict never rests on one figure while the
interval beside it is of another."""
import os
import sys
import types

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "bench"))
from figures import Turns  # noqa: E402
from goals import goal_rows  # noqa: E402


def row(figures, text):
    found = [r for r in goal_rows(figures) if r.startswith(f"| {text} |")]
    assert len(found) == 1, found
    return [cell.strip() for cell in found[0].strip("|").split("|")]


def test_a_list_read_is_judged_by_the_median_of_its_rounds_ratios():
    # One slow round of getPVs moves the ratio of the medians to 5.5; in every
    # other round both readers took the same time.
    floor = [1.0] * 11 + [10.0] * 9
    lib = [1.0] * 10 + [10.0] * 10
    figures = types.SimpleNamespace(list_reads={1000: Turns({"floor": floor, "getPVs": lib})})
    _, bound, measured, interval, verdict = row(figures, "list read, N = 1,000: getPVs / floor")
    assert (bound, measured, interval, verdict) == ("at most 1.10", "1.00", "1.00-1.00", "yes")


def test_a_cold_start_by_its_fastest_rounds_has_the_interval_of_that_ratio():
    # The fastest rounds are 1.30 apart, though most rounds take the same.
    floor = [2.0] + [3.0] * 19
    lib = [2.6] + [3.0] * 19
    figures = types.SimpleNamespace(cold={1: Turns({"floor+control": floor, "library": lib})})
    _, _, measured, interval, verdict = row(figures, "cold start, N = 1, fastest rounds: library / floor with control reads")
    low, high = (float(x) for x in interval.split("-"))
    assert measured == "1.30"
    assert low <= 1.30 <= high
    assert verdict in ("**no**", "at parity")


def test_a_figure_without_rounds_is_judged_by_itself():
    figures = types.SimpleNamespace(pyepics={1000: 0.5}, list_reads={1000: Turns({"getPVs": [0.01] * 3})})
    _, _, measured, interval, verdict = row(figures, "list read, N = 1,000: pyepics / getPVs")
    assert (measured, interval, verdict) == ("50.0", "n/a", "yes")
