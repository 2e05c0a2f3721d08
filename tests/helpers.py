"""Helpers the Redis pub/sub tests and the crash tests share; pytest's pythonpath puts tests/ on sys.path."""
import os
import selectors
import shutil
import socket
import subprocess
import threading
import time


class WarnLog:
    """The logger handed to an event source: keeps what it is told."""

    def __init__(self):
        self.lines = []

    def warn(self, text):
        self.lines.append(text)


def numsub(client, channel):
    return client.pubsub_numsub(channel)[0][1]


def wait_numsub(client, channel, count=1, timeout=10.0, at_least=False):
    """Waits until `channel` has `count` subscribers (`count` or more with at_least)."""
    deadline = time.monotonic() + timeout
    while True:
        n = numsub(client, channel)
        if n == count or (at_least and n > count):
            return
        assert time.monotonic() < deadline, "{} subscribers on {} expected".format(count, channel)
        time.sleep(0.005)


def publish(client, *messages):
    """(channel, payload) pairs; the PING's reply comes after the server wrote them out."""
    for channel, payload in messages:
        client.publish(channel, payload)
    client.ping()


def burst_with_kills(client, messages, kill_at, gap=0.0005):
    """Publishes (channel, payload) pairs, killing every pub/sub connection
    before the messages at the positions `kill_at`. Returns the payloads the
    server accepted for a subscriber (PUBLISH answered at least 1), and the
    number of kills that found a connection."""
    accepted, kills = [], 0
    for k, (channel, payload) in enumerate(messages):
        if k in kill_at:
            kills += client.client_kill_filter(_type="pubsub") > 0
        if client.publish(channel, payload) > 0:
            accepted.append(payload)
        time.sleep(gap)
    return accepted, kills


def publish_until_accepted(client, channel, payload, timeout=30.0):
    """Publishes until a subscriber takes the message."""
    deadline = time.monotonic() + timeout
    while client.publish(channel, payload) == 0:
        assert time.monotonic() < deadline, "nobody subscribed to {}".format(channel)
        time.sleep(0.01)


def stall_server(url, seconds):
    """DEBUG SLEEP on the server from a thread of its own: it answers nobody meanwhile."""
    import redis

    def run():
        client = redis.Redis.from_url(url, socket_timeout=seconds + 10)
        client.execute_command("DEBUG", "SLEEP", seconds)
        client.close()

    t = threading.Thread(target=run, daemon=True)
    t.start()
    return t


def kill_others(client):
    """Closes every connection to the server but the client's own."""
    me = client.client_id()
    for c in client.client_list():
        if int(c["id"]) != me:
            client.client_kill_filter(_id=c["id"])


class NumberedFeed:
    """Publishes make(0), make(1), ... on `channel` from a thread of its own,
    one every `gap` seconds until stop(); `taken` holds (k, subscribers that
    took it) as it goes."""

    def __init__(self, url, channel, make, gap=0.2):
        self.taken = []
        self._stopped = threading.Event()
        self._thread = threading.Thread(target=self._run, args=(url, channel, make, gap), daemon=True)
        self._thread.start()

    def _run(self, url, channel, make, gap):
        import redis

        client = redis.Redis.from_url(url)
        k = 0
        while not self._stopped.is_set():
            self.taken.append((k, client.publish(channel, make(k))))
            k += 1
            time.sleep(gap)
        client.close()

    def stop(self):
        self._stopped.set()
        self._thread.join(10)

    def taken_by(self, subscribers):
        return [k for k, n in self.taken if n == subscribers]


# Crash tests: strace stops a child at each change it makes to the files named
# and kills it before the change is made, or fails the change.
WRITE_CALLS = "openat,creat,write,pwrite64,pwritev,pwritev2,ftruncate,rename,renameat,renameat2,unlink,unlinkat"


def usable_strace():
    """strace's path where it can trace here (a sandbox may refuse ptrace), else None."""
    path = shutil.which("strace")
    if path and subprocess.run([path, "-qq", "-o", os.devnull, "true"], capture_output=True).returncode == 0:
        return path
    return None


def disk_changes(log):
    """The changes a traced child made, in order, as (syscall, its occurrence among the traced ones)."""
    seen, changes = {}, []
    with open(log) as f:
        for line in f:
            name = line.split("(", 1)[0]
            if not name.isidentifier():
                continue
            seen[name] = seen.get(name, 0) + 1
            if name in ("openat", "creat") and not any(flag in line for flag in ("O_CREAT", "O_TRUNC")):
                continue
            changes.append((name, seen[name]))
    return changes


class StallingProxy:
    """A TCP proxy on loopback in front of a server. stall() stops forwarding
    on connections already open: their sockets stay open and are no longer
    read, so nothing passes either way and no FIN or RST is sent, as when a
    NAT or firewall in between forgets them while the hop in front still
    acknowledges. New connections are forwarded."""

    def __init__(self, port):
        self.target = ("127.0.0.1", port)
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.listener.setblocking(False)
        self.port = self.listener.getsockname()[1]
        self.accepted = 0
        self._selector = selectors.DefaultSelector()
        self._selector.register(self.listener, selectors.EVENT_READ)
        self._wake_r, self._wake_w = socket.socketpair()
        self._selector.register(self._wake_r, selectors.EVENT_READ)
        self._peers = {}      # forwarded socket -> the other end
        self._order = []      # forwarded (client, upstream) pairs, oldest first
        self._stalled = []
        self._requests = []   # (which connections, done) for the forwarding thread
        self._closing = False
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def url(self, query=""):
        return "redis://127.0.0.1:{}/0{}".format(self.port, query)

    def stall(self, which=None):
        """Stalls the open connections, or those at the positions `which`
        among them, oldest first; returns how many."""
        done = threading.Event()
        request = [which, done, 0]
        self._requests.append(request)
        self._wake_w.send(b"x")
        assert done.wait(10)
        return request[2]

    def close(self):
        self._closing = True
        self._wake_w.send(b"x")
        self._thread.join(10)
        for s in [self.listener, self._wake_r, self._wake_w] + list(self._peers) + self._stalled:
            s.close()

    def _run(self):
        while not self._closing:
            for key, _ in self._selector.select():
                s = key.fileobj
                if s is self.listener:
                    self._accept()
                elif s is self._wake_r:
                    s.recv(64)
                    while self._requests:
                        self._stall(self._requests.pop(0))
                elif s in self._peers:
                    self._forward(s)

    def _accept(self):
        try:
            client, _ = self.listener.accept()
        except BlockingIOError:
            return
        upstream = socket.create_connection(self.target)
        self.accepted += 1
        for a, b in ((client, upstream), (upstream, client)):
            self._peers[a] = b
            self._selector.register(a, selectors.EVENT_READ)
        self._order.append((client, upstream))

    def _stall(self, request):
        which, done, _ = request
        picked = [p for k, p in enumerate(self._order) if which is None or k in which]
        for pair in picked:
            self._order.remove(pair)
            for s in pair:
                self._selector.unregister(s)
                del self._peers[s]
                self._stalled.append(s)
        request[2] = len(picked)
        done.set()

    def _forward(self, s):
        peer = self._peers[s]
        try:
            data = s.recv(65536)
            if data:
                peer.sendall(data)
                return
        except OSError:
            pass
        for end in (s, peer):  # one side closed: close the other, as a proxy does
            self._selector.unregister(end)
            del self._peers[end]
            end.close()
        self._order = [p for p in self._order if s not in p]
