#!/usr/bin/python3
"""Slow clients against `linkpipe serve`: N connections each send a request head one byte per
second while one client measures GET /api/health on its own keep-alive connection.

  bench/slow_clients.py BIN [N=1000] [SECONDS=35] [RATE=50]

Reports the health latency (p50 / p99 / max) while the slow heads trickle in, the server's thread
count and RSS before, during and after, and when the server closed the slow connections (their
head read time-out is 30 s). With ORMUND_MAX_CONNECTIONS set in the environment, connections past
the cap are answered 503 at once: their count is reported too.
"""
import asyncio
import multiprocessing
import os
import resource
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

HEAD = b"GET /api/health HTTP/1.1\r\nHost: bench\r\nUser-Agent: slow\r\n\r\n"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def proc_status(pid):
    threads = rss = 0
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("Threads:"):
                threads = int(line.split()[1])
            elif line.startswith("VmRSS:"):
                rss = int(line.split()[1]) / 1024
    return threads, rss


async def slow_client(port, seconds, started, closed_at, refused):
    try:
        reader, writer = await asyncio.open_connection("127.0.0.1", port)
    except OSError:
        refused.append(1)
        return
    sent = 0
    try:
        while time.monotonic() - started < seconds:
            if sent < len(HEAD) - 1:  # never the last byte: the head stays incomplete
                writer.write(HEAD[sent:sent + 1])
                sent += 1
                await writer.drain()
            try:
                data = await asyncio.wait_for(reader.read(4096), timeout=1.0)
            except asyncio.TimeoutError:
                continue
            if data.startswith(b"HTTP/1.1 503"):
                refused.append(1)
                return
            if not data:
                closed_at.append(time.monotonic() - started)
                return
    except (ConnectionError, OSError):
        closed_at.append(time.monotonic() - started)
    finally:
        writer.close()


def health_probe(port, seconds, rate, out):
    """Runs in a process of its own, so the slow clients' event loop does not delay it."""
    latencies, errors = [], []
    sock = f = None
    req = b"GET /api/health HTTP/1.1\r\nHost: bench\r\n\r\n"
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        t0 = time.perf_counter()
        try:
            if sock is None:
                sock = socket.create_connection(("127.0.0.1", port))
                sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
                f = sock.makefile("rb")
            sock.sendall(req)
            status = f.readline()
        except OSError as e:
            errors.append(repr(e))
            sock = None
            time.sleep(1 / rate)
            continue
        if not status:
            errors.append("closed")
            sock = None
            continue
        length = 0
        while True:
            line = f.readline()
            if line in (b"\r\n", b""):
                break
            if line.lower().startswith(b"content-length:"):
                length = int(line.split(b":")[1])
        f.read(length)
        latencies.append((time.perf_counter() - t0) * 1000)
        if not status.startswith(b"HTTP/1.1 200"):
            errors.append(status.strip())
            sock = None  # a refused connection is closed by the server
        time.sleep(max(0, 1 / rate - (time.perf_counter() - t0)))
    out.put((latencies, errors))


async def sampler(pid, seconds, started, samples):
    while time.monotonic() - started < seconds:
        samples.append(proc_status(pid))
        await asyncio.sleep(0.5)


async def run(port, pid, n, seconds, rate):
    started = time.monotonic()
    closed_at, refused, samples = [], [], []
    tasks = [asyncio.create_task(sampler(pid, seconds, started, samples))]
    for i in range(n):
        tasks.append(asyncio.create_task(slow_client(port, seconds, started, closed_at, refused)))
        if i % 100 == 99:
            await asyncio.sleep(0.05)
    await asyncio.sleep(2)  # every slow client connected and trickling
    out = multiprocessing.Queue()
    probe = multiprocessing.Process(target=health_probe, args=(port, seconds - 4, rate, out))
    probe.start()
    await asyncio.gather(*tasks)
    latencies, errors = out.get()
    probe.join()
    return closed_at, refused, latencies, errors, samples


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    binary = os.path.abspath(sys.argv[1])
    n = int(sys.argv[2]) if len(sys.argv) > 2 else 1000
    seconds = float(sys.argv[3]) if len(sys.argv) > 3 else 35
    rate = float(sys.argv[4]) if len(sys.argv) > 4 else 50
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, max(soft, n + 256)), hard))
    work = tempfile.mkdtemp()
    port = free_port()
    server = subprocess.Popen([binary, "serve", "--http", "127.0.0.1:%d" % port, "--dir", work + "/data"],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, cwd=work)
    try:
        for _ in range(300):
            try:
                socket.create_connection(("127.0.0.1", port), timeout=0.1).close()
                break
            except OSError:
                time.sleep(0.02)
        time.sleep(0.3)
        before = proc_status(server.pid)
        closed_at, refused, lat, errors, samples = asyncio.run(run(port, server.pid, n, seconds, rate))
        time.sleep(1)
        after = proc_status(server.pid)
    finally:
        server.terminate()
        server.wait(10)
        shutil.rmtree(work, ignore_errors=True)
    lat.sort()
    p = lambda q: lat[min(len(lat) - 1, int(q * len(lat)))] if lat else float("nan")
    print("| figure | value |\n|---|---:|")
    print("| slow connections (one head byte per second) | %d |" % n)
    print("| refused at the cap (503) | %d |" % len(refused))
    print("| health requests measured / not 200 | %d / %d |" % (len(lat), len(errors)))
    print("| health latency p50 / p99 / max (ms) | %.2f / %.2f / %.2f |" % (p(0.5), p(0.99), lat[-1] if lat else 0))
    print("| server threads before / max during / after | %d / %d / %d |" %
          (before[0], max(s[0] for s in samples), after[0]))
    print("| server RSS before / max during / after (MiB) | %.1f / %.1f / %.1f |" %
          (before[1], max(s[1] for s in samples), after[1]))
    if closed_at:
        print("| slow connections closed by the server: count, first / median (s) | %d, %.1f / %.1f |" %
              (len(closed_at), min(closed_at), statistics.median(closed_at)))
    else:
        print("| slow connections closed by the server | 0 within %.0f s |" % seconds)


if __name__ == "__main__":
    main()
