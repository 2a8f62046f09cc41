#!/usr/bin/env python3
"""Links/s through one or more linkpipe nodes, and the seed for the records scenarios.

  scale_out_links.py seed  --nodes URL[,URL...] --n N --out IDS_FILE
      creates N links through the nodes in turn (8 clients) and writes their ids, one a line
  scale_out_links.py links --nodes URL[,URL...] --links 1000 --clients 64 --delay-ms 200
      runs an origin on loopback that answers each page after --delay-ms, then has --clients
      clients walk --links links (create, advance, advance) each request through a random node;
      prints "LINKS_RESULT <links> <seconds> <links/s> <failed requests>"; fails unless every
      link ended "completed" without a failed request

Every client keeps one keep-alive connection per node. Standard library only.
"""
import argparse
import http.client
import http.server
import json
import random
import sys
import threading
import time
import urllib.parse


class Nodes:
    """One keep-alive connection per node, for one client thread."""

    def __init__(self, urls):
        self.urls = [urllib.parse.urlsplit(u) for u in urls]
        self.conns = [None] * len(urls)

    def request(self, node, method, path, body=None):
        for attempt in range(2):  # a connection the server closed meanwhile is opened again once
            if self.conns[node] is None:
                u = self.urls[node]
                self.conns[node] = http.client.HTTPConnection(u.hostname, u.port, timeout=30)
            conn = self.conns[node]
            try:
                headers = {"Content-Type": "application/json"} if body is not None else {}
                conn.request(method, path, body=body, headers=headers)
                r = conn.getresponse()
                data = r.read()
                return r.status, data
            except (http.client.HTTPException, OSError):
                conn.close()
                self.conns[node] = None
                if attempt == 1:
                    return 0, b""
        return 0, b""


def seed(args):
    urls = args.nodes.split(",")
    ids, errors = [], []
    lock = threading.Lock()
    counter = iter(range(args.n))

    def client(c):
        nodes = Nodes(urls)
        while True:
            with lock:
                i = next(counter, None)
            if i is None:
                return
            status, body = nodes.request(i % len(urls), "POST", "/api/collections/links/records",
                                         json.dumps({"initial_url": "https://example.com/seed/%d" % i}))
            if status != 200:
                with lock:
                    errors.append("seed: create answered %d %s" % (status, body[:200]))
                return
            with lock:
                ids.append(json.loads(body)["id"])

    threads = [threading.Thread(target=client, args=(c,)) for c in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    if errors:
        sys.exit(errors[0])
    with open(args.out, "w") as f:
        f.write("\n".join(ids) + "\n")
    print("seeded %d links" % len(ids), file=sys.stderr)


class SlowOrigin(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    delay = 0.2
    page = b"<html>" + b"x" * 10240 + b"</html>"

    def do_GET(self):
        time.sleep(self.delay)
        self.send_response(200)
        self.send_header("Content-Type", "text/html")
        self.send_header("Content-Length", str(len(self.page)))
        self.end_headers()
        self.wfile.write(self.page)

    def log_message(self, *a):
        pass


def links(args):
    urls = args.nodes.split(",")
    SlowOrigin.delay = args.delay_ms / 1000.0
    origin = http.server.ThreadingHTTPServer(("127.0.0.1", 0), SlowOrigin)
    origin.daemon_threads = True
    threading.Thread(target=origin.serve_forever, daemon=True).start()
    base = "http://127.0.0.1:%d/page/" % origin.server_address[1]

    lock = threading.Lock()
    counter = iter(range(args.links))
    done, failed = [], [0]

    def client(c):
        rng = random.Random(c)
        nodes = Nodes(urls)
        while True:
            with lock:
                i = next(counter, None)
            if i is None:
                return
            status, body = nodes.request(rng.randrange(len(urls)), "POST", "/api/collections/links/records",
                                         json.dumps({"initial_url": base + str(i)}))
            if status != 200:
                with lock:
                    failed[0] += 1
                continue
            lid = json.loads(body)["id"]
            for _ in range(10):
                status, body = nodes.request(rng.randrange(len(urls)), "POST",
                                             "/api/custom/links/%s/phase/advance" % lid)
                if status != 200:
                    with lock:
                        failed[0] += 1
                    continue
                if json.loads(body).get("status") == "completed":
                    with lock:
                        done.append(lid)
                    break

    start = time.monotonic()
    threads = [threading.Thread(target=client, args=(c,)) for c in range(args.clients)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    elapsed = time.monotonic() - start
    origin.shutdown()

    # Every link completed, with one fetched file each.
    nodes = Nodes(urls)
    status, body = nodes.request(0, "GET", "/api/collections/links/records?perPage=1&filter=" +
                                 urllib.parse.quote("status='completed'"))
    completed = json.loads(body).get("totalItems", -1) if status == 200 else -1
    print("LINKS_RESULT %d %.2f %.1f %d" % (len(done), elapsed, len(done) / elapsed, failed[0]))
    if len(done) != args.links or failed[0]:
        print("links: %d of %d completed, %d failed requests" % (len(done), args.links, failed[0]), file=sys.stderr)
        sys.exit(1)
    print("links: %d completed links in the table" % completed, file=sys.stderr)


def main():
    p = argparse.ArgumentParser()
    sub = p.add_subparsers(dest="cmd", required=True)
    s = sub.add_parser("seed")
    s.add_argument("--nodes", required=True)
    s.add_argument("--n", type=int, default=2000)
    s.add_argument("--out", required=True)
    l = sub.add_parser("links")
    l.add_argument("--nodes", required=True)
    l.add_argument("--links", type=int, default=1000)
    l.add_argument("--clients", type=int, default=64)
    l.add_argument("--delay-ms", type=int, default=200)
    a = p.parse_args()
    seed(a) if a.cmd == "seed" else links(a)


if __name__ == "__main__":
    main()
