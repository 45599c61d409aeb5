"""A site on a TestNetwork: IOCs serving the records of tests/db/siteiocs.py, and
the site client (bench/site.cc, zuvodav_site) in the client's namespace,
following every name of the site's names file with the library and with the
plain libca floor side by side.  The site-scale run (bench/site.py) and its
smaller case among the tests (tests/programs/test_site.py) both stand on it."""
import concurrent.futures
import os
import sys
import time

import pexpect

import softioc

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "db"))
import siteiocs  # noqa: E402  (the one generator of the site's records and names)

prefix = siteiocs.prefix


def client_program():
    return os.path.join(softioc.build_dir(), "bench", "zuvodav_site")


class SiteError(RuntimeError):
    pass


class Site:
    """`iocs` IOCs of `records` records each; the first `pva_iocs` of them
    softIocPVA, their names given to the client with "pva://"."""

    def __init__(self, workdir, iocs, records_per_ioc=siteiocs.RECORDS, pva_iocs=0, progress=None):
        self.workdir = workdir
        self.iocs = iocs
        self.records = records_per_ioc
        self.pva_iocs = pva_iocs
        self.progress = progress or (lambda text: None)
        self.network = softioc.TestNetwork(iocs)
        self.names_file = os.path.join(workdir, "names.txt")

    def start(self):
        try:
            self.network.start()
            self.progress(f"network of {self.iocs} IOC namespaces and a client's up")
            for k in range(self.iocs):
                db = os.path.join(self.workdir, f"{prefix(k)}.db")
                siteiocs.write_ioc(db, k, self.records)
                self.network.ioc(k, [db], ready_timeout=120, pva=k < self.pva_iocs)
            siteiocs.write_names(self.names_file, self.iocs, self.records, self.pva_iocs)
            self.start_iocs(range(self.iocs))
            self.progress(f"{self.iocs} IOCs serve {self.iocs * self.records} records")
        except BaseException:
            self.close()
            raise
        return self

    def _each(self, action, indices):
        indices = list(indices)
        with concurrent.futures.ThreadPoolExecutor(max_workers=min(32, max(1, len(indices)))) as pool:
            for future in [pool.submit(action, self.network.iocs[k]) for k in indices]:
                future.result()

    def start_iocs(self, indices):
        """Starts those IOCs at once; returns once every one serves."""
        self._each(lambda ioc: ioc.start(), indices)

    def stop_iocs(self, indices):
        """Kills those IOCs at once (as a crash or a power cut looks to a client)."""
        self._each(lambda ioc: ioc.stop(), indices)

    def cut(self, indices):
        self.network.cut(indices)

    def heal(self):
        self.network.heal()

    def ioc_pids(self):
        return [ioc.pid for ioc in self.network.iocs if ioc.pid]

    def client(self, settings=None, program=None):
        """The site client in the client's namespace, the names loaded."""
        env = self.network.client_env()
        env.update(settings or {})
        command = self.network.client_command([program or client_program()])
        return SiteClient(pexpect.spawn(command[0], command[1:], env=env, encoding="utf-8", timeout=60),
                          self.names_file)

    def close(self):
        self.network.close()

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.close()


class SiteClient:
    def __init__(self, child, names_file):
        self.child = child
        try:
            self.command(f"names {names_file}")
        except BaseException:
            self.close()
            raise

    def line(self, command, word, timeout=60):
        """The words of the line of `command`'s output that starts with `word`
        (libca may have written warnings of its own around it)."""
        lines = self.command(command, timeout)
        for text in lines:
            words = text.split()
            if words and words[0] == word:
                return words
        raise SiteError(f"{command}: no \"{word}\" line in {lines!r}")

    def command(self, line, timeout=60):
        """Sends one command; its lines of output (an "error" line raises)."""
        self.child.sendline(line)
        lines = []
        while True:
            self.child.expect(r"([^\r\n]*)\r\n", timeout=timeout)
            text = self.child.match.group(1)
            if text == line:  # the terminal's echo
                continue
            if text == "ok":
                break
            if text.startswith("error "):
                raise SiteError(f"{line}: {text}")
            lines.append(text)
        return lines

    def cold(self, seconds):
        """{"lib": seconds, "faults": N, "raw": seconds, "missing": N, "all": seconds,
        "all_faults": N}: the Channel Access names on both sides, then every name by the library"""
        words = self.line(f"cold {seconds}", "cold", timeout=2 * seconds + 60)
        return {"lib": float(words[2]), "faults": int(words[4]), "raw": float(words[6]),
                "missing": int(words[8]), "all": float(words[10]), "all_faults": int(words[12])}

    def fresh(self, seconds, prefixes):
        """{side: (seconds from mark to the last fresh PV, PVs not fresh)}"""
        result = {}
        for line in self.command(f"fresh {seconds} {' '.join(prefixes)}", timeout=seconds + 60):
            words = line.split()
            if len(words) == 5 and words[0] == "fresh":
                result[words[1]] = (float(words[2]), int(words[4]))
        return result

    def report(self):
        """{side: {"pvs":..., "connected":..., "updates":..., "gaps":..., "repeats":...,
        "backwards":..., "events": {prefix: {(downs, ups): pvs}}}}"""
        sides = {}
        for line in self.command("report"):
            words = line.split()
            if not words:
                continue
            if words[0] == "side":
                sides[words[1]] = {words[i]: int(words[i + 1]) for i in range(2, len(words), 2)}
                sides[words[1]]["events"] = {}
            elif words[0] == "events":
                events = sides[words[1]]["events"].setdefault(words[2], {})
                events[(int(words[4]), int(words[6]))] = int(words[8])
        return sides

    def wait_for_downs(self, prefixes, timeout):
        """Lets updates come until every PV of those IOCs has gone down once,
        and not up again, on both sides: True, or False after `timeout` s."""
        deadline = time.monotonic() + timeout
        while True:
            report = self.report()
            if all(set(r["events"].get(p, {(1, 0): 0})) == {(1, 0)} for r in report.values() for p in prefixes):
                return True
            if time.monotonic() >= deadline:
                return False
            self.command("wait 0.5")

    def stats(self):
        words = self.line("stats", "rss")
        return {"rss_kb": int(words[1]), "cpu": float(words[3])}

    def close(self):
        if self.child.isalive():
            try:
                self.child.sendline("quit")
                self.child.expect(pexpect.EOF, timeout=30)
            except (pexpect.TIMEOUT, pexpect.EOF, OSError):
                pass
        self.child.close(force=True)
