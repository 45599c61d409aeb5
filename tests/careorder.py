"""A relay in front of a test IOC that answers as an asynchronous Channel
Access server may (a gateway, a portable server whose reads complete later):
the replies to control requests (DBR_GR_ and DBR_CTRL_ reads) are held back
until the next subscription update has gone to the client, so that the
update arrives first.  softIoc answers every request of a circuit in order;
the relay is how the tests see the other order against the real server.

The client reaches the IOC only through the relay: it finds names over TCP
at the relay (EPICS_CA_NAME_SERVERS), whose search replies name the relay as
the server, and its UDP searches go to a port where nothing answers.  Bound
to 127.0.0.1 only, on a port of its own."""
import select
import socket
import struct
import threading
import time

import softioc

CA_PROTO_EVENT_ADD = 1
CA_PROTO_SEARCH = 6
CA_PROTO_READ_NOTIFY = 15
DBR_TIME_STRING = 14
DBR_TIME_DOUBLE = 20
# DBR_GR_STRING .. DBR_CTRL_DOUBLE: the control information's request types
CONTROL_TYPES = range(21, 35)
HEADER = struct.Struct("!HHHHII")


def _messages(buffer):
    """Splits complete messages off the front of `buffer`: (messages, rest).
    Each message is (command, data type, bytes)."""
    out = []
    at = 0
    while len(buffer) - at >= HEADER.size:
        command, size, data_type, count, _, _ = HEADER.unpack_from(buffer, at)
        header = HEADER.size
        if size == 0xFFFF and count == 0:  # the large-array header
            if len(buffer) - at < header + 8:
                break
            size, _ = struct.unpack_from("!II", buffer, at + header)
            header += 8
        end = at + header + size
        if end > len(buffer):
            break
        out.append((command, data_type, bytes(buffer[at:end])))
        at = end
    return out, buffer[at:]


class ReorderingRelay:
    """with ReorderingRelay(ioc.server_port) as relay: the client of
    relay.client_env() sees each control reply after the next `updates`
    subscription updates (or after `hold` seconds when they do not come;
    `updates` 0: at once), and with `first_update_late` each subscription's
    first update that many seconds after the replies that follow it.  With
    `late_read` (N, SECONDS), the circuit stalls at the N-th reply to a
    value read (DBR_TIME_): that reply and all after it reach the client
    SECONDS later, in their order, as behind a slow gateway.
    relay.reordered counts the control replies that an update overtook;
    relay.values holds the values of the DBR_TIME_DOUBLE updates that went
    to the client, in order."""

    def __init__(self, server_port, hold=1.0, updates=1, first_update_late=0.0, late_read=None):
        self.server_port = server_port
        self.hold = hold
        self.updates = updates
        # each subscription's first update held this long, the rest of the
        # circuit let by (a server's event queue lagging behind its replies)
        self.first_update_late = first_update_late
        self.late_read = late_read
        self.value_reads = 0
        self.reordered = 0
        self.values = []
        self._lock = threading.Lock()
        self._threads = []
        self._sockets = []
        self._stop = threading.Event()
        self.port, self._lease = softioc.lease_port()
        self._listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self._listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self._listener.bind(("127.0.0.1", self.port))
        self._listener.listen(8)
        self._spawn(self._accept)

    def client_env(self):
        """What a client's environment takes over from the IOC's client_env()."""
        return {"EPICS_CA_NAME_SERVERS": f"127.0.0.1:{self.port}",
                # UDP searches to a port of ours where nothing listens for them
                "EPICS_CA_ADDR_LIST": f"127.0.0.1:{self.port}",
                "EPICS_CA_AUTO_ADDR_LIST": "NO"}

    def _spawn(self, target, *args):
        thread = threading.Thread(target=target, args=args, daemon=True)
        thread.start()
        self._threads.append(thread)

    def _accept(self):
        while not self._stop.is_set():
            ready, _, _ = select.select([self._listener], [], [], 0.1)
            if not ready:
                continue
            client, _ = self._listener.accept()
            server = socket.create_connection(("127.0.0.1", self.server_port))
            with self._lock:
                self._sockets += [client, server]
            self._spawn(self._to_server, client, server)
            self._spawn(self._to_client, server, client)

    def _to_server(self, client, server):
        try:
            while not self._stop.is_set():
                ready, _, _ = select.select([client], [], [], 0.1)
                if ready:
                    data = client.recv(65536)
                    if not data:
                        break
                    server.sendall(data)
        except OSError:
            pass
        finally:
            _shut(server)

    def _to_client(self, server, client):
        buffer = bytearray()
        held = []  # (since, message bytes)
        overtaken = 0  # updates that went to the client since the oldest held reply
        late = []  # (since, message bytes): first updates held back
        subscriptions = set()
        stalled = None  # (until, messages) once the circuit stalls at a late read
        try:
            while not self._stop.is_set():
                ready, _, _ = select.select([server], [], [], 0.05)
                if ready:
                    data = server.recv(65536)
                    if not data:
                        break
                    buffer += data
                messages, buffer = _messages(buffer)
                if stalled:
                    stalled[1].extend(messages)
                    messages = []
                    if time.monotonic() >= stalled[0]:
                        messages, stalled = stalled[1], None
                for command, data_type, message in messages:
                    if (self.late_read and command == CA_PROTO_READ_NOTIFY
                            and DBR_TIME_STRING <= data_type <= DBR_TIME_DOUBLE):
                        self.value_reads += 1
                        if self.value_reads == self.late_read[0]:
                            rest = messages[messages.index((command, data_type, message)):]
                            stalled = (time.monotonic() + self.late_read[1], list(rest))
                            break
                    if command == CA_PROTO_READ_NOTIFY and data_type in CONTROL_TYPES and self.updates > 0:
                        held.append((time.monotonic(), message))
                        continue
                    if command == CA_PROTO_EVENT_ADD and self.first_update_late > 0:
                        subscription = struct.unpack_from("!I", message, 12)[0]
                        if subscription not in subscriptions:
                            subscriptions.add(subscription)
                            late.append((time.monotonic(), message))
                            continue
                    if command == CA_PROTO_SEARCH:
                        # the relay is the server: its port in the reply's data type field
                        message = message[:4] + struct.pack("!H", self.port) + message[6:]
                    client.sendall(message)
                    if command == CA_PROTO_EVENT_ADD and data_type == DBR_TIME_DOUBLE and len(message) >= 40:
                        with self._lock:
                            self.values.append(struct.unpack_from("!d", message, HEADER.size + 16)[0])
                    if command == CA_PROTO_EVENT_ADD and held:
                        overtaken += 1
                        if overtaken >= self.updates:
                            with self._lock:
                                self.reordered += len(held)
                            for _, reply in held:
                                client.sendall(reply)
                            held = []
                            overtaken = 0
                while late and time.monotonic() - late[0][0] > self.first_update_late:
                    client.sendall(late.pop(0)[1])
                while held and time.monotonic() - held[0][0] > self.hold:
                    client.sendall(held.pop(0)[1])
                    overtaken = 0
        except OSError:
            pass
        finally:
            _shut(client)

    def close(self):
        self._stop.set()
        for thread in self._threads:
            thread.join(timeout=5)
        with self._lock:
            for s in self._sockets:
                s.close()
        self._listener.close()
        self._lease.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def _shut(sock):
    try:
        sock.shutdown(socket.SHUT_RDWR)
    except OSError:
        pass
