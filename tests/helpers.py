"""Helpers the Redis pub/sub tests and the crash tests share; pytest's pythonpath puts tests/ on sys.path."""
import os
import shutil
import subprocess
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
