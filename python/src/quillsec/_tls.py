"""RSA key contexts, TLS contexts and TLS sessions on the caller's sockets."""

from __future__ import annotations

import ctypes
import os
import select
import socket
import threading
from types import TracebackType
from typing import Optional, Union

from ._errors import RsaError, TlsError
from ._native import Bytes, Capture, PathArg, as_bytes, c_path, c_string, failure, host_name, int32, lib, out_call

RSA_PUBLIC = 1
RSA_PRIVATE = 2


class RsaKey:
    """An RSA key from a PEM file: ``public=True`` reads a public key
    ("PUBLIC KEY"), otherwise a private key (PKCS #1 or #8, encrypted ones
    with `passphrase`).

    The operations follow the key: with a public key, :meth:`encrypt`
    encrypts and :meth:`decrypt` recovers what the private key encrypted;
    with a private key, :meth:`encrypt` signs (raw PKCS #1 v1.5) and
    :meth:`decrypt` decrypts. A key that cannot be read raises
    :class:`RsaError`.
    """

    def __init__(self, path: PathArg, *, public: bool = False, passphrase: Optional[Union[str, bytes]] = None) -> None:
        self._ctx: Optional[int] = None
        file = c_path(path)
        pw = c_string(passphrase, "passphrase")
        with Capture() as cap:
            ctx = lib().ssl_create_rsa_ctx(file, pw, RSA_PUBLIC if public else RSA_PRIVATE)
        if not ctx:
            raise failure(RsaError, "ssl_create_rsa_ctx", None, cap, "no memory for an RSA context")
        if cap.lines:
            # The context comes back without a key after a logged failure.
            what = f"no RSA key could be read from {os.fspath(path)}"
            err = failure(RsaError, "ssl_create_rsa_ctx", None, cap, what, context=True)
            lib().ssl_destory_rsa_ctx(ctx)
            raise err
        kind = lib().ssl_get_rsa_type(ctx)
        if kind == 0:
            lib().ssl_destory_rsa_ctx(ctx)
            raise RsaError("ssl_create_rsa_ctx", None, f"no RSA key could be read from {os.fspath(path)}")
        self._ctx = ctx
        #: 1 public key, 2 private key
        self.type: int = int(kind)

    @property
    def public(self) -> bool:
        return self.type == RSA_PUBLIC

    def _handle(self) -> int:
        if self._ctx is None:
            raise ValueError("the RSA key is closed")
        return self._ctx

    def encrypt(self, data: Bytes) -> bytes:
        raw = as_bytes(data)
        return out_call(RsaError, "ssl_rsa_encrypt", self._handle(), raw, len(raw))

    def decrypt(self, data: Bytes) -> bytes:
        raw = as_bytes(data)
        return out_call(RsaError, "ssl_rsa_decrypt", self._handle(), raw, len(raw))

    def close(self) -> None:
        ctx, self._ctx = self._ctx, None
        if ctx is not None:
            lib().ssl_destory_rsa_ctx(ctx)

    def __enter__(self) -> "RsaKey":
        return self

    def __exit__(self, t: Optional[type[BaseException]], v: Optional[BaseException], tb: Optional[TracebackType]) -> None:
        self.close()

    def __del__(self) -> None:
        try:
            self.close()
        except Exception:  # noqa: BLE001 - interpreter shutdown
            pass


class TlsContext:
    """A TLS context: a client (TLS 1.2) or, with ``server=True``, a server
    that needs :meth:`set_cert`. Sessions keep their context alive; the C
    context is released when the context is closed and its last session has
    ended."""

    def __init__(self, *, server: bool = False) -> None:
        self._ctx: Optional[int] = None
        self._sessions = 0
        self._closed = False
        self._lock = threading.Lock()
        self.server = server
        with Capture() as cap:
            ctx = lib().ssl_create(1 if server else 0)
        err = None
        if not ctx:
            err = failure(TlsError, "ssl_create", None, cap, "no memory for a TLS context")
        elif cap.lines:
            # The handle comes back without an OpenSSL context after a
            # logged failure: every use of it would fail.
            err = failure(TlsError, "ssl_create", None, cap, "the TLS context could not be made", context=True)
            lib().ssl_destroy(ctx)
        if err is not None:
            raise err
        self._ctx = ctx

    def _handle(self) -> int:
        if self._ctx is None or self._closed:
            raise ValueError("the TLS context is closed")
        return self._ctx

    def set_cert(self, cert_file: PathArg, key_file: PathArg, *, cert_type: int = 1, key_type: int = 1) -> None:
        """Loads the server's certificate and key (PEM by default) and checks
        that they belong together."""
        cert, key = c_path(cert_file, "cert_file"), c_path(key_file, "key_file")
        types = int32(cert_type, "cert_type"), int32(key_type, "key_type")
        with Capture() as cap:
            rc = lib().ssl_set_cert(self._handle(), cert, types[0], key, types[1])
        if rc != 0:
            raise failure(TlsError, "ssl_set_cert", rc, cap, "certificate or key rejected")

    def set_verify(self, *, ca_file: Optional[PathArg] = None, ca_dir: Optional[PathArg] = None, level: int = 2) -> None:
        """Verifies the servers this client context connects to against a
        trust store: level 1 the chain, 2 the chain and the peer's name
        (connect with ``peer_name``), 0 nothing. On a server context it asks
        clients for certificates instead: level 1 verifies one when sent, 2
        requires one, 0 asks for none."""
        fn = getattr(lib(), "ssl_set_verify", None)
        if fn is None:
            raise NotImplementedError("the loaded library has no ssl_set_verify")
        args = c_path(ca_file, "ca_file"), c_path(ca_dir, "ca_dir"), int32(level, "level")
        with Capture() as cap:
            rc = fn(self._handle(), *args)
        if rc != 0:
            raise failure(TlsError, "ssl_set_verify", rc, cap, "the trust settings were refused")

    def _open(self, sock: socket.socket, accept: bool, peer_name: Optional[str]) -> "TlsSession":
        if sock.gettimeout() is not None:
            raise ValueError("the socket must be in blocking mode for the handshake (settimeout(None))")
        handle = self._handle()
        fd = sock.fileno()
        name_arg = None if peer_name is None else host_name(peer_name, "peer_name")
        with Capture() as cap:
            if accept:
                name = "ssl_accept"
                session = lib().ssl_accept(handle, fd)
            elif peer_name is not None:
                name = "ssl_connect_host"
                fn = getattr(lib(), "ssl_connect_host", None)
                if fn is None:
                    raise NotImplementedError("the loaded library has no ssl_connect_host")
                session = fn(handle, fd, name_arg)
            else:
                name = "ssl_connect"
                session = lib().ssl_connect(handle, fd)
        if not session:
            raise failure(TlsError, name, None, cap, "the TLS handshake failed", context=True)
        with self._lock:
            self._sessions += 1
        return TlsSession(self, session, sock)

    def connect(self, sock: socket.socket, *, peer_name: Optional[str] = None) -> "TlsSession":
        """A client session on a connected socket (which stays the caller's)."""
        return self._open(sock, False, peer_name)

    def accept(self, sock: socket.socket) -> "TlsSession":
        """A server session on an accepted socket (which stays the caller's)."""
        return self._open(sock, True, None)

    def _session_ended(self) -> None:
        with self._lock:
            self._sessions -= 1
            release = self._closed and self._sessions == 0
        if release:
            self._release()

    def _release(self) -> None:
        ctx, self._ctx = self._ctx, None
        if ctx is not None:
            lib().ssl_destroy(ctx)

    def close(self) -> None:
        with self._lock:
            self._closed = True
            release = self._sessions == 0
        if release:
            self._release()

    def __enter__(self) -> "TlsContext":
        return self

    def __exit__(self, t: Optional[type[BaseException]], v: Optional[BaseException], tb: Optional[TracebackType]) -> None:
        self.close()


class TlsSession:
    """A TLS session on a socket. Blocking sockets block; a socket with a
    time-out waits that long (``socket.timeout``); a non-blocking socket
    raises ``BlockingIOError`` when nothing can move now. :meth:`close`
    sends a close-notify and leaves the socket open."""

    def __init__(self, context: TlsContext, handle: int, sock: socket.socket) -> None:
        self._context = context
        self._handle_value: Optional[int] = handle
        self.socket = sock

    def _handle(self) -> int:
        if self._handle_value is None:
            raise ValueError("the TLS session is closed")
        return self._handle_value

    def _wait(self, writable: bool) -> None:
        timeout = self.socket.gettimeout()
        if timeout == 0.0:
            raise BlockingIOError("the TLS session cannot move data now")
        if timeout is None:
            return  # a blocking socket was interrupted: try again
        r, w, _ = select.select([] if writable else [self.socket], [self.socket] if writable else [], [], timeout)
        if not r and not w:
            raise socket.timeout("timed out")

    def send(self, data: Bytes) -> int:
        """Writes `data` (one record's worth or more); returns the bytes written."""
        view = memoryview(data).cast("B")
        # One call writes at most what a C int counts; send() may write less.
        raw = as_bytes(view[: 1 << 30] if view.nbytes > 1 << 30 else view)
        while True:
            with Capture() as cap:
                n = lib().ssl_send(self._handle(), raw, len(raw))
            if n > 0:
                return int(n)
            if n < 0:
                raise failure(TlsError, "ssl_send", n, cap, "the TLS write failed", context=True)
            self._wait(True)

    def sendall(self, data: Bytes) -> None:
        view = memoryview(data).cast("B")
        while view:
            view = view[self.send(view[: 1 << 30]) :]

    def recv(self, bufsize: int = 65536) -> bytes:
        """Reads up to `bufsize` bytes. The peer's close-notify, an end of
        stream and a failure raise :class:`TlsError` (the library reports
        them alike)."""
        buf = ctypes.create_string_buffer(max(bufsize, 1))
        while True:
            with Capture() as cap:
                n = lib().ssl_recv(self._handle(), buf, int32(bufsize, "bufsize"))
            if n > 0:
                return buf.raw[:n]
            if n < 0:
                raise failure(TlsError, "ssl_recv", n, cap, "the TLS read failed or the peer closed", context=True)
            self._wait(False)

    def verify_cert(self, subject: str, issuer: str) -> bool:
        """Whether the peer certificate's subject and issuer, in OpenSSL's
        one-line form, are these texts. Proves nothing about the peer by
        itself."""
        wanted = c_string(subject, "subject"), c_string(issuer, "issuer")
        return int(lib().ssl_verify_cert(self._handle(), *wanted)) == 0

    def close(self) -> None:
        handle, self._handle_value = self._handle_value, None
        if handle is not None:
            lib().ssl_close(handle)
            self._context._session_ended()

    def __enter__(self) -> "TlsSession":
        return self

    def __exit__(self, t: Optional[type[BaseException]], v: Optional[BaseException], tb: Optional[TracebackType]) -> None:
        self.close()
