"""The request engine from asyncio: thousands of requests in flight on one
I/O thread, cancellation in the engine, errors as the blocking calls raise
them, and shutdown with requests in flight."""

from __future__ import annotations

import asyncio
import concurrent.futures
import os
import re
import socket
import subprocess
import sys
import threading
import time
from pathlib import Path
from typing import Any, Callable, Iterator

import pytest

import quillsec
from conftest import ROOT
from quillsec.testing import device_server

SRC = Path(quillsec.__file__).resolve().parents[1]


def _raise_descriptor_limit(wanted: int) -> None:
    # Up to the hard limit; the engine keeps what it gets within it.
    if sys.platform == "win32":
        return
    import resource

    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft != resource.RLIM_INFINITY and soft < wanted:
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard if hard == resource.RLIM_INFINITY else min(wanted, hard), hard))


class _NoWorkerThreads(concurrent.futures.ThreadPoolExecutor):
    """A default executor that refuses work: requests must not need one."""

    def submit(self, *args: Any, **kwargs: Any) -> "concurrent.futures.Future[Any]":
        raise AssertionError("a request ran in a worker thread")


def _wait_until(condition: Callable[[], bool], what: str) -> None:
    deadline = time.monotonic() + 30
    while not condition():
        assert time.monotonic() < deadline, f"timed out waiting for {what}"
        time.sleep(0.005)


def _refused_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return int(s.getsockname()[1])


@pytest.fixture
def silent_server() -> Iterator[tuple[quillsec.Server, threading.Semaphore]]:
    """A frame server that takes each request and never answers it; the
    semaphore is released once per request received."""
    received = threading.Semaphore(0)

    def handler(request: quillsec.Request) -> Any:
        received.release()
        return quillsec.DEFERRED

    with quillsec.Server(handler) as server:
        yield server, received


def test_ten_thousand_requests_in_one_gather(serve) -> None:  # type: ignore[no-untyped-def]
    # A peer in a process of its own holds the connections and answers each
    # request 200 ms later: on one engine thread the requests overlap, with
    # no worker thread.
    count = 10_000
    _raise_descriptor_limit(count + 500)
    peer = serve("--delay-ms", "200", "--max-connections", str(count + 100))

    async def main(client: quillsec.Client) -> list[quillsec.Reply]:
        asyncio.get_running_loop().set_default_executor(_NoWorkerThreads(1))
        return await asyncio.gather(*(client.asend(peer.host, peer.port, b"n%d" % i, timeout_ms=60_000) for i in range(count)))

    threads_before = threading.active_count()
    with quillsec.Client(verify=False) as client:
        replies = asyncio.run(main(client))
        assert threading.active_count() == threads_before + 1  # the pump
        stats = client.stats()
    assert [r.body for r in replies] == [b"n%d" % i for i in range(count)]
    assert stats.requests == count
    assert threading.active_count() == threads_before  # the pump is joined with the client


def test_an_engine_of_several_threads_over_verified_tls() -> None:
    with device_server(lambda m: m.body.upper(), tls=True) as dev:
        assert dev.cert_file
        with quillsec.Client(ca_file=dev.cert_file, tls_versions=("1.2", "1.3")) as client:
            with quillsec.Engine(client, threads=3) as engine:
                first = asyncio.run(engine.send(dev.host, dev.port, b"first", cmd=3, tls=True))

                async def many() -> list[quillsec.Reply]:
                    return await asyncio.gather(*(engine.send(dev.host, dev.port, b"r%d" % i, tls=True) for i in range(60)))

                replies = asyncio.run(many())
                stats = engine.stats()
            assert engine.closed
    assert (first.body, first.cmd) == (b"FIRST", 3)
    assert [r.body for r in replies] == [b"R%d" % i for i in range(60)]
    assert stats.submitted == stats.completed == 61 and stats.failed == stats.cancelled == 0
    assert stats.full_handshakes + stats.resumed_handshakes == 61 and stats.resumed_handshakes > 0


@pytest.mark.parametrize("how", ["task.cancel", "asyncio.timeout"])
def test_cancelling_the_task_cancels_the_request(silent_server: tuple[quillsec.Server, threading.Semaphore], how: str) -> None:
    if how == "asyncio.timeout" and sys.version_info < (3, 11):
        pytest.skip("asyncio.timeout is Python 3.11's")
    server, received = silent_server

    async def main(engine: quillsec.Engine) -> None:
        send = engine.send(server.host, server.port, b"never answered", timeout_ms=60_000)
        if how == "task.cancel":
            task = asyncio.ensure_future(send)
            await asyncio.to_thread(received.acquire, True, 30)  # the request waits for its reply
            task.cancel()
            with pytest.raises(asyncio.CancelledError):
                await task
        else:
            with pytest.raises(TimeoutError):
                async with asyncio.timeout(0.2):  # type: ignore[attr-defined,unused-ignore]
                    await send

    with quillsec.Client() as client, quillsec.Engine(client) as engine:
        asyncio.run(main(engine))
        # The engine ends the request and closes its connection.
        _wait_until(lambda: engine.stats().cancelled == 1, "the cancelled result")
        _wait_until(lambda: server.stats().open_connections == 0, "the connection to close")
        stats = engine.stats()
    assert (stats.submitted, stats.completed, stats.failed, stats.in_flight) == (1, 0, 0, 0)


def test_errors_are_those_of_the_blocking_call(silent_server: tuple[quillsec.Server, threading.Semaphore]) -> None:
    silent, _ = silent_server
    with device_server(tls=True) as tls_dev:
        cases: list[tuple[str, dict[str, Any], tuple[str, int], dict[str, Any], str]] = [
            ("refused", {}, ("127.0.0.1", _refused_port()), {}, "TCP connection failed: "),
            ("no such host", {}, ("no-such-host.invalid", 4000), {}, "cannot resolve host no-such-host.invalid"),
            ("deadline", dict(deadline_ms=200), (silent.host, silent.port), {}, "deadline passed after "),
            ("receive time-out", {}, (silent.host, silent.port), dict(timeout_ms=200), "waiting for the socket"),
            ("unverified peer", {}, (tls_dev.host, tls_dev.port), dict(tls=True), "certificate verify failed"),
        ]
        for name, settings, (host, port), args, reason in cases:
            with quillsec.Client(**settings) as client:
                with pytest.raises(quillsec.SendError) as blocking:
                    client.send(host, port, b"x", **args)
                with pytest.raises(quillsec.SendError) as engine:
                    asyncio.run(client.asend(host, port, b"x", **args))
            b, e = blocking.value, engine.value
            assert (type(e), e.result, e.detail, e.text) == (type(b), b.result, b.detail, b.text), name
            assert e.reason.startswith(reason), (name, e.reason)
            assert str(e) == f"ssl_engine_submit: {e.reason} (result {e.result})", name
        assert tls_dev.requests == []


def test_no_line_reaches_python_from_the_engine_threads() -> None:
    seen: list[tuple[int, str]] = []
    quillsec.set_log_handler(lambda line: seen.append((threading.get_ident(), line.message)))
    try:
        with quillsec.Client() as client:
            with pytest.raises(quillsec.SendError):
                client.send("127.0.0.1", _refused_port(), b"x")
            assert seen and {t for t, _ in seen} == {threading.get_ident()}
            seen.clear()
            with pytest.raises(quillsec.SendError) as info:
                asyncio.run(client.asend("127.0.0.1", _refused_port(), b"x"))
    finally:
        quillsec.set_log_handler(None)
    assert seen == [] and info.value.reason.startswith("TCP connection failed: ")


def test_a_refused_submit_raises_at_once() -> None:
    # Port 0 is refused by the engine itself, with its own words.
    with quillsec.Client() as client:
        with pytest.raises(quillsec.SendError) as info:
            asyncio.run(client.asend("127.0.0.1", 0, b"x"))
        with pytest.raises(OverflowError):
            asyncio.run(client.asend("127.0.0.1", 65536, b"x"))
    e = info.value
    assert (e.function, e.result) == ("ssl_engine_submit", -1) and e.lines and "parameter error" in e.reason


def test_loops_of_several_threads_share_an_engine() -> None:
    with device_server() as dev, quillsec.Client() as client, quillsec.Engine(client) as engine:

        async def batch(tag: int) -> list[bytes]:
            replies = await asyncio.gather(*(engine.send(dev.host, dev.port, b"%d.%d" % (tag, i)) for i in range(40)))
            return [r.body for r in replies]

        with concurrent.futures.ThreadPoolExecutor(4) as pool:
            results = list(pool.map(lambda tag: asyncio.run(batch(tag)), range(4)))
    assert results == [[b"%d.%d" % (tag, i) for i in range(40)] for tag in range(4)]


def test_closing_the_client_waits_for_the_requests_in_flight() -> None:
    # The peer answers only once the client is closing: nothing is lost.
    answer = threading.Event()

    def handler(request: quillsec.Request) -> Any:
        tokens.append(request.token)
        if len(tokens) == 20:
            answer.set()
        return quillsec.DEFERRED

    tokens: list[int] = []
    with quillsec.Server(handler) as server:
        client = quillsec.Client()

        async def main() -> list[quillsec.Reply]:
            tasks = [asyncio.ensure_future(client.asend(server.host, server.port, b"%d" % i)) for i in range(20)]
            await asyncio.to_thread(answer.wait, 30)
            closing = asyncio.ensure_future(asyncio.to_thread(client.close))
            for token in tokens:
                assert server.reply(token, b"late")
            await closing
            return await asyncio.gather(*tasks)

        assert [r.body for r in asyncio.run(main())] == [b"late"] * 20
        assert not any(t.name == "quillsec-engine-pump" for t in threading.enumerate())
        with pytest.raises(ValueError, match="closed"):
            asyncio.run(client.asend(server.host, server.port, b"x"))


def test_requests_in_flight_at_exit_are_cancelled(silent_server: tuple[quillsec.Server, threading.Semaphore]) -> None:
    # A program that ends with requests in flight on a loop it never closes
    # exits at once, quietly.
    server, _ = silent_server
    code = (
        "import asyncio, quillsec\n"
        "client = quillsec.Client()\n"
        "engine = quillsec.Engine(client)\n"
        "loop = asyncio.new_event_loop()\n"
        "loop.set_exception_handler(lambda loop, context: None)  # tasks left pending, on purpose\n"
        f"tasks = [loop.create_task(engine.send('127.0.0.1', {server.port}, b'x', timeout_ms=60000)) for _ in range(5)]\n"
        "async def started():\n"
        "    while engine.stats().in_flight < 5:\n"
        "        await asyncio.sleep(0.01)\n"
        "loop.run_until_complete(asyncio.wait_for(started(), 30))\n"
        "print('in flight', engine.stats().in_flight, flush=True)\n"
    )
    env = dict(os.environ, PYTHONPATH=str(SRC))
    r = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=60)
    assert (r.returncode, r.stdout, r.stderr) == (0, "in flight 5\n", "")
    _wait_until(lambda: server.stats().open_connections == 0, "the connections to close")


def test_the_readme_example() -> None:
    if sys.version_info < (3, 11):
        pytest.skip("the example uses asyncio.timeout, Python 3.11's")
    section = (ROOT / "README.md").read_text().split("\n## Many requests at once\n", 1)[1].split("\n## ", 1)[0]
    [example] = re.findall(r"```python\n(.*?)```", section, re.DOTALL)
    env = dict(os.environ, PYTHONPATH=str(SRC))
    r = subprocess.run([sys.executable, "-c", example], env=env, capture_output=True, text=True, timeout=120)
    assert (r.returncode, r.stderr) == (0, "")
