"""The site-scale run at its smaller size: 10 IOCs of 1,000 records each (a
tenth of them counters stepping at 1 Hz, one IOC over pvAccess too) on the
test network, followed by the library and by plain libca side by side in one
client (tests/sitenet.py), through a partition and a reboot storm.  Every
counter step is counted on both sides: the library may miss none that the
floor beside it does not."""
import subprocess

import pytest

import softioc
from conftest import program

import sitenet  # tests/sitenet.py

IOCS = 10
PVA_IOCS = 1 if softioc.kit_speaks_pva() else 0
RECORDS = 1000
# the client gives up on a silent circuit after twice this (an echo unanswered)
CONN_TMO = 5
WHY_NOT = softioc.TestNetwork.available()
pytestmark = pytest.mark.skipif(WHY_NOT is not None, reason=f"no test network: {WHY_NOT}")


@pytest.fixture(scope="module")
def site(tmp_path_factory):
    with sitenet.Site(str(tmp_path_factory.mktemp("site")), IOCS, RECORDS, PVA_IOCS) as s:
        yield s


@pytest.fixture(scope="module")
def client(site):
    c = site.client({"EPICS_CA_CONN_TMO": str(CONN_TMO)})
    try:
        cold = c.cold(60)
        assert (cold["faults"], cold["missing"], cold["all_faults"]) == (0, 0, 0), cold
        c.command("follow")
        c.command("wait 2")
        yield c
    finally:
        c.close()


def every_pv_once(events, downs, ups, pvs):
    return events == {(downs, ups): pvs}


def test_connect_read_and_follow_every_pv(client):
    client.command("zero")
    client.command("wait 3.5")
    report = client.report()
    for side, pvs in (("lib", IOCS * RECORDS), ("raw", (IOCS - PVA_IOCS) * RECORDS)):
        assert report[side]["pvs"] == report[side]["connected"] == pvs, side
        # each counter stepped three times at least, and each step came once
        assert report[side]["updates"] >= 3 * pvs // 10, side
        assert (report[side]["gaps"], report[side]["repeats"], report[side]["backwards"]) == (0, 0, 0), side


def check_after(client, affected, fresh, allowance):
    print("fresh (seconds, missing):", fresh)
    # every PV of the affected IOCs fresh, on both sides, the library within
    # `allowance` of libca's own reconnection
    for side in ("lib", "raw"):
        assert fresh[side][1] == 0, f"{side}: {fresh[side][1]} PVs not fresh"
    assert fresh["lib"][0] <= fresh["raw"][0] + allowance, fresh
    report = client.report()
    counts = {side: {k: report[side][k] for k in ("updates", "gaps", "repeats", "backwards", "late")}
              for side in ("lib", "raw")}
    print("counts:", counts)  # both sides, beside the one that failed
    for side in ("lib", "raw"):
        r = report[side]
        assert r["connected"] == r["pvs"], side
        for p, events in r["events"].items():
            assert every_pv_once(events, *((1, 1) if p in affected else (0, 0)), RECORDS), (side, p, events)
        # no counter step lost or doubled elsewhere, nor within a connection there
        assert (r["gaps"], r["repeats"], r["backwards"]) == (0, 0, 0), side


def test_a_partition_healed(site, client):
    cut = [2, 3]
    affected = [sitenet.prefix(k) for k in cut]
    client.command("zero")
    site.cut(cut)
    try:
        assert client.wait_for_downs(affected, 4 * CONN_TMO + 10), "the cut IOCs' PVs did not all go down once"
        client.command("wait 2")
    finally:
        site.heal()
    client.command("mark")
    fresh = client.fresh(90, affected)
    check_after(client, affected, fresh, 5.0)


def test_a_reboot_storm(site, client):
    storm = list(range(PVA_IOCS, PVA_IOCS + 3)) + list(range(PVA_IOCS))
    affected = [sitenet.prefix(k) for k in storm]
    client.command("zero")
    site.stop_iocs(storm)
    assert client.wait_for_downs(affected, 10), "the stopped IOCs' PVs did not all go down once"
    client.command("mark")
    site.start_iocs(storm)
    fresh = client.fresh(90, affected)
    check_after(client, affected, fresh, 1.0)


def test_pvwatch_follows_a_names_file(site, tmp_path):
    counters = [n for n in sitenet.siteiocs.names(4, RECORDS) if sitenet.siteiocs.is_counter(n)][:20]
    names = tmp_path / "names.txt"
    # a comment, blank lines, blanks around names and a name twice
    names.write_text("# counters of S004\n\n" + "\n".join(f"  {n}\t" for n in counters) + f"\n{counters[0]}\n")
    proc = subprocess.run(site.network.client_command([program("pvwatch"), "-n", str(3 * len(counters)),
                                                       "-f", str(names)]),
                          env=site.network.client_env(), capture_output=True, text=True, timeout=60)
    assert proc.returncode == 0, proc.stderr
    assert proc.stderr == f"pvwatch: {names}:{len(counters) + 3}: {counters[0]} is listed already " \
                         f"({names}:3); followed once\n"
    seen = {}
    for line in proc.stdout.splitlines():
        name, value = line.split()[0], int(float(line.split()[-1]))
        seen.setdefault(name, []).append(value)
    assert sorted(seen) == sorted(counters)
    # followed once: each update once, one step apart
    for values in seen.values():
        assert all(b == a + 1 for a, b in zip(values, values[1:])), values
