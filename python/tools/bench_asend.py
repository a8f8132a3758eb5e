#!/usr/bin/python3
"""Benchmark: 10,000 concurrent ``asend`` calls in one ``asyncio.gather``
against a device that answers each request 500 ms later (``quillsec serve
--delay-ms 500`` in a process of its own). The target: all of them done
within 3 s of the first submit, on the client's engine of one I/O thread.

    PYTHONPATH=python/src /usr/bin/python3 python/tools/bench_asend.py [--count N] [--delay-ms MS]

The tool is build/release/tools/quillsec unless QUILLSEC_TOOL names it. For
comparison it also times asyncio.to_thread(client.send) for a few hundred
requests: at most the default executor's worker count are in flight then.
"""

from __future__ import annotations

import argparse
import asyncio
import os
import resource
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import quillsec

ROOT = Path(__file__).resolve().parents[2]


def start_peer(delay_ms: int, connections: int, threads: int = 1) -> "tuple[subprocess.Popen[bytes], int]":
    tool = os.environ.get("QUILLSEC_TOOL") or str(ROOT / "build" / "release" / "tools" / "quillsec")
    folder = tempfile.mkdtemp()
    port_file = Path(folder) / "port"
    proc = subprocess.Popen(
        [tool, "serve", "-q", "--port-file", str(port_file), "--delay-ms", str(delay_ms),
         "--max-connections", str(connections), "--threads", str(threads)],
        stdout=subprocess.DEVNULL,
    )
    deadline = time.monotonic() + 30
    while not (port_file.exists() and port_file.read_text().strip()):
        if proc.poll() is not None or time.monotonic() > deadline:
            raise SystemExit("quillsec serve did not start")
        time.sleep(0.01)
    return proc, int(port_file.read_text())


async def engine_run(client: quillsec.Client, port: int, count: int) -> tuple[float, int]:
    await client.asend("127.0.0.1", port, b"warm-up", timeout_ms=30_000)  # the engine is made here
    start = time.perf_counter()
    replies = await asyncio.gather(
        *(client.asend("127.0.0.1", port, b"n%d" % i, timeout_ms=30_000) for i in range(count)),
        return_exceptions=True,
    )
    elapsed = time.perf_counter() - start
    return elapsed, sum(1 for r in replies if not isinstance(r, quillsec.Reply))


async def thread_pool_run(client: quillsec.Client, port: int, count: int) -> float:
    start = time.perf_counter()
    await asyncio.gather(*(asyncio.to_thread(client.send, "127.0.0.1", port, b"x") for _ in range(count)))
    return time.perf_counter() - start


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--count", type=int, default=10_000)
    parser.add_argument("--delay-ms", type=int, default=500)
    parser.add_argument("--peer-threads", type=int, default=1, help="I/O threads of quillsec serve")
    parser.add_argument("--baseline", type=int, default=190, help="requests of the thread-pool comparison (0: none)")
    args = parser.parse_args()

    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    wanted = args.count + 500
    if soft != resource.RLIM_INFINITY and soft < wanted:
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard if hard == resource.RLIM_INFINITY else min(wanted, hard), hard))
    peer, port = start_peer(args.delay_ms, args.count + 100, args.peer_threads)
    try:
        with quillsec.Client(verify=False) as client:
            elapsed, failed = asyncio.run(engine_run(client, port, args.count))
            stats = client.stats()
            pool = asyncio.run(thread_pool_run(client, port, args.baseline)) if args.baseline else None
    finally:
        peer.terminate()
        peer.wait(30)

    load = os.getloadavg()
    print(f"nproc {os.cpu_count()}, load {load[0]:.1f} {load[1]:.1f} {load[2]:.1f}, Python {sys.version.split()[0]}")
    verdict = "within" if elapsed <= 3.0 else "OVER"
    print(
        f"engine: {args.count} asend in one gather, peer delay {args.delay_ms} ms "
        f"({args.peer_threads} peer thread{'s' if args.peer_threads != 1 else ''}): {elapsed:.3f} s "
        f"({verdict} 3 s), {failed} failed, {args.count / elapsed:.0f} requests/s; handle requests {stats.requests}"
    )
    if pool is not None:
        print(
            f"thread pool: {args.baseline} asyncio.to_thread(client.send): {pool:.3f} s, "
            f"about {args.baseline * args.delay_ms / 1000 / pool:.0f} in flight"
        )
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
