"""The request engine under the package's asyncio functions: an engine of
the library (``ssl_engine_*``) with one pump thread of Python's that blocks
in ``ssl_engine_poll`` and hands each result to the event loop that waits
for it (``call_soon_threadsafe``, which every loop has, Windows' default
one too).

Results come only through poll, never through the engine's callback, and
the engine's threads log no lines (which would reach the package's log
callback there), so that no Python code runs on the engine's own threads. The pump turns each
result into what its waiter gets (a value or an exception) with a function
the layer above gives, copies the body and releases the library's buffer
before the next poll.
"""

from __future__ import annotations

import asyncio
import atexit
import ctypes
import threading
import weakref
from ctypes import byref, c_ulonglong
from typing import Callable, NamedTuple, Optional

from ._errors import SendError
from ._native import Capture, failure, int32, lib, ssl_engine_request, ssl_engine_result, ssl_engine_stats

#: What the pump makes of a result and its body, with the context the
#: request was submitted with: a value for the waiter, or an exception.
Convert = Callable[[ssl_engine_result, bytes, object], object]

# Results taken by one poll.
_BATCH = 256


class EngineStats(NamedTuple):
    """The counters of ``ssl_engine_get_stats``: accepted submits; results
    that succeeded, failed and were cancelled; requests with a connection
    now and those waiting for one; TLS handshakes, full and resumed."""

    submitted: int
    completed: int
    failed: int
    cancelled: int
    in_flight: int
    queued: int
    full_handshakes: int
    resumed_handshakes: int


class _Waiter:
    __slots__ = ("loop", "future", "context")

    def __init__(self, loop: asyncio.AbstractEventLoop, future: "asyncio.Future[object]", context: object) -> None:
        self.loop = loop
        self.future = future
        self.context = context


def _settle(done: list[tuple["asyncio.Future[object]", object]]) -> None:
    # On the waiters' loop. A waiter that was cancelled meanwhile is done.
    for future, value in done:
        if future.done():
            continue
        if isinstance(value, BaseException):
            future.set_exception(value)
        else:
            future.set_result(value)


class EngineCore:
    """An engine of the library and its pump thread.

    :meth:`submit` hands a request to the engine and returns the future its
    result settles; :meth:`cancel` ends it in the engine; :meth:`close`
    waits for the results of every request submitted (or cancels them
    first), joins the pump and frees the engine.
    """

    def __init__(self, handle: int, threads: int, convert: Convert) -> None:
        library = lib()
        with Capture() as cap:
            engine = library.ssl_engine_new(handle, int32(threads, "threads"))
        if not engine:
            raise failure(SendError, "ssl_engine_new", None, cap, "no engine")
        # The engine's threads log nothing: the package's log callback would
        # run Python (and take the interpreter's lock) on them for every line.
        # A result carries its result and detail error, which is what the
        # layer above makes its errors of.
        library.ssl_engine_set_lines(engine, 0)
        self._engine: Optional[int] = engine
        self._convert = convert
        self._cond = threading.Condition()
        self._waiters: dict[int, _Waiter] = {}
        # Submitted requests whose results the pump has yet to take: while
        # there is one, a poll that waits without end is sure to return.
        self._outstanding = 0
        self._closing = False
        self._pump = threading.Thread(target=self._run, name="quillsec-engine-pump", daemon=True)
        self._pump.start()
        _live.add(self)
        _register_exit()

    # ---- requests ------------------------------------------------------------

    def submit(
        self, request: ssl_engine_request, loop: asyncio.AbstractEventLoop, context: object
    ) -> "tuple[int, asyncio.Future[object]]":
        """Submits `request` (what it points to is copied); raises
        :class:`SendError` for a request the engine refuses and ValueError
        once the engine is closing."""
        future: asyncio.Future[object] = loop.create_future()
        rid = c_ulonglong(0)
        with self._cond:
            if self._closing or self._engine is None:
                raise ValueError("the engine is closed")
            # Under the lock, so that the pump finds the waiter of any
            # result it takes.
            with Capture() as cap:
                rc = lib().ssl_engine_submit(self._engine, byref(request), byref(rid))
            if rc != 0:
                text = lib().ssl_send_result_text(rc).decode("utf-8", "replace")
                raise failure(SendError, "ssl_engine_submit", rc, cap, text)
            self._waiters[rid.value] = _Waiter(loop, future, context)
            self._outstanding += 1
            if self._outstanding == 1:
                self._cond.notify_all()
        return rid.value, future

    def cancel(self, rid: int) -> None:
        """Ends request `rid` in the engine (its result, -16, still comes)."""
        with self._cond:
            if self._engine is not None and rid in self._waiters:
                lib().ssl_engine_cancel(self._engine, c_ulonglong(rid))

    def set_limits(self, max_in_flight: int, max_per_peer: int, max_queued: int) -> None:
        limits = (int32(max_in_flight, "max_in_flight"), int32(max_per_peer, "max_per_peer"))
        with self._cond:
            if self._engine is None:
                raise ValueError("the engine is closed")
            with Capture() as cap:
                rc = lib().ssl_engine_set_limits(self._engine, *limits, int32(max_queued, "max_queued"))
            if rc != 0:
                raise failure(SendError, "ssl_engine_set_limits", rc, cap, "limits refused")

    def stats(self) -> EngineStats:
        out = ssl_engine_stats()
        with self._cond:
            if self._engine is not None:
                lib().ssl_engine_get_stats(self._engine, byref(out))
        return EngineStats(*(getattr(out, name) for name, _ in ssl_engine_stats._fields_))

    @property
    def closed(self) -> bool:
        return self._engine is None

    # ---- the pump --------------------------------------------------------------

    def _run(self) -> None:
        library = lib()
        out = (ssl_engine_result * _BATCH)()
        while True:
            with self._cond:
                while self._outstanding == 0 and not self._closing:
                    self._cond.wait()
                if self._outstanding == 0:
                    return  # closing, and every result is taken
                engine = self._engine
            n = library.ssl_engine_poll(engine, out, _BATCH, -1)
            taken: list[tuple[ssl_engine_result, bytes]] = []
            for i in range(max(n, 0)):
                r = out[i]
                body = b""
                if r.body:
                    body = ctypes.string_at(r.body, r.len) if r.len > 0 else b""
                    library.ssl_free_buffer(r.body)
                taken.append((r, body))
            # Handed over before the next poll overwrites the records.
            self._hand_over(taken)

    def _hand_over(self, taken: list[tuple[ssl_engine_result, bytes]]) -> None:
        with self._cond:
            waiters = [(self._waiters.pop(r.id, None), r, body) for r, body in taken]
            self._outstanding -= len(taken)
            if self._outstanding == 0:
                self._cond.notify_all()
        by_loop: dict[asyncio.AbstractEventLoop, list[tuple[asyncio.Future[object], object]]] = {}
        for waiter, r, body in waiters:
            if waiter is None or waiter.future.done():
                continue
            try:
                value = self._convert(r, body, waiter.context)
            except BaseException as e:  # noqa: BLE001 - the waiter gets it
                value = e
            by_loop.setdefault(waiter.loop, []).append((waiter.future, value))
        for loop, done in by_loop.items():
            try:
                loop.call_soon_threadsafe(_settle, done)
            except RuntimeError:
                pass  # the loop is closed: nobody waits any more

    # ---- the end -----------------------------------------------------------------

    def close(self, cancel: bool = False) -> None:
        """Refuses new requests, waits for the results of those submitted
        (after cancelling them, with `cancel`), joins the pump and frees the
        engine. Calling it again does nothing more."""
        with self._cond:
            self._closing = True
            if cancel and self._engine is not None:
                for rid in self._waiters:
                    lib().ssl_engine_cancel(self._engine, c_ulonglong(rid))
            self._cond.notify_all()
        self._pump.join()
        with self._cond:
            engine, self._engine = self._engine, None
        if engine is not None:
            lib().ssl_engine_free(engine)
            _live.discard(self)


# Engines not yet closed: at exit their requests are cancelled and they are
# freed, before the library's log callback goes.
_live: "weakref.WeakSet[EngineCore]" = weakref.WeakSet()
_exit_lock = threading.Lock()
_exit_registered = False


def _close_all() -> None:
    for core in list(_live):
        core.close(cancel=True)


def _register_exit() -> None:
    # After the library is loaded, so that it runs before the library's own
    # exit handler (atexit runs the last registered first).
    global _exit_registered
    with _exit_lock:
        if not _exit_registered:
            atexit.register(_close_all)
            _exit_registered = True


__all__ = ["EngineCore", "EngineStats"]
