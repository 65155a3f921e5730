#!/usr/bin/env python3
"""The user's requests while other local clients send their request heads slowly.

Times REQUESTS requests of the user (GET /api/overview with the token, each on a new
connection) with no other clients, then the same requests while SLOW connections each send a
request head one byte every 2 s (reopened whenever the service closes one, so that SLOW stay
open). Prints the median and slowest time of both runs and their ratio; the target is every
request answered within 100 ms.

Usage: slow_clients.py STORE [SLOW] [REQUESTS]   (STORE: the data folder holding service.json)
"""
import http.client
import json
import os
import select
import socket
import statistics
import sys
import threading
import time

BYTE_EVERY = 2.0  # seconds between two bytes of a slow head


def service_access(store):
    with open(os.path.join(store, "service.json")) as f:
        service = json.load(f)
    host, port = service["url"].removeprefix("http://").split(":")
    return host, int(port), service["token"]


def time_requests(host, port, token, count):
    """Wall times in ms of `count` requests, and how many failed (error, time-out, not 200)."""
    times, failed = [], 0
    for _ in range(count):
        start = time.perf_counter()
        try:
            conn = http.client.HTTPConnection(host, port, timeout=10)
            conn.request("GET", "/api/overview", headers={"Authorization": f"Bearer {token}"})
            response = conn.getresponse()
            response.read()
            conn.close()
            if response.status != 200:
                failed += 1
        except OSError:
            failed += 1
        times.append((time.perf_counter() - start) * 1000)
        time.sleep(0.02)
    return times, failed


class SlowClients:
    """`count` connections that send a request head a byte at a time and never finish it."""

    def __init__(self, host, port, count):
        self.host, self.port, self.count = host, port, count
        self.head = f"GET /api/overview HTTP/1.1\r\nHost: {host}:{port}\r\nUser-Agent: slow\r\n\r\n".encode()
        self.sockets = {}  # socket -> bytes sent
        self.reopened = 0
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)

    def open_one(self):
        s = socket.create_connection((self.host, self.port), timeout=10)
        s.setblocking(False)
        self.sockets[s] = 0

    def start(self):
        for _ in range(self.count):
            self.open_one()
        self.send_round()
        self.thread.start()

    def send_round(self):
        closed = []
        readable, _, _ = select.select(list(self.sockets), [], [], 0)
        for s in readable:  # the service never answers an unfinished head: only its close is readable
            try:
                if s.recv(1) == b"":
                    closed.append(s)
            except OSError:
                closed.append(s)
        for s, sent in self.sockets.items():
            if s in closed or sent + 1 >= len(self.head):
                continue
            try:
                s.send(self.head[sent:sent + 1])
                self.sockets[s] = sent + 1
            except OSError:
                closed.append(s)
        for s in set(closed):
            del self.sockets[s]
            s.close()
            self.reopened += 1
            self.open_one()

    def run(self):
        while not self.stop.wait(BYTE_EVERY):
            self.send_round()

    def close(self):
        self.stop.set()
        self.thread.join()
        for s in self.sockets:
            s.close()


def describe(times, failed):
    return f"median {statistics.median(times):.1f} ms, slowest {max(times):.1f} ms, failed {failed}"


def main():
    store = sys.argv[1]
    slow = int(sys.argv[2]) if len(sys.argv) > 2 else 300
    count = int(sys.argv[3]) if len(sys.argv) > 3 else 100
    host, port, token = service_access(store)

    time_requests(host, port, token, 5)  # warm-up
    alone, alone_failed = time_requests(host, port, token, count)
    clients = SlowClients(host, port, slow)
    clients.start()
    time.sleep(1)
    crowded, crowded_failed = time_requests(host, port, token, count)
    still_open = len(clients.sockets)
    clients.close()

    print(f"{count} user requests, no other clients:        {describe(alone, alone_failed)}")
    print(f"{count} user requests, {slow} slow clients open: {describe(crowded, crowded_failed)}")
    print(f"ratio with slow clients / without (median): {statistics.median(crowded) / statistics.median(alone):.2f}"
          f" (slowest: {max(crowded) / max(alone):.2f})")
    print(f"slow connections open at the end: {still_open}; reopened after the service closed them: {clients.reopened}")
    met = crowded_failed == 0 and max(crowded) < 100
    print(f"every request answered within 100 ms among slow clients: {'yes' if met else 'NO'}")


if __name__ == "__main__":
    main()
