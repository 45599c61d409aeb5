#!/usr/bin/python3
"""The one launcher for test IOCs, and the one place for the loopback settings.

Every IOC and client that the tests, the demo and the benchmarks start talks
over 127.0.0.1 only, on ports of its own.  Used three ways:

* from Python (pytest fixtures, the demo):

      with SoftIoc(["tests/db/types.db"], acf="tests/db/types.acf") as ioc:
          subprocess.run(["pvshow", "TEST:AO"], env=ioc.client_env())
          ioc.stop(); ioc.start()          # same ports: clients reconnect

* to run one command against a fresh IOC (the C++ tests, through ctest):

      softioc.py run --db tests/db/types.db -- build/tests/pvclient_test

  The command gets the client environment, plus ZUVODAV_IOC_CONTROL: a Unix
  socket on which it can send "stop", "start", "pause" or "resume" (one line)
  and read "ok" once done.

(demo/run serves the simulated gap by hand, through the Python form.)

The one exception to loopback is a test network of our own (TestNetwork):
network namespaces that are linked only to each other, through a bridge in a
namespace of its own, never to the machine's interfaces or root namespace.
There IOCs bind to their addresses on the test subnet, beacons go to its
broadcast, and clients find channels by the ordinary broadcast search:

      with TestNetwork(ioc_count=16) as net:
          ioc = net.ioc(0, ["tests/db/types.db"])        # a SoftIoc in namespace 0
          subprocess.run(net.client_command(["pvshow", "TEST:AO"]), env=net.client_env())
"""

import argparse
import fcntl
import os
import random
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(HERE)

# --- loopback only ------------------------------------------------------------

LOOPBACK = "127.0.0.1"

# Clients: search and beacons on loopback only, never the interfaces' broadcasts
# (Channel Access, and pvAccess for the servers that speak both).
CLIENT_LOOPBACK_ENV = {
    "EPICS_CA_AUTO_ADDR_LIST": "NO",
    "EPICS_CA_ADDR_LIST": LOOPBACK,
    "EPICS_PVA_AUTO_ADDR_LIST": "NO",
    "EPICS_PVA_ADDR_LIST": LOOPBACK,
}

# Servers: bind to loopback only, beacons to loopback only.
SERVER_LOOPBACK_ENV = {
    "EPICS_CAS_INTF_ADDR_LIST": LOOPBACK,
    "EPICS_CAS_AUTO_BEACON_ADDR_LIST": "NO",
    "EPICS_CAS_BEACON_ADDR_LIST": LOOPBACK,
    "EPICS_PVAS_INTF_ADDR_LIST": LOOPBACK,
    "EPICS_PVAS_AUTO_BEACON_ADDR_LIST": "NO",
    "EPICS_PVAS_BEACON_ADDR_LIST": LOOPBACK,
}

# Anything EPICS_* inherited from the caller's shell could point elsewhere.
def _clean_base_env():
    env = {k: v for k, v in os.environ.items() if not k.startswith("EPICS_CA")}
    return env


def epics_bin_dir():
    """The EPICS base's bin/<arch> directory: from EPICS_BASE_BIN, else from the build."""
    path = os.environ.get("EPICS_BASE_BIN")
    if path:
        return path
    # The build records the base it used (see tests/CMakeLists.txt).
    recorded = os.path.join(build_dir(), "epics-base-bin")
    if os.path.exists(recorded):
        with open(recorded) as f:
            return f.read().strip()
    raise RuntimeError("EPICS base not known: set EPICS_BASE_BIN or build first (make)")


def build_dir():
    """The build tree of the kit: ZUVODAV_BUILD_DIR, else build/ beside the sources."""
    return os.environ.get("ZUVODAV_BUILD_DIR") or os.path.join(TOP, "build")


def build_setting(name):
    """The value of the kit build's CMake cache entry NAME ("" when the build
    has none, or is not configured yet)."""
    cache = os.path.join(build_dir(), "CMakeCache.txt")
    if not os.path.exists(cache):
        return ""
    with open(cache) as f:
        found = re.search(rf"^{re.escape(name)}:[A-Z]+=(.*)$", f.read(), re.M)
    return found.group(1).strip() if found else ""


def kit_sanitizers():
    """The sanitizers the kit's build was made with (ZUVODAV_SANITIZE, such
    as "address,undefined"); "" for a plain build."""
    return build_setting("ZUVODAV_SANITIZE")


def kit_speaks_pva():
    """Whether the kit was built to speak pvAccess, and the base can serve it (softIocPVA)."""
    wanted = build_setting("ZUVODAV_PVA") in ("ON", "TRUE")
    try:
        bin_dir = epics_bin_dir()
    except RuntimeError:
        return False
    base_lib = os.path.join(os.path.dirname(os.path.dirname(bin_dir)), "lib", os.path.basename(bin_dir))
    return (wanted and os.path.exists(os.path.join(bin_dir, "softIocPVA"))
            and os.path.exists(os.path.join(base_lib, "libpvAccess.so")))


def kit_program(name):
    """Path of a built program of the kit (pvshow, pvtrace, chanpoll, setwait, setwaitmt)."""
    sub = "setwait" if name.startswith("setwait") else name
    return os.path.join(build_dir(), sub, name)


def _port_is_free(port):
    for kind in (socket.SOCK_STREAM, socket.SOCK_DGRAM):
        s = socket.socket(socket.AF_INET, kind)
        try:
            s.bind((LOOPBACK, port))
        except OSError:
            return False
        finally:
            s.close()
    return True


# Below the kernel's ephemeral range (32768 and up on Linux), so that no
# client's own socket can take a port between our check and the IOC's bind.
PORT_RANGE = (20000, 32000)

# One lock file per port, shared by every launcher on this machine (every
# test, the demo, the benchmarks, any clone, any user).  An IOC's ports are
# locked from the moment they are chosen until the launcher closes it, so no
# two of our IOCs ever meet on a port: not between the check and the bind,
# and not while a stopped IOC waits to be restarted on its old ports.  The
# kernel drops the lock when the launcher's process ends, however it ends.
PORT_LOCK_DIR = os.path.join(tempfile.gettempdir(), "zuvodav-ports")


def _lock_dir():
    try:
        os.mkdir(PORT_LOCK_DIR)
        os.chmod(PORT_LOCK_DIR, 0o1777)  # shared by every user, like /tmp
    except FileExistsError:
        pass
    return PORT_LOCK_DIR


def lease_port(taken=()):
    """A loopback port free for both TCP and UDP (CA uses both), locked for
    this process: returns (port, lease); the port is ours until lease.close()."""
    rng = random.Random()
    directory = _lock_dir()
    for _ in range(500):
        port = rng.randrange(*PORT_RANGE)
        if port in taken:
            continue
        # read-only: another user's lock file locks just as well
        fd = os.open(os.path.join(directory, str(port)), os.O_RDONLY | os.O_CREAT, 0o644)
        lease = os.fdopen(fd, "rb")
        try:
            fcntl.flock(lease, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            lease.close()
            continue
        # a program of someone else's may hold it all the same
        if _port_is_free(port):
            return port, lease
        lease.close()
    raise RuntimeError("no free loopback port found")


def _kill_group(proc):
    """Kills a process we started in a session of its own, with its group, and reaps it."""
    if proc.poll() is None:
        try:
            os.killpg(proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    proc.wait()


class IocError(RuntimeError):
    pass


class SoftIoc:
    """A softIoc serving the given databases on loopback ports of its own.

    The server port and the beacon/repeater port are chosen once and kept over
    stop() and start(), so that clients reconnect to a restarted IOC.  A private
    caRepeater on the beacon port relays the IOC's beacons to the clients (which
    is what makes reconnection fast); clients find it bound and start none.
    """

    READY = b"iocRun: All initialization complete"
    SERVER_READY = b"zuvodav_pvaserver: serving"

    def __init__(self, databases, acf=None, macros=None, bin_dir=None, ready_timeout=10.0,
                 server_settings=None, member=None, pva=False, server=None):
        self.databases = [os.path.abspath(d) for d in databases]
        # A pvAccess server of the tests' own (its command) in place of a
        # softIoc: the shapes that softIocPVA cannot serve.  Same ports and
        # loopback settings; it says it serves with SERVER_READY.
        self.server = list(server) if server else None
        if self.server:
            self.READY = self.SERVER_READY
        # softIocPVA: the same databases over pvAccess too (a base with its pva modules)
        self.pva = pva
        # A member of a TestNetwork: the IOC runs in its namespace, on its address.
        self.member = member
        # EPICS_CA_* settings of the server itself (EPICS_CA_MAX_ARRAY_BYTES);
        # the loopback settings always win over them.
        self.server_settings = dict(server_settings or {})
        self.acf = os.path.abspath(acf) if acf else None
        self.macros = macros
        self.bin_dir = bin_dir or epics_bin_dir()
        self.ready_timeout = ready_timeout
        self._leases = []
        self._lease_ports()
        self.proc = None
        self.repeater = None
        self.output = b""
        self._reader = None
        self._started_once = False

    # -- environments --

    def client_env(self, base=None):
        """Environment for a client of this IOC: loopback, its ports, the base's tools on PATH."""
        if self.member:
            return self.member.network.client_env(base)
        env = dict(_clean_base_env() if base is None else base)
        env.update(CLIENT_LOOPBACK_ENV)
        env.update(self._client_ports())
        env["PATH"] = self.bin_dir + os.pathsep + env.get("PATH", "")
        return env

    def _client_ports(self):
        return {"EPICS_CA_SERVER_PORT": str(self.server_port),
                "EPICS_CA_REPEATER_PORT": str(self.beacon_port),
                "EPICS_PVA_SERVER_PORT": str(self.pva_server_port),
                "EPICS_PVA_BROADCAST_PORT": str(self.pva_broadcast_port)}

    def server_env(self):
        if self.member:
            return self.member.server_env(self.server_settings, self.bin_dir)
        env = _clean_base_env()
        env.update(self.server_settings)
        env.update(SERVER_LOOPBACK_ENV)
        env["EPICS_CAS_SERVER_PORT"] = str(self.server_port)
        env["EPICS_CAS_BEACON_PORT"] = str(self.beacon_port)
        env["EPICS_PVAS_SERVER_PORT"] = str(self.pva_server_port)
        env["EPICS_PVAS_BROADCAST_PORT"] = str(self.pva_broadcast_port)
        # The IOC is a client too (its links): keep that side on loopback as well.
        env.update(CLIENT_LOOPBACK_ENV)
        env.update(self._client_ports())
        env["PATH"] = self.bin_dir + os.pathsep + env.get("PATH", "")
        return env

    # -- life cycle --

    def _command(self):
        if self.server:
            return list(self.server)
        cmd = [os.path.join(self.bin_dir, "softIocPVA" if self.pva else "softIoc"), "-S"]
        if self.member:
            cmd = self.member.command(cmd)
        if self.acf:
            cmd += ["-a", self.acf]
        if self.macros:
            cmd += ["-m", self.macros]
        elif self.pva:
            # softIocPVA expands a database's macros (their defaults too) only
            # when it was given some
            cmd += ["-m", "ZUVODAV_IOC=1"]
        for db in self.databases:
            cmd += ["-d", db]
        return cmd

    def _start_repeater(self):
        if self.repeater and self.repeater.poll() is None:
            return
        env = self.server_env() if self.member else self.client_env()
        command = [os.path.join(self.bin_dir, "caRepeater")]
        if self.member:
            command = self.member.command(command)
        self.repeater = subprocess.Popen(
            command, env=env,
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            start_new_session=True)

    def _lease_ports(self):
        self._release_ports()
        if self.member:
            # a network stack of its own: Channel Access' own ports
            self.server_port, self.beacon_port = NETWORK_SERVER_PORT, NETWORK_REPEATER_PORT
            self.pva_server_port, self.pva_broadcast_port = NETWORK_PVA_SERVER_PORT, NETWORK_PVA_BROADCAST_PORT
            return
        ports = []
        for _ in range(4):
            port, lease = lease_port(taken=ports)
            ports.append(port)
            self._leases.append(lease)
        self.server_port, self.beacon_port, self.pva_server_port, self.pva_broadcast_port = ports

    def _release_ports(self):
        leases, self._leases = self._leases, []
        for lease in leases:
            lease.close()

    def start(self):
        """Starts the IOC and returns once it serves; raises IocError with its output if it fails.

        A first start that fails leaves nothing running (no IOC, no repeater)
        and no port held; a failed restart keeps the ports for the owner's close()."""
        if self.proc and self.proc.poll() is None:
            return self
        if self._started_once:
            return self._start()
        if not self._leases and not self.member:  # started again after close()
            self._lease_ports()
        try:
            # A program not of ours may take a port between the check and the
            # bind: the first start may move to new ports, a restart may not.
            for attempt in range(3):
                try:
                    self._start()
                    self._started_once = True
                    return self
                except IocError:
                    if attempt == 2 or (b"No TCP server started" not in self.output
                                        and b"bind" not in self.output):
                        raise
                    self.stop()
                    self._stop_repeater()
                    self._lease_ports()
        except BaseException:
            self.close()
            raise

    def _start(self):
        self._start_repeater()
        self.output = b""
        self.proc = subprocess.Popen(
            self._command(), env=self.server_env(), stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, start_new_session=True)
        ready = threading.Event()

        def read(proc=self.proc):
            for line in iter(proc.stdout.readline, b""):
                self.output += line
                if self.READY in line:
                    ready.set()
            proc.stdout.close()

        self._reader = threading.Thread(target=read, daemon=True)
        self._reader.start()
        deadline = time.monotonic() + self.ready_timeout
        while not ready.wait(0.02):
            if self.proc.poll() is not None or time.monotonic() > deadline:
                self.stop()
                raise IocError("softIoc did not start:\n" + self.output.decode(errors="replace"))
        return self

    def stop(self):
        """Kills the IOC and reaps it; the ports are kept."""
        proc, self.proc = self.proc, None
        if not proc:
            return
        # An IOC keeps nothing worth saving, and SIGKILL is what a crash
        # looks like to its clients.
        _kill_group(proc)
        if self._reader:
            self._reader.join(2)

    def pause(self):
        """Holds the IOC (SIGSTOP): connections stay, replies stop.  Returns once
        every thread of it has stopped: a stop signal takes effect only when the
        process is next scheduled, and a request sent before then would be answered."""
        os.killpg(self.proc.pid, signal.SIGSTOP)
        deadline = time.monotonic() + 5
        while not self._all_stopped():
            if time.monotonic() > deadline:
                raise IocError("softIoc did not stop on SIGSTOP")
            time.sleep(0.001)

    def _all_stopped(self):
        task_dir = f"/proc/{self.proc.pid}/task"
        for tid in os.listdir(task_dir):
            try:
                with open(f"{task_dir}/{tid}/stat") as f:
                    state = f.read().rsplit(")", 1)[1].split()[0]
            except FileNotFoundError:
                continue
            # a thread that has ended (Z, X) stays so while the process is held
            if state not in ("T", "t", "Z", "X"):
                return False
        return True

    def resume(self):
        os.killpg(self.proc.pid, signal.SIGCONT)

    def _stop_repeater(self):
        rep, self.repeater = self.repeater, None
        if rep and rep.poll() is None:
            rep.terminate()
            try:
                rep.wait(5)
            except subprocess.TimeoutExpired:
                rep.kill()
                rep.wait()

    def close(self):
        """Stops the IOC and its repeater and gives its ports back."""
        self.stop()
        self._stop_repeater()
        self._release_ports()
        self._started_once = False

    @property
    def pid(self):
        return self.proc.pid if self.proc else None

    def __enter__(self):
        try:
            return self.start()
        except BaseException:
            self.close()
            raise

    def __exit__(self, *exc):
        self.close()

    # -- channel access from the test side, with the base's own tools --

    def caput(self, name, value, *options):
        """Writes with the base's caput; returns its output."""
        return self._tool("caput", *options, name, str(value))

    def caget(self, name, *options):
        """Reads with the base's caget: the value text alone (-t)."""
        return self._tool("caget", "-t", *options, name).strip()

    def tool_command(self, tool, *args):
        """The command line of one of the base's tools (caget, camonitor, ...)
        that reaches this IOC: in the client's namespace for a network's IOC."""
        command = [os.path.join(self.bin_dir, tool)] + list(args)
        return self.member.network.client_command(command) if self.member else command

    def _tool(self, tool, *args):
        res = subprocess.run(self.tool_command(tool, "-w", "5", *args),
                             env=self.client_env(), capture_output=True, text=True, timeout=30)
        if res.returncode != 0:
            raise IocError(f"{tool} {' '.join(args)} failed:\n{res.stdout}{res.stderr}")
        return res.stdout


# --- command line ---------------------------------------------------------------

# --- a test network of namespaces --------------------------------------------------

# Channel Access' own ports: each namespace has a network stack of its own.
NETWORK_SERVER_PORT = 5064
NETWORK_REPEATER_PORT = 5065
NETWORK_PVA_SERVER_PORT = 5075
NETWORK_PVA_BROADCAST_PORT = 5076
# A private subnet that exists only on the bridge of a TestNetwork.
NETWORK_PREFIX = "10.213.7"
NETWORK_BROADCAST = f"{NETWORK_PREFIX}.255"


class NetworkError(RuntimeError):
    pass


def _in_namespace(pid, command):
    """`command` run in the network namespace of process `pid`."""
    return ["nsenter", f"--net=/proc/{pid}/ns/net", "--"] + command


def _run_in(pid, command):
    subprocess.run(_in_namespace(pid, command), check=True,
                   capture_output=True, timeout=30)


class _Member:
    """One namespace of a TestNetwork: a holder process, a veth into the bridge, an address."""

    def __init__(self, network, index, holder):
        self.network = network
        self.index = index
        self.holder = holder
        self.address = f"{NETWORK_PREFIX}.{index + 1}"

    def command(self, command):
        return _in_namespace(self.holder.pid, command)

    def server_env(self, settings, bin_dir):
        env = _clean_base_env()
        env.update(settings)
        env.update({
            "EPICS_CAS_INTF_ADDR_LIST": self.address,
            "EPICS_CAS_AUTO_BEACON_ADDR_LIST": "NO",
            "EPICS_CAS_BEACON_ADDR_LIST": NETWORK_BROADCAST,
            "EPICS_CAS_SERVER_PORT": str(NETWORK_SERVER_PORT),
            "EPICS_CAS_BEACON_PORT": str(NETWORK_REPEATER_PORT),
            # the IOC's own client side (its links): the test subnet only
            "EPICS_CA_AUTO_ADDR_LIST": "NO",
            "EPICS_CA_ADDR_LIST": NETWORK_BROADCAST,
            "EPICS_CA_SERVER_PORT": str(NETWORK_SERVER_PORT),
            "EPICS_CA_REPEATER_PORT": str(NETWORK_REPEATER_PORT),
            # pvAccess the same way
            "EPICS_PVAS_INTF_ADDR_LIST": self.address,
            "EPICS_PVAS_AUTO_BEACON_ADDR_LIST": "NO",
            "EPICS_PVAS_BEACON_ADDR_LIST": NETWORK_BROADCAST,
            "EPICS_PVAS_SERVER_PORT": str(NETWORK_PVA_SERVER_PORT),
            "EPICS_PVAS_BROADCAST_PORT": str(NETWORK_PVA_BROADCAST_PORT),
            "EPICS_PVA_AUTO_ADDR_LIST": "NO",
            "EPICS_PVA_ADDR_LIST": NETWORK_BROADCAST,
            "EPICS_PVA_SERVER_PORT": str(NETWORK_PVA_SERVER_PORT),
            "EPICS_PVA_BROADCAST_PORT": str(NETWORK_PVA_BROADCAST_PORT),
        })
        env["PATH"] = bin_dir + os.pathsep + env.get("PATH", "")
        return env


class TestNetwork:
    """IOC namespaces and one client namespace on a bridge that lives in a
    namespace of its own, on a private subnet.  Namespaces are held by
    processes (no /run/netns entry), so that closing, or the test process
    ending however it ends, removes every namespace, veth and process."""

    def __init__(self, ioc_count, bin_dir=None):
        self.bin_dir = bin_dir or epics_bin_dir()
        self.ioc_count = ioc_count
        self._holders = []
        self.iocs = []
        self.members = []

    @staticmethod
    def available():
        """None where namespaces, veths and bridges can be made here, else why not."""
        for tool in ("unshare", "nsenter", "ip", "nft"):
            if not shutil.which(tool):
                return f"no {tool}"
        probe = subprocess.run(["unshare", "--net", "sh", "-c",
                                "ip link add zvprobe type bridge && ip link add zva type veth peer name zvb"],
                               capture_output=True, text=True)
        if probe.returncode != 0:
            return "cannot make network namespaces, bridges and veths here: " + probe.stderr.strip()
        return None

    def _holder(self):
        # A process in a new network namespace that does nothing; its death ends the namespace.
        proc = subprocess.Popen(["unshare", "--net", "sleep", "infinity"], stdin=subprocess.DEVNULL,
                                start_new_session=True)
        self._holders.append(proc)
        deadline = time.monotonic() + 5
        own = os.readlink("/proc/self/ns/net")
        while True:  # until unshare has made the namespace and become sleep
            try:
                if os.readlink(f"/proc/{proc.pid}/ns/net") != own:
                    return proc
            except FileNotFoundError:
                pass
            if time.monotonic() > deadline or proc.poll() is not None:
                raise NetworkError("unshare --net did not start")
            time.sleep(0.005)

    def start(self):
        try:
            self.bridge = self._holder()
            _run_in(self.bridge.pid, ["ip", "link", "add", "br0", "type", "bridge"])
            _run_in(self.bridge.pid, ["ip", "link", "set", "br0", "up"])
            # members 0 .. n-1 are the IOCs' namespaces, member n the client's
            for index in range(self.ioc_count + 1):
                member = _Member(self, index, self._holder())
                veth = f"vb{index}"
                _run_in(self.bridge.pid, ["ip", "link", "add", veth, "type", "veth", "peer", "name", "eth0",
                                          "netns", str(member.holder.pid)])
                _run_in(self.bridge.pid, ["ip", "link", "set", veth, "master", "br0", "up"])
                for command in (["ip", "link", "set", "lo", "up"],
                                ["ip", "addr", "add", f"{member.address}/24", "broadcast", NETWORK_BROADCAST,
                                 "dev", "eth0"],
                                ["ip", "link", "set", "eth0", "up"]):
                    _run_in(member.holder.pid, command)
                self.members.append(member)
            self.client = self.members[-1]
            # The clients' own repeater: a client that finds none starts one,
            # which would outlive it (holding its output pipes).
            self._holders.append(subprocess.Popen(
                self.client_command([os.path.join(self.bin_dir, "caRepeater")]), env=self.client_env(),
                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                start_new_session=True))
        except BaseException:
            self.close()
            raise
        return self

    def ioc(self, index, databases, **options):
        """A SoftIoc in IOC namespace `index`, not yet started."""
        ioc = SoftIoc(databases, bin_dir=self.bin_dir, member=self.members[index], **options)
        self.iocs.append(ioc)
        return ioc

    def cut(self, indices):
        """A partition: the bridge drops every frame to and from the IOC
        namespaces `indices` until heal()."""
        rules = ["add table bridge part",
                 "add chain bridge part cut { type filter hook forward priority 0 ; policy accept ; }"]
        for index in indices:
            rules += [f"add rule bridge part cut iifname vb{index} drop",
                      f"add rule bridge part cut oifname vb{index} drop"]
        subprocess.run(_in_namespace(self.bridge.pid, ["nft", "-f", "-"]), input="\n".join(rules) + "\n",
                       text=True, check=True, capture_output=True, timeout=30)

    def heal(self):
        """Ends every partition that cut() made."""
        _run_in(self.bridge.pid, ["nft", "flush", "chain", "bridge", "part", "cut"])

    def client_command(self, command):
        """`command` run in the client's namespace."""
        return self.client.command(command)

    def client_env(self, base=None):
        """A client on the test subnet: the ordinary broadcast search, the one the
        namespace's only interface offers."""
        env = dict(_clean_base_env() if base is None else base)
        env.update({
            "EPICS_CA_AUTO_ADDR_LIST": "YES",
            "EPICS_CA_SERVER_PORT": str(NETWORK_SERVER_PORT),
            "EPICS_CA_REPEATER_PORT": str(NETWORK_REPEATER_PORT),
            "EPICS_PVA_AUTO_ADDR_LIST": "YES",
            "EPICS_PVA_SERVER_PORT": str(NETWORK_PVA_SERVER_PORT),
            "EPICS_PVA_BROADCAST_PORT": str(NETWORK_PVA_BROADCAST_PORT),
        })
        env.pop("EPICS_CA_ADDR_LIST", None)
        env.pop("EPICS_PVA_ADDR_LIST", None)
        env["PATH"] = self.bin_dir + os.pathsep + env.get("PATH", "")
        return env

    def close(self):
        for ioc in self.iocs:
            ioc.close()
        for proc in self._holders:
            _kill_group(proc)
        self._holders = []

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.close()


def _serve_control(ioc, path, stop_event):
    """Answers one-line commands from the child: stop, start, pause, resume."""
    srv = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    srv.bind(path)
    srv.listen(4)
    srv.settimeout(0.2)
    actions = {"stop": ioc.stop, "start": ioc.start, "pause": ioc.pause, "resume": ioc.resume}
    while not stop_event.is_set():
        try:
            conn, _ = srv.accept()
        except socket.timeout:
            continue
        with conn:
            conn.settimeout(30)
            buf = b""
            try:
                while not buf.endswith(b"\n"):
                    chunk = conn.recv(64)
                    if not chunk:
                        break
                    buf += chunk
                action = actions.get(buf.decode(errors="replace").strip())
                if action is None:
                    conn.sendall(b"error: unknown command\n")
                    continue
                action()
                conn.sendall(b"ok\n")
            except Exception as e:  # the child sees the failure; the IOC's output explains it
                try:
                    conn.sendall(f"error: {e}\n".encode())
                except OSError:
                    pass
    srv.close()


class _Ended(BaseException):
    """The launcher was told to end by a signal (timeout(1), a job's end)."""

    def __init__(self, signum):
        super().__init__(signum)
        self.signum = signum


def _end_on_signal(signum, frame):
    # Python's default would end the launcher at once and leave the IOC, its
    # repeater and the command running: unwind instead, as at a normal end;
    # a second signal does not cut that short.
    for s in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(s, signal.SIG_IGN)
    raise _Ended(signum)


def _run(args):
    for s in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(s, _end_on_signal)
    try:
        return _run_command(args)
    except _Ended as e:
        return 128 + e.signum


def _run_command(args):
    with SoftIoc(args.db or [], acf=args.acf, macros=args.macros, bin_dir=args.epics_bin, pva=args.pva,
                 server=[args.server] if args.server else None) as ioc:
        tmp = tempfile.mkdtemp(prefix="zuvodav-ioc-")
        path = os.path.join(tmp, "control")
        stop_event = threading.Event()
        server = threading.Thread(target=_serve_control, args=(ioc, path, stop_event), daemon=True)
        server.start()
        while not os.path.exists(path):
            time.sleep(0.005)
        env = ioc.client_env()
        env["ZUVODAV_IOC_CONTROL"] = path
        try:
            child = subprocess.Popen(args.command, env=env)
            try:
                rc = child.wait()
            except KeyboardInterrupt:
                child.send_signal(signal.SIGINT)
                rc = child.wait()
            except _Ended as e:
                # the command first, then (leaving the with) the IOC and its repeater
                child.send_signal(e.signum)
                try:
                    child.wait(10)
                except subprocess.TimeoutExpired:
                    child.kill()
                    child.wait()
                raise
        finally:
            stop_event.set()
            server.join(2)
            shutil.rmtree(tmp, ignore_errors=True)
        if rc < 0:
            rc = 128 - rc
        return rc


def main(argv=None):
    parser = argparse.ArgumentParser(description="Run a loopback-only softIoc for tests and the demo.")
    sub = parser.add_subparsers(dest="mode", required=True)
    p = sub.add_parser("run")
    p.add_argument("--db", action="append", help="database file (repeatable)")
    p.add_argument("--acf", help="access security file")
    p.add_argument("--macros", help="macros for the databases, NAME=value,...")
    p.add_argument("--epics-bin", help="the EPICS base's bin/<arch> directory")
    p.add_argument("--pva", action="store_true", help="serve over pvAccess too (softIocPVA)")
    p.add_argument("--server", help="a pvAccess server of the tests' own to run in place of a softIoc")
    p.add_argument("command", nargs="+", help="command to run against the IOC (after --)")
    args = parser.parse_args(argv)
    if not args.db and not args.server:
        parser.error("run needs --db or --server")
    return _run(args)


if __name__ == "__main__":
    try:
        sys.exit(main())
    except IocError as e:
        print(f"softioc.py: {e}", file=sys.stderr)
        sys.exit(2)
