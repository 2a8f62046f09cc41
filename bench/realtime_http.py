#!/usr/bin/env python3
"""Realtime over HTTP: N subscribers on GET /api/realtime (server-sent events), each subscribed
to the links collection, then M links created one after another; every create must reach every
subscriber. Prints delivery latency (create sent -> event read by the subscriber) p50/p99/max,
the server's RSS and threads before the subscribers, with them, and after, and how long the
server takes to stop (SIGTERM) with all of them connected.
  bench/realtime_http.py <linkpipe binary> [subscribers=1000] [creates=50] [port=18810]"""
import asyncio, json, os, resource, signal, subprocess, sys, tempfile, time

BIN = os.path.abspath(sys.argv[1])
N = int(sys.argv[2]) if len(sys.argv) > 2 else 1000
M = int(sys.argv[3]) if len(sys.argv) > 3 else 50
PORT = int(sys.argv[4]) if len(sys.argv) > 4 else 18810

def status(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return line.split()[1]
    return "?"

async def request(method, path, body=b"", headers=""):
    r, w = await asyncio.open_connection("127.0.0.1", PORT)
    w.write(f"{method} {path} HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Type: application/json\r\n"
            f"Content-Length: {len(body)}\r\n{headers}\r\n".encode() + body)
    await w.drain()
    data = await r.read()
    w.close()
    head, _, rest = data.partition(b"\r\n\r\n")
    return int(head.split()[1]), rest

async def subscriber(ready, created, lat, done):
    r, w = await asyncio.open_connection("127.0.0.1", PORT)
    w.write(b"GET /api/realtime HTTP/1.1\r\nHost: x\r\n\r\n")
    await w.drain()
    await r.readuntil(b"\r\n\r\n")
    block = await r.readuntil(b"\n\n")
    cid = json.loads(block.split(b"data: ", 1)[1])["clientId"]
    st, _ = await request("POST", "/api/realtime", json.dumps({"clientId": cid, "subscriptions": ["links"]}).encode())
    assert st == 204, st
    ready()
    got = 0
    while got < M:
        block = await r.readuntil(b"\n\n")
        if not block.startswith(b"event: links"):
            continue
        rec = json.loads(block.split(b"data: ", 1)[1])["record"]
        t = time.monotonic()
        while rec["id"] not in created:  # the create's reply may still be on its way
            await asyncio.sleep(0)
        lat.append(t - created[rec["id"]])
        got += 1
    done()
    return r, w

async def main():
    resource.setrlimit(resource.RLIMIT_NOFILE, (65536, 65536)) if resource.getrlimit(resource.RLIMIT_NOFILE)[1] >= 65536 else None
    work = tempfile.mkdtemp(prefix="rtbench-")
    srv = subprocess.Popen([BIN, "serve", f"--http=127.0.0.1:{PORT}", f"--dir={work}/data"], cwd=work,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    for _ in range(200):
        try:
            if (await request("GET", "/api/health"))[0] == 200: break
        except OSError:
            await asyncio.sleep(0.05)
    print(f"realtime over HTTP: {N} subscribers, {M} creates; load average {os.getloadavg()[0]:.1f}")
    print(f"  server before: RSS {status(srv.pid, 'VmRSS')} kB, {status(srv.pid, 'Threads')} threads")
    readyN = 0; doneN = 0; allReady = asyncio.Event(); allDone = asyncio.Event()
    def ready():
        nonlocal readyN
        readyN += 1
        if readyN == N: allReady.set()
    def done():
        nonlocal doneN
        doneN += 1
        if doneN == N: allDone.set()
    created, lat = {}, []
    tasks = [asyncio.create_task(subscriber(ready, created, lat, done)) for _ in range(N)]
    await asyncio.wait_for(allReady.wait(), 120)
    print(f"  with {N} subscribed: RSS {status(srv.pid, 'VmRSS')} kB, {status(srv.pid, 'Threads')} threads")
    for i in range(M):
        t = time.monotonic()
        st, body = await request("POST", "/api/collections/links/records", json.dumps({"initial_url": f"https://example.com/{i}"}).encode())
        assert st == 200, (st, body)
        created[json.loads(body)["id"]] = t
        await asyncio.sleep(0.02)
    await asyncio.wait_for(allDone.wait(), 120)
    lat.sort()
    pct = lambda p: lat[min(len(lat) - 1, int(len(lat) * p / 100))] * 1000
    print(f"  delivered {len(lat)} of {N * M} events: latency ms p50 {pct(50):.1f}  p99 {pct(99):.1f}  max {lat[-1]*1000:.1f}")
    print(f"  after the events: RSS {status(srv.pid, 'VmRSS')} kB, {status(srv.pid, 'Threads')} threads")
    t = time.monotonic()
    srv.send_signal(signal.SIGTERM)
    while srv.poll() is None and time.monotonic() - t < 30:
        await asyncio.sleep(0.01)
    print(f"  SIGTERM with {N} streams open: exited {srv.returncode} after {(time.monotonic() - t) * 1000:.0f} ms")
    for task in tasks:
        try:
            r, w = task.result(); w.close()
        except Exception:
            pass

asyncio.run(main())
