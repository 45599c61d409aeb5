"""What a benchmark run measured, as typed records: measure.py fills them,
goals.py and report.py read them.  Times are in seconds.  A figure this run
could not measure is None (or absent from its table)."""
import dataclasses
import statistics
from typing import Dict, List, Optional, Tuple


@dataclasses.dataclass
class Turns:
    """Readers measured in turns: each reader's figure per round, round i of
    each side by side."""
    rounds: Dict[str, List[float]]

    def median(self, reader):
        return statistics.median(self.rounds[reader])

    def fastest(self, reader):
        return min(self.rounds[reader])

    def ratio(self, a, b):
        """Of the two readers' medians."""
        return self.median(a) / self.median(b)

    def ratios(self, a, b):
        """Per round; None unless both took the same rounds."""
        x, y = self.rounds.get(a), self.rounds.get(b)
        if not x or not y or len(x) != len(y):
            return None
        return [p / q for p, q in zip(x, y) if q]


@dataclasses.dataclass
class Processes:
    """Whole processes in turns: wall time and CPU per round."""
    seconds: Turns
    cpu: Turns


@dataclasses.dataclass
class FirstRead:
    """From the start of main: when the channel connected, when the value was in hand."""
    connected: float
    read: float


@dataclasses.dataclass
class Footprint:
    """Bytes per linked and read PV."""
    resident: float
    heap: float


@dataclasses.dataclass
class Memory:
    n: int
    library: Footprint
    floor: Footprint
    buffers: int  # a PV's object and its block of buffers, malloc's headers included
    object: int
    heaptrack: Optional[Tuple[float, float]]  # (bytes, allocations) per PV over the floor


@dataclasses.dataclass
class Network:
    """The same PVs spread over one count of IOCs of a test network."""
    list_reads: Turns
    cold: Turns
    pyepics: Optional[float]


@dataclasses.dataclass
class Following:
    """One reader following a counter."""
    rate: float  # updates received per second
    cpu_per_update: float
    received: int  # of the counter's steps that every reader followed
    # per session, readers started in turn: (steps followed, CPU per update)
    sessions: List[Tuple[int, float]] = dataclasses.field(default_factory=list)


@dataclasses.dataclass
class Wakeup:
    delay: float  # median, after DONE
    cpu: float  # while waiting for the long move


@dataclasses.dataclass
class Pva:
    n: int
    list_reads: Turns  # the rounds of `list_processes` processes together
    one_pv: Processes
    follow: Dict[str, Following]
    list_processes: int = 1


@dataclasses.dataclass
class Structures:
    """Whole pvAccess structures against pvAccess' own clients."""
    group: Processes  # pvshow pva://GROUP, pvget GROUP
    table: Processes  # pvshow and pvget of an NTTable
    table_rows: int
    table_memory: Tuple[int, int]  # the PV's heap, the table's own bytes
    follow: Dict[str, Following]  # pvwatch of a group's member, pvmonitor of the group


@dataclasses.dataclass
class SiteMonitoring:
    """PVs at 10 Hz followed by one process, readers in turns: CPU seconds
    and updates printed per round, and the updates the IOC made meanwhile."""
    n: int
    seconds: float
    cpu: Turns
    updates: Turns
    expected: float  # updates in a round's window: n x 10 Hz x seconds


@dataclasses.dataclass
class Figures:
    epics: str
    records: int
    rounds: int
    list_rounds: int
    missing: List[str] = dataclasses.field(default_factory=list)
    list_reads: Dict[int, Turns] = dataclasses.field(default_factory=dict)
    local: Dict[int, Turns] = dataclasses.field(default_factory=dict)  # loc:// list reads against the floor
    pyepics: Optional[Dict[int, float]] = None
    cold: Dict[int, Turns] = dataclasses.field(default_factory=dict)
    caget: Dict[int, float] = dataclasses.field(default_factory=dict)
    one_pv: Optional[Processes] = None
    profile: Optional[Dict[str, float]] = None  # share of the CPU time: percent
    first: Dict[str, FirstRead] = dataclasses.field(default_factory=dict)
    memory: Optional[Memory] = None
    put_wait: Optional[Processes] = None
    network: Optional[Dict[int, Network]] = None
    threads_n: int = 0
    threads: Optional[Turns] = None  # list reads per second
    follow: Dict[str, Dict[str, Following]] = dataclasses.field(default_factory=dict)
    pva: Optional[Pva] = None
    structures: Optional[Structures] = None
    site_ca: Optional[SiteMonitoring] = None
    site_pva: Optional[SiteMonitoring] = None
    long_move_s: float = 0.0
    wakeup: Dict[str, Wakeup] = dataclasses.field(default_factory=dict)
