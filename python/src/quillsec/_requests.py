"""Requests: one path for every request function of the package.

:func:`send` and :func:`asend` go through a client handle the package
keeps, :class:`Client` is a handle of the caller's (verified TLS, pins,
session reuse, a deadline for the whole call), and :func:`tcp_send_msg` is
``ssl_tcp_send_msg`` itself; the blocking ones run :func:`exchange`. The
asyncio ones run on an :class:`Engine` (the library's request engine): many
requests in flight on one I/O thread, each cancelled in the engine when its
task is.
"""

from __future__ import annotations

import asyncio
import ctypes
import os
import sys
import threading
import weakref
from ctypes import byref
from dataclasses import dataclass
from types import TracebackType
from typing import NamedTuple, Optional, Sequence, Union, cast

from ._codec import MAX_BODY
from ._engine import EngineCore, EngineStats
from ._errors import SEND_ERRORS, Detail, QuillsecError, SendError
from ._native import (
    Bytes,
    Capture,
    Key,
    PathArg,
    c_path,
    c_string,
    failure,
    host_name,
    int32,
    lib,
    port_number,
    request_msg,
    ssl_client_info,
    ssl_client_stats,
    ssl_engine_request,
    ssl_engine_result,
    ssl_msg,
    text_key,
)
from ._native import as_bytes as _as_bytes


@dataclass(frozen=True)
class Reply:
    """A reply: its decoded body, the tranlen word of its header and its
    command (None where the library does not report it)."""

    body: bytes
    tranlen: int = 0
    cmd: Optional[int] = None


_reply_buffers = threading.local()


def reply_buffer() -> "ctypes.Array[ctypes.c_char]":
    """This thread's reply buffer: room for the largest body a frame carries."""
    buf: Optional[ctypes.Array[ctypes.c_char]] = getattr(_reply_buffers, "buf", None)
    if buf is None:
        buf = ctypes.create_string_buffer(MAX_BODY)
        _reply_buffers.buf = buf
    return buf


# For libraries without ssl_send_result_text.
_RESULT_TEXTS = {
    0: "ok",
    -1: "bad argument",
    -2: "connecting failed",
    -3: "sending failed",
    -5: "no memory",
    -6: "receiving failed",
    -10: "encoding the request failed",
    -11: "decoding the reply failed",
    -12: "bad reply",
}


def result_text(result: int) -> str:
    """The library's words for a request result (``ssl_send_result_text``)."""
    fn = getattr(lib(), "ssl_send_result_text", None)
    if fn is None:
        return _RESULT_TEXTS.get(result, "unknown result")
    value: bytes = fn(int32(result, "result"))
    return value.decode("utf-8", "replace")


def exchange(
    call: "ctypes._NamedFuncPointer",
    prefix: tuple[object, ...],
    function: str,
    host: str,
    port: int,
    body: Bytes,
    cmd: int,
    tranlen: int,
    key: Optional[Key],
    mode: int,
    tls: bool,
    timeout_ms: int,
) -> Reply:
    """One request through ssl_tcp_send_msg or ssl_client_send_msg. Every
    argument is checked before the call."""
    raw = _as_bytes(body, "body")
    c_host, c_port, c_key = host_name(host), port_number(port), text_key(key)
    c_mode, c_timeout = int32(mode, "mode"), int32(timeout_ms, "timeout_ms")
    req, keep = request_msg(raw, cmd, tranlen)
    buf = reply_buffer()
    rsp = ssl_msg()
    rsp.buf = ctypes.addressof(buf)
    rsp.len = len(buf)
    with Capture() as cap:
        rc = call(*prefix, c_host, c_port, byref(req), byref(rsp), c_key, 1 if tls else 0, c_mode, c_timeout)
    del keep
    if rc != 0:
        err = failure(SEND_ERRORS.get(rc, SendError), function, rc, cap, result_text(rc))
        assert isinstance(err, SendError)
        raise err
    reply_cmd: Optional[int] = rsp.cmd if function != "ssl_tcp_send_msg" else None
    # string_at copies the reply only, not the whole buffer.
    return Reply(body=ctypes.string_at(buf, rsp.len), tranlen=rsp.tranlen, cmd=reply_cmd)


def engine_request(
    host: str,
    port: int,
    body: Bytes,
    cmd: int,
    tranlen: int,
    key: Optional[Key],
    mode: int,
    tls: bool,
    timeout_ms: int,
) -> tuple[ssl_engine_request, tuple[object, ...]]:
    """The ``ssl_engine_request`` of a request, every argument checked as
    :func:`exchange` checks them; keep the returned objects alive until it is
    submitted (the record points into them)."""
    raw = _as_bytes(body, "body")
    c_host, c_port, c_key = host_name(host), port_number(port), text_key(key)
    msg, keep = request_msg(raw, cmd, tranlen)
    record = ssl_engine_request()
    record.host = c_host
    record.port = c_port
    record.req = ctypes.pointer(msg)
    record.key = c_key
    record.use_tls = 1 if tls else 0
    record.mode = int32(mode, "mode")
    record.timeout_ms = int32(timeout_ms, "timeout_ms")
    return record, (msg, keep, c_host, c_key)


def _system_error_text(code: int) -> str:
    if sys.platform == "win32":
        return ctypes.FormatError(code).strip()
    return os.strerror(code)


def _engine_reason(r: ssl_engine_result, host: str) -> str:
    # A result carries its detail error but not the library's words for it:
    # the same words, as far as the detail tells them.
    library = lib()
    if r.result == -16:
        return "cancelled"
    if r.result == -13:
        return f"deadline passed after {r.elapsed_us // 1000} ms"
    if r.detail_code == 59:
        return f"cannot resolve host {host}"
    if r.detail_code == 57:
        return f"certificate verify failed (verify result {r.ssl_error})"
    if r.detail_code == 0:
        return result_text(r.result)
    parts = [bytes(library.ssl_detail_error_text(r.detail_code)).decode("utf-8", "replace")]
    if r.sys_error > 0:
        parts.append(_system_error_text(r.sys_error))
    return ": ".join(parts)


def engine_outcome(r: ssl_engine_result, body: bytes, host: object) -> object:
    """What an engine's result comes to: the :class:`Reply`, or the
    :class:`SendError` subclass :meth:`Client.send` raises for its result.
    Runs on the pump thread."""
    if r.result == 0:
        return Reply(body=body, tranlen=r.tranlen, cmd=r.cmd)
    detail = Detail(r.detail_code, r.ssl_error, r.sys_error)
    detail_text = ""
    if r.detail_code != 0:
        detail_text = bytes(lib().ssl_detail_error_text(r.detail_code)).decode("utf-8", "replace")
    kind = SEND_ERRORS.get(r.result, SendError)
    return kind(
        "ssl_engine_submit", r.result, result_text(r.result), detail, (), detail_text, _engine_reason(r, str(host))
    )


TLS1_2 = 0x0303
TLS1_3 = 0x0304

_VERIFY_LEVELS = {"none": 0, "chain": 1, "name": 2}
_TLS_VERSIONS = {"1.2": TLS1_2, "1.3": TLS1_3}

Verify = Union[bool, int, str]
TlsVersion = Union[int, str]


class ClientError(QuillsecError):
    """A client handle refused a setting."""


class ClientStats(NamedTuple):
    """A handle's counters: every request (failed ones too), the full and the
    resumed TLS handshakes, and the verification failures."""

    requests: int
    full_handshakes: int
    resumed_handshakes: int
    verify_failures: int


class ClientInfo(NamedTuple):
    """What this thread's latest request on a client came to: the TLS
    version (0x0303, 0x0304, or 0 without TLS), whether the session was
    resumed, the X509 verification result, the cipher, the peer's subject
    and the verify level applied (0 nothing, 1 the chain, 2 the chain and
    the name)."""

    tls_version: int
    resumed: bool
    verify_result: int
    cipher: str
    peer_subject: str
    verify_level: int = 0


def _level(value: Verify) -> int:
    if isinstance(value, bool):
        return 2 if value else 0
    if isinstance(value, str):
        try:
            return _VERIFY_LEVELS[value]
        except KeyError:
            raise ValueError(f"verify must be one of {', '.join(_VERIFY_LEVELS)} or 0-2, not {value!r}") from None
    return int32(value, "verify")


def _version(value: TlsVersion) -> int:
    if isinstance(value, str):
        try:
            return _TLS_VERSIONS[value]
        except KeyError:
            raise ValueError(f"TLS versions are '1.2' or '1.3' (or 0x0303, 0x0304), not {value!r}") from None
    return int32(value, "TLS version")


def _require_handle_api() -> ctypes.CDLL:
    library = lib()
    if not hasattr(library, "ssl_client_new"):
        raise NotImplementedError("the loaded library has no client handle (ssl_client_new)")
    return library


class Client:
    """A client handle: requests like :func:`quillsec.send`, plus
    certificate verification, pins, client certificates, TLS versions,
    session reuse and a deadline for the whole call, and host names.

    TLS peers are verified by default: their chain against the system's
    trust store (or `ca_file` / `ca_dir`) and their name (the host, or
    `peer_name`); ``verify=False`` turns that off. `pins` without a trust
    store are the whole check, so a device with a self-signed certificate
    can be pinned. TLS 1.2 and 1.3 are offered.

    Keyword arguments set the handle up (each refused setting raises
    :class:`ClientError`); the ``set_*`` methods change them later, also
    while other threads send (each request keeps the settings it started
    with). One client may be shared by many threads; :meth:`close` waits
    for the requests in flight.
    """

    def __init__(
        self,
        *,
        ca_file: Optional[PathArg] = None,
        ca_dir: Optional[PathArg] = None,
        verify: Optional[Verify] = None,
        peer_name: Optional[str] = None,
        pins: Union[str, Sequence[str], None] = None,
        cert_file: Optional[PathArg] = None,
        key_file: Optional[PathArg] = None,
        passphrase: Optional[Union[str, bytes]] = None,
        tls_versions: Optional[tuple[TlsVersion, TlsVersion]] = None,
        session_reuse: bool = True,
        deadline_ms: int = 0,
    ) -> None:
        library = _require_handle_api()
        self._handle: Optional[int] = None
        self._cond = threading.Condition()
        self._in_flight = 0
        # Engines on this handle, closed before it is freed; the one asend uses.
        self._cores: weakref.WeakSet[EngineCore] = weakref.WeakSet()
        self._engine_lock = threading.Lock()
        self._engine: Optional[Engine] = None
        handle = library.ssl_client_new()
        if not handle:
            raise MemoryError("no memory for a client handle")
        self._handle = handle
        try:
            if ca_file is not None or ca_dir is not None:
                self.set_ca(ca_file, ca_dir)
            if verify is not None:
                self.set_verify(verify)
            if peer_name is not None:
                self.set_peer_name(peer_name)
            if pins is not None:
                self.set_pins(pins)
            if cert_file is not None:
                self.set_cert(cert_file, key_file, passphrase)
            if tls_versions is not None:
                self.set_tls_versions(*tls_versions)
            if not session_reuse:
                self.set_session_reuse(False)
            if deadline_ms:
                self.set_deadline_ms(deadline_ms)
        except BaseException:
            self.close()
            raise

    # ---- settings --------------------------------------------------------

    def _set(self, name: str, *args: object) -> None:
        with self._use() as handle:
            with Capture() as cap:
                rc = getattr(lib(), name)(handle, *args)
        if rc != 0:
            raise failure(ClientError, name, rc, cap, "setting refused")

    def set_ca(self, ca_file: Optional[PathArg] = None, ca_dir: Optional[PathArg] = None) -> None:
        """Loads a trust store now (a file that cannot be read fails here)."""
        self._set("ssl_client_set_ca", c_path(ca_file, "ca_file"), c_path(ca_dir, "ca_dir"))

    def set_verify(self, level: Verify) -> None:
        """0, "none" or False; 1 or "chain"; 2, "name" or True (the chain and
        the peer's name)."""
        self._set("ssl_client_set_verify", _level(level))

    def set_peer_name(self, name: Optional[str]) -> None:
        """The DNS name or IP address the certificate must carry (default:
        the host of each request)."""
        self._set("ssl_client_set_peer_name", None if name is None else host_name(name, "peer_name"))

    def set_pins(self, pins: Union[str, Sequence[str], None]) -> None:
        """"sha256//BASE64" pins of the peer's public key, as one string
        joined with ";" or a sequence."""
        text = pins if pins is None or isinstance(pins, str) else ";".join(pins)
        self._set("ssl_client_set_pins", c_string(text, "pins", "ascii"))

    def set_cert(
        self,
        cert_file: Optional[PathArg],
        key_file: Optional[PathArg] = None,
        passphrase: Optional[Union[str, bytes]] = None,
    ) -> None:
        """A client certificate and its key (None: in the certificate's file)
        for servers that ask for one; None as `cert_file` removes it."""
        files = c_path(cert_file, "cert_file"), c_path(key_file, "key_file")
        self._set("ssl_client_set_cert", *files, c_string(passphrase, "passphrase"))

    def set_tls_versions(self, minimum: TlsVersion, maximum: TlsVersion) -> None:
        """The TLS versions offered: "1.2"/"1.3" or 0x0303/0x0304."""
        self._set("ssl_client_set_tls_versions", _version(minimum), _version(maximum))

    def set_session_reuse(self, on: bool) -> None:
        self._set("ssl_client_set_session_reuse", 1 if on else 0)

    def set_deadline_ms(self, ms: int) -> None:
        """Bounds each whole call (name lookup, connect, handshake, send,
        receive); 0 keeps only the per-wait time-out."""
        self._set("ssl_client_set_deadline_ms", int32(ms, "deadline_ms"))

    # ---- requests ----------------------------------------------------------

    class _Use:
        def __init__(self, client: "Client") -> None:
            self.client = client

        def __enter__(self) -> int:
            c = self.client
            with c._cond:
                if c._handle is None:
                    raise ValueError("the client is closed")
                c._in_flight += 1
                return c._handle

        def __exit__(self, *exc: object) -> None:
            c = self.client
            with c._cond:
                c._in_flight -= 1
                c._cond.notify_all()

    def _use(self) -> "Client._Use":
        return Client._Use(self)

    def send(
        self,
        host: str,
        port: int,
        body: Bytes,
        *,
        cmd: int = 0,
        tranlen: int = 0,
        key: Optional[Key] = None,
        mode: int = 0,
        tls: bool = False,
        timeout_ms: int = 3000,
    ) -> Reply:
        """One request, like :func:`quillsec.send`; `host` may be a name.
        The reply carries its command."""
        with self._use() as handle:
            return exchange(
                lib().ssl_client_send_msg,
                (handle,),
                "ssl_client_send_msg",
                host,
                port,
                body,
                cmd,
                tranlen,
                key,
                mode,
                tls,
                timeout_ms,
            )

    async def asend(
        self,
        host: str,
        port: int,
        body: Bytes,
        *,
        cmd: int = 0,
        tranlen: int = 0,
        key: Optional[Key] = None,
        mode: int = 0,
        tls: bool = False,
        timeout_ms: int = 3000,
    ) -> Reply:
        """:meth:`send` for asyncio programs, on the client's own
        :class:`Engine` (one I/O thread, made at the first call): any number
        may be in flight, and cancelling the task cancels the request."""
        engine = self._asend_engine()
        if engine is None:  # a library without the engine
            return await asyncio.to_thread(
                self.send, host, port, body, cmd=cmd, tranlen=tranlen, key=key, mode=mode, tls=tls, timeout_ms=timeout_ms
            )
        return await engine.send(
            host, port, body, cmd=cmd, tranlen=tranlen, key=key, mode=mode, tls=tls, timeout_ms=timeout_ms
        )

    def _asend_engine(self) -> "Optional[Engine]":
        with self._engine_lock:
            if self._engine is None or self._engine.closed:
                if not hasattr(lib(), "ssl_engine_new"):
                    return None
                self._engine = Engine(self)
            return self._engine

    def _new_engine(self, threads: int) -> EngineCore:
        with self._cond:
            if self._handle is None:
                raise ValueError("the client is closed")
            core = EngineCore(self._handle, threads, engine_outcome)
            self._cores.add(core)
            return core

    def stats(self) -> ClientStats:
        out = ssl_client_stats()
        with self._use() as handle:
            rc = lib().ssl_client_get_stats(handle, ctypes.byref(out))
        if rc != 0:
            raise QuillsecError("ssl_client_get_stats", rc, "no statistics")
        return ClientStats(out.requests, out.full_handshakes, out.resumed_handshakes, out.verify_failures)

    def last_info(self) -> Optional[ClientInfo]:
        """What this thread's latest request on the client came to; None
        before its first."""
        out = ssl_client_info()
        with self._use() as handle:
            if lib().ssl_client_get_last_info(handle, ctypes.byref(out)) != 0:
                return None
        return ClientInfo(
            out.tls_version,
            bool(out.resumed),
            out.verify_result,
            out.cipher.decode("utf-8", "replace"),
            out.peer_subject.decode("utf-8", "replace"),
            out.verify_level,
        )

    def close(self) -> None:
        """Waits for the requests in flight (its engines' too), then frees
        the handle."""
        with self._cond:
            handle, self._handle = self._handle, None
            cores = list(self._cores) if handle is not None else []
        for core in cores:
            core.close()
        with self._cond:
            while self._in_flight:
                self._cond.wait()
        if handle is not None:
            lib().ssl_client_free(handle)

    def __enter__(self) -> "Client":
        return self

    def __exit__(self, t: Optional[type[BaseException]], v: Optional[BaseException], tb: Optional[TracebackType]) -> None:
        self.close()

    def __del__(self) -> None:
        try:
            self.close()
        except Exception:  # noqa: BLE001 - interpreter shutdown
            pass


class Engine:
    """Many requests of a :class:`Client` at once, for asyncio programs.

    ``await engine.send(...)`` takes the arguments of :meth:`Client.send`
    and returns its :class:`Reply` or raises its errors; each request is
    what :meth:`Client.send` would make of it, with the client's settings.
    Requests run on the engine's `threads` I/O threads of the library
    (``ssl_engine_*``), so thousands may be in flight at once, each costing
    a socket and a few KiB rather than a thread. Cancelling the awaiting
    task (``task.cancel()``, ``asyncio.timeout()``) cancels the request:
    its connection is closed and nothing more is sent for it.

    Any number of event loops and threads may share an engine. :meth:`close`
    (or the end of a ``with`` or ``async with`` block) waits for the
    requests in flight and frees the engine; so does closing the client.
    Engines still open at exit have their requests cancelled.
    """

    def __init__(self, client: Client, threads: int = 1) -> None:
        self._core = client._new_engine(threads)

    async def send(
        self,
        host: str,
        port: int,
        body: Bytes,
        *,
        cmd: int = 0,
        tranlen: int = 0,
        key: Optional[Key] = None,
        mode: int = 0,
        tls: bool = False,
        timeout_ms: int = 3000,
    ) -> Reply:
        """One request, as :meth:`Client.send` makes it."""
        record, keep = engine_request(host, port, body, cmd, tranlen, key, mode, tls, timeout_ms)
        rid, future = self._core.submit(record, asyncio.get_running_loop(), host)
        del record, keep  # copied by the engine
        try:
            return cast(Reply, await future)
        except asyncio.CancelledError:
            self._core.cancel(rid)
            raise

    def set_limits(self, max_in_flight: int = 0, max_per_peer: int = 0, max_queued: int = 0) -> None:
        """Requests with a connection at once (default 10,000, less when the
        process has fewer descriptors), of them to one host and port (default
        no limit), and waiting beyond those (default 1,000,000; more fail
        with :class:`SendError`); 0 keeps a default."""
        self._core.set_limits(max_in_flight, max_per_peer, max_queued)

    def stats(self) -> EngineStats:
        return self._core.stats()

    @property
    def closed(self) -> bool:
        return self._core.closed

    def close(self) -> None:
        """Waits for the requests in flight, then frees the engine."""
        self._core.close()

    def __enter__(self) -> "Engine":
        return self

    def __exit__(self, t: Optional[type[BaseException]], v: Optional[BaseException], tb: Optional[TracebackType]) -> None:
        self.close()

    async def __aenter__(self) -> "Engine":
        return self

    async def __aexit__(
        self, t: Optional[type[BaseException]], v: Optional[BaseException], tb: Optional[TracebackType]
    ) -> None:
        # In a worker thread: the requests it waits for are settled on this loop.
        await asyncio.to_thread(self.close)

    def __del__(self) -> None:
        try:
            self._core.close(cancel=True)
        except Exception:  # noqa: BLE001 - interpreter shutdown
            pass


_shared_lock = threading.Lock()
_shared: dict[int, Client] = {}


def shared_client(level: int) -> Optional[Client]:
    """The handle behind :func:`send` for a verify level (session reuse
    off), or None when the library has no client handle."""
    with _shared_lock:
        client = _shared.get(level)
        if client is None and hasattr(lib(), "ssl_client_new"):
            client = _shared[level] = Client(verify=level, session_reuse=False)
        return client


def send(
    host: str,
    port: int,
    body: Bytes,
    *,
    cmd: int = 0,
    tranlen: int = 0,
    key: Optional[Key] = None,
    mode: int = 0,
    tls: bool = False,
    verify: Verify = True,
    timeout_ms: int = 3000,
) -> Reply:
    """Sends one framed request to a device and returns its reply.

    Over TLS the server is verified: its chain against the system's trust
    store and its name (`host`); ``verify=False`` turns that off ("chain"
    checks the chain only). For a private CA or pins, use a
    :class:`Client`. The request goes through a client handle with session
    reuse off, so `host` may be a name and the reply carries its command;
    with a library that has no handle, unverified requests go through
    :func:`tcp_send_msg`. The reply buffer holds the largest body a frame
    can carry, so a request is never sent twice. Failures raise a
    :class:`SendError` subclass per result code.
    """
    level = _level(verify)
    client = shared_client(level)
    if client is not None:
        return client.send(
            host, port, body, cmd=cmd, tranlen=tranlen, key=key, mode=mode, tls=tls, timeout_ms=timeout_ms
        )
    if tls and level != 0:
        raise NotImplementedError("verified TLS needs a library with the client handle; verify=False turns it off")
    return tcp_send_msg(
        host, port, body, cmd=cmd, tranlen=tranlen, key=key, mode=mode, tls=tls, timeout_ms=timeout_ms
    )


def tcp_send_msg(
    host: str,
    port: int,
    body: Bytes,
    *,
    cmd: int = 0,
    tranlen: int = 0,
    key: Optional[Key] = None,
    mode: int = 0,
    tls: bool = False,
    timeout_ms: int = 3000,
) -> Reply:
    """One request through ``ssl_tcp_send_msg`` itself: numeric hosts only,
    TLS unverified, and the reply's command not reported (``cmd`` None)."""
    return exchange(
        lib().ssl_tcp_send_msg, (), "ssl_tcp_send_msg", host, port, body, cmd, tranlen, key, mode, tls, timeout_ms
    )


async def asend(
    host: str,
    port: int,
    body: Bytes,
    *,
    cmd: int = 0,
    tranlen: int = 0,
    key: Optional[Key] = None,
    mode: int = 0,
    tls: bool = False,
    verify: Verify = True,
    timeout_ms: int = 3000,
) -> Reply:
    """:func:`send` for asyncio programs, on the engine of the package's
    client handle: any number may be in flight, and cancelling the task
    cancels the request."""
    level = _level(verify)
    client = shared_client(level)
    if client is None:
        return await asyncio.to_thread(
            send, host, port, body, cmd=cmd, tranlen=tranlen, key=key, mode=mode, tls=tls, verify=verify,
            timeout_ms=timeout_ms,
        )
    return await client.asend(
        host, port, body, cmd=cmd, tranlen=tranlen, key=key, mode=mode, tls=tls, timeout_ms=timeout_ms
    )
