"""The library's frame server: framed requests answered by a Python handler.

    def handler(request: quillsec.Request) -> bytes:
        return b"status ok"

    with quillsec.Server(handler, key="0123456789abcdef") as server:
        reply = quillsec.send(server.host, server.port, b"status?")

The server's own threads read the frames, check and decrypt them, call the
handler for each request and send its answer: ``bytes`` (encoded like the
request, under the request's command), a :class:`Reply` (its ``cmd``, when
set, and ``tranlen``, the tranlen argument of the reply's header), ``None``
to close the connection without a reply, or :data:`DEFERRED` to answer
later from any thread with :meth:`Server.reply`. An exception in the
handler closes that connection and is logged on the ``quillsec`` logger.
"""

from __future__ import annotations

import ctypes
import logging
import threading
import weakref
from dataclasses import dataclass
from types import TracebackType
from typing import Any, Callable, NamedTuple, Optional, Union

from ._errors import QuillsecError
from ._native import (
    SERVER_HANDLER,
    Capture,
    Key,
    PathArg,
    c_path,
    c_string,
    failure,
    int32,
    lib,
    port_number,
    ssl_msg,
    ssl_server_stats,
    text_key,
    uint32,
)
from ._requests import Reply

_logger = logging.getLogger("quillsec")
# Set on a server thread while it runs a handler.
_in_handler = threading.local()

#: The largest reply body, and the largest request body the handler gets.
_MAX_BODY = 0x100000


class ServerError(QuillsecError):
    """A server setting was refused, or the server could not listen."""


@dataclass(frozen=True)
class Request:
    """A request frame as the handler sees it: the decoded body, the
    header's command and tranlen words, whether the body was encrypted, the
    client's address and port, the subject of its verified certificate ("" when
    it showed none) and the token that :meth:`Server.reply` takes."""

    body: bytes
    cmd: int
    tranlen: int
    encrypted: bool
    peer: tuple[str, int]
    peer_subject: str
    token: int


class _Deferred:
    def __repr__(self) -> str:
        return "quillsec.DEFERRED"


#: Returned by a handler that answers later through :meth:`Server.reply`.
DEFERRED: Any = _Deferred()

Answer = Union[bytes, bytearray, memoryview, Reply, None]
Handler = Callable[[Request], Any]


class ServerStats(NamedTuple):
    """The counters of ``ssl_server_get_stats``."""

    connections: int
    requests: int
    replies: int
    bad_frames: int
    timed_out: int
    refused: int
    handshake_failures: int
    resumed_handshakes: int
    open_connections: int


def _answer(request: Request, answer: Answer) -> tuple[bytes, int, int]:
    """The body, command and tranlen argument of a handler's answer."""
    if isinstance(answer, Reply):
        cmd = request.cmd if answer.cmd is None else answer.cmd
        return bytes(answer.body), uint32(cmd, "cmd"), int32(answer.tranlen, "tranlen")
    if isinstance(answer, (bytes, bytearray, memoryview)):
        return bytes(answer), request.cmd, 0
    raise TypeError(f"a handler returns bytes, a Reply, None or DEFERRED, not {type(answer).__name__}")


def _dispatch(server_ref: "weakref.ReferenceType[Server]", rq_p: Any, reply_p: Any, _user: Any) -> int:
    # Runs on a server thread, called by the library; nothing may escape.
    server = server_ref()
    if server is None:
        return -1
    request: Optional[Request] = None
    try:
        rq = rq_p.contents
        request = Request(
            body=ctypes.string_at(rq.body, rq.len) if rq.len > 0 else b"",
            cmd=rq.cmd,
            tranlen=rq.tranlen,
            encrypted=bool(rq.encrypted),
            peer=((rq.peer_address or b"").decode("ascii", "replace"), rq.peer_port),
            peer_subject=(rq.peer_subject or b"").decode("utf-8", "replace"),
            token=rq.token,
        )
        _in_handler.active = True
        try:
            answer = server.handler(request)
        finally:
            _in_handler.active = False
        if answer is DEFERRED:
            return 1
        if answer is None:
            return -1
        body, cmd, tranlen = _answer(request, answer)
        reply = reply_p.contents
        if not 0 < len(body) <= reply.len:
            raise ValueError(f"a reply body has 1 to {reply.len} bytes, not {len(body)}")
        ctypes.memmove(reply.buf, body, len(body))
        reply.len = len(body)
        reply.cmd = cmd
        reply.tranlen = tranlen
        return 0
    except BaseException:  # noqa: BLE001 - the connection closes instead
        peer = "%s:%d" % request.peer if request is not None else "a client"
        _logger.exception("quillsec.Server: the handler failed for %s; closing the connection", peer)
        return -1


def _release(handle: int, _thunk: object) -> None:
    # The library's threads are gone once ssl_server_free returns; only then
    # may the callback object go.
    lib().ssl_server_free(handle)


class Server:
    """A frame server of the library on ``host`` (numeric, default
    127.0.0.1) and ``port`` (default 0: a free one, see ``.port``), with
    ``threads`` I/O threads, serving until :meth:`close` or the end of its
    ``with`` block.

    ``tls`` turns TLS 1.2 and 1.3 on: a certificate file with its key in it,
    or a ``(cert_file, key_file)`` pair. ``client_ca`` then asks clients
    for certificates of that CA file (required unless
    ``require_client_cert=False``; the handler sees the subject). ``key``
    decrypts AES requests and encrypts their replies. ``max_connections``,
    ``frame_timeout_ms`` and ``idle_timeout_ms`` are the limits of
    ``ssl_server_set_limits`` (0: its defaults)."""

    def __init__(
        self,
        handler: Handler,
        *,
        tls: "Union[PathArg, tuple[PathArg, PathArg], None]" = None,
        client_ca: Optional[PathArg] = None,
        key: Optional[Key] = None,
        threads: int = 1,
        host: str = "127.0.0.1",
        port: int = 0,
        require_client_cert: bool = True,
        max_connections: int = 0,
        frame_timeout_ms: int = 0,
        idle_timeout_ms: int = 0,
    ) -> None:
        library = lib()
        if not hasattr(library, "ssl_server_new"):
            raise NotImplementedError("the loaded library has no frame server (ssl_server_new)")
        self.handler = handler
        self.host = host
        self._lock = threading.Lock()
        handle = library.ssl_server_new()
        if not handle:
            raise MemoryError("ssl_server_new: out of memory")
        self._handle: Optional[int] = handle
        self._thunk = SERVER_HANDLER(lambda rq, reply, user, ref=weakref.ref(self): _dispatch(ref, rq, reply, user))
        self._finalizer = weakref.finalize(self, _release, handle, self._thunk)
        try:
            self._call("ssl_server_set_handler", self._thunk, None)
            if key is not None:
                self._call("ssl_server_set_key", text_key(key))
            if tls is not None:
                cert, key_file = tls if isinstance(tls, tuple) else (tls, None)
                self._call("ssl_server_set_tls", c_path(cert, "cert_file"), c_path(key_file, "key_file"), None)
            if client_ca is not None:
                self._call("ssl_server_set_client_ca", c_path(client_ca, "client_ca"), 1 if require_client_cert else 0)
            limits = (int32(max_connections, "max_connections"), int32(frame_timeout_ms, "frame_timeout_ms"))
            self._call("ssl_server_set_limits", *limits, int32(idle_timeout_ms, "idle_timeout_ms"))
            self._call("ssl_server_listen", c_string(host, "host"), port_number(port), int32(threads, "threads"))
        except BaseException:
            self.close()
            raise
        self.port: int = library.ssl_server_port(handle)

    def _call(self, name: str, *args: object) -> None:
        with Capture() as cap:
            rc = getattr(lib(), name)(self._handle, *args)
        if rc != 0:
            raise failure(ServerError, name, rc, cap, f"{name} failed")

    @property
    def address(self) -> tuple[str, int]:
        return (self.host, self.port)

    def reply(self, token: int, answer: Answer, *, cmd: Optional[int] = None) -> bool:
        """Answers a request whose handler returned :data:`DEFERRED`, from
        any thread; ``answer`` as a handler's (bytes, or a Reply; ``cmd``
        defaults to 0 for bytes). False when the token is unknown, already
        answered, its connection has closed or the server has stopped."""
        if isinstance(answer, Reply):
            body, reply_cmd, tranlen = bytes(answer.body), answer.cmd or 0, answer.tranlen
        elif isinstance(answer, (bytes, bytearray, memoryview)):
            body, reply_cmd, tranlen = bytes(answer), 0, 0
        else:
            raise TypeError(f"a reply is bytes or a Reply, not {type(answer).__name__}")
        if cmd is not None:
            reply_cmd = cmd
        if not 0 < len(body) <= _MAX_BODY:
            raise ValueError(f"a reply body has 1 to {_MAX_BODY} bytes, not {len(body)}")
        buf = ctypes.create_string_buffer(body, len(body))
        msg = ssl_msg(uint32(reply_cmd, "cmd"), ctypes.cast(buf, ctypes.c_void_p), len(body), int32(tranlen, "tranlen"))
        with self._lock:
            handle = self._handle
        if handle is None:
            return False
        result: int = lib().ssl_server_reply(handle, ctypes.c_ulonglong(token), ctypes.byref(msg))
        return result == 0

    def stats(self) -> ServerStats:
        out = ssl_server_stats()
        with self._lock:
            handle = self._handle
        if handle is not None:
            lib().ssl_server_get_stats(handle, ctypes.byref(out))
        return ServerStats(*(getattr(out, name) for name, _ in ssl_server_stats._fields_))

    def close(self, grace_ms: int = 0) -> None:
        """Stops accepting, lets requests in flight finish for up to
        ``grace_ms``, closes everything and releases the server. Calling it
        again does nothing. From inside a handler it only starts the stop."""
        with self._lock:
            handle = self._handle
        if handle is None:
            return
        lib().ssl_server_stop(handle, int32(grace_ms, "grace_ms"))
        if getattr(_in_handler, "active", False):
            return  # a server thread cannot wait for itself; it is released later
        with self._lock:
            self._handle = None
        self._finalizer()

    def __enter__(self) -> "Server":
        return self

    def __exit__(
        self, t: Optional[type[BaseException]], v: Optional[BaseException], tb: Optional[TracebackType]
    ) -> None:
        self.close()

    def __repr__(self) -> str:
        return f"<quillsec.Server {self.host}:{getattr(self, 'port', 0)}>"


__all__ = ["DEFERRED", "Request", "Server", "ServerError", "ServerStats"]

