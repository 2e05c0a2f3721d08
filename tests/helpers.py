"""Helpers the Redis pub/sub tests share; pytest's pythonpath puts tests/ on sys.path."""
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
