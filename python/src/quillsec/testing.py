"""A device peer for tests: framed messages on an ephemeral loopback port.

    with device_server(lambda m: m.body.upper()) as dev:
        assert quillsec.send(dev.host, dev.port, b"ping").body == b"PING"

The handler receives each request as a :class:`Message` and returns the
reply body (``bytes``, encoded like the request), a :class:`Reply` (its
``cmd`` and ``tranlen`` used for the reply frame: ``tranlen`` as the
argument of :func:`quillsec.pack`), :class:`Raw` bytes sent as they are, or
``None`` to close the connection without answering. An exception in the
handler closes the connection and is raised again when the server's
``with`` block ends. pytest is not needed here; the fixture
``quillsec_device`` lives in :mod:`quillsec.pytest_plugin`.
"""

from __future__ import annotations

import contextlib
import datetime
import ipaddress
import os
import socket
import ssl
import tempfile
import threading
from dataclasses import dataclass
from types import TracebackType
from typing import Any, Callable, Iterator, Optional, Union, cast

from ._codec import HEADER_LEN, MAGIC, MAX_BODY, TRAILER_LEN, Message, pack, unpack
from ._native import Key
from ._requests import Reply
from ._errors import QuillsecError


@dataclass(frozen=True)
class Raw:
    """Bytes a handler wants sent exactly as they are (a broken frame, say)."""

    data: bytes


HandlerResult = Union[bytes, bytearray, Reply, Raw, None]
Handler = Callable[[Message], HandlerResult]


def echo(message: Message) -> bytes:
    """The default handler: the request's body back."""
    return message.body


_cert_lock = threading.Lock()
_cert_pem: Optional[tuple[bytes, bytes]] = None


def self_signed_pem() -> tuple[bytes, bytes]:
    """A self-signed EC certificate for 127.0.0.1, ::1 and localhost, and its
    key, as PEM; made once per process (needs the cryptography package)."""
    global _cert_pem
    with _cert_lock:
        if _cert_pem is None:
            _cert_pem = _make_cert()
        return _cert_pem


def _make_cert() -> tuple[bytes, bytes]:
    try:
        from cryptography import x509
        from cryptography.hazmat.primitives import hashes, serialization
        from cryptography.hazmat.primitives.asymmetric import ec
        from cryptography.x509.oid import NameOID
    except ImportError as e:  # pragma: no cover - depends on the system
        raise RuntimeError("device_server(tls=True) needs the cryptography package (python3-cryptography)") from e
    key = ec.generate_private_key(ec.SECP256R1())
    name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "quillsec test device")])
    now = datetime.datetime.now(datetime.timezone.utc)
    cert = (
        x509.CertificateBuilder()
        .subject_name(name)
        .issuer_name(name)
        .public_key(key.public_key())
        .serial_number(x509.random_serial_number())
        .not_valid_before(now - datetime.timedelta(minutes=5))
        .not_valid_after(now + datetime.timedelta(days=1))
        .add_extension(
            x509.SubjectAlternativeName(
                [
                    x509.DNSName("localhost"),
                    x509.IPAddress(ipaddress.ip_address("127.0.0.1")),
                    x509.IPAddress(ipaddress.ip_address("::1")),
                ]
            ),
            critical=False,
        )
        .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
        .sign(key, hashes.SHA256())
    )
    # (cast: the installed stubs of some versions lack private_bytes)
    key_pem = cast(Any, key).private_bytes(
        serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8, serialization.NoEncryption()
    )
    return cert.public_bytes(serialization.Encoding.PEM), key_pem


def _recv_exact(conn: socket.socket, n: int) -> Optional[bytes]:
    chunks: list[bytes] = []
    while n > 0:
        chunk = conn.recv(min(n, 1 << 20))
        if not chunk:
            return None
        chunks.append(chunk)
        n -= len(chunk)
    return b"".join(chunks)


class DeviceServer:
    """A running device peer; see :func:`device_server`."""

    def __init__(
        self,
        handler: Handler = echo,
        *,
        tls: bool = False,
        key: Optional[Key] = None,
        host: str = "127.0.0.1",
        timeout: float = 10.0,
    ) -> None:
        self.handler = handler
        self.key = key
        self.tls = tls
        self.timeout = timeout
        #: Every request received, in order.
        self.requests: list[Message] = []
        #: Exceptions raised by the handler.
        self.errors: list[BaseException] = []
        self.cert_file: Optional[str] = None
        self.key_file: Optional[str] = None
        self._tmp: Optional[tempfile.TemporaryDirectory[str]] = None
        self._tls_ctx: Optional[ssl.SSLContext] = None
        self._stop = threading.Event()
        self._lock = threading.Lock()
        self._conns: set[socket.socket] = set()
        self._threads: list[threading.Thread] = []
        if tls:
            self._setup_tls()
        family = socket.AF_INET6 if ":" in host else socket.AF_INET
        self._listener = socket.socket(family, socket.SOCK_STREAM)
        try:
            self._listener.bind((host, 0))
            self._listener.listen(64)
            self._listener.settimeout(0.05)
        except OSError:
            self._listener.close()
            raise
        self.host: str = host
        self.port: int = self._listener.getsockname()[1]
        self._acceptor = threading.Thread(target=self._accept_loop, name=f"device:{self.port}", daemon=True)
        self._acceptor.start()

    def _setup_tls(self) -> None:
        cert, key = self_signed_pem()
        self._tmp = tempfile.TemporaryDirectory(prefix="quillsec-device-")
        self.cert_file = os.path.join(self._tmp.name, "device.crt")
        self.key_file = os.path.join(self._tmp.name, "device.key")
        with open(self.cert_file, "wb") as f:
            f.write(cert)
        with open(self.key_file, "wb") as f:
            f.write(key)
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(self.cert_file, self.key_file)
        self._tls_ctx = ctx

    @property
    def address(self) -> tuple[str, int]:
        return (self.host, self.port)

    def _accept_loop(self) -> None:
        while not self._stop.is_set():
            try:
                conn, _ = self._listener.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            t = threading.Thread(target=self._serve, args=(conn,), daemon=True)
            with self._lock:
                self._threads = [x for x in self._threads if x.is_alive()]
                self._threads.append(t)
            t.start()

    def _serve(self, conn: socket.socket) -> None:
        conn.settimeout(self.timeout)
        try:
            if self._tls_ctx is not None:
                conn = self._tls_ctx.wrap_socket(conn, server_side=True)
            with self._lock:
                self._conns.add(conn)
            while not self._stop.is_set() and self._exchange(conn):
                pass
        except (OSError, QuillsecError, ValueError):
            pass  # a client that goes away or sends what is not a frame
        finally:
            with self._lock:
                self._conns.discard(conn)
            with contextlib.suppress(OSError):
                conn.close()

    def _exchange(self, conn: socket.socket) -> bool:
        header = _recv_exact(conn, HEADER_LEN)
        if header is None:
            return False
        body_len = int.from_bytes(header[24:28], "big")
        if int.from_bytes(header[0:4], "big") != MAGIC or body_len > MAX_BODY:
            return False
        rest = _recv_exact(conn, body_len + TRAILER_LEN)
        if rest is None:
            return False
        message = unpack(header + rest, key=self.key)
        self.requests.append(message)
        try:
            answer = self.handler(message)
        except BaseException as e:  # noqa: BLE001 - raised again on exit
            self.errors.append(e)
            return False
        if answer is None:
            return False
        if isinstance(answer, Raw):
            conn.sendall(answer.data)
            return True
        mode = 1 if message.encrypted else 0
        if isinstance(answer, Reply):
            cmd = message.cmd if answer.cmd is None else answer.cmd
            frame = pack(answer.body, cmd=cmd, tranlen=answer.tranlen, key=self.key, mode=mode)
        else:
            frame = pack(bytes(answer), cmd=message.cmd, key=self.key, mode=mode)
        conn.sendall(frame)
        return True

    def close(self) -> None:
        """Stops accepting, ends the open connections and waits for them."""
        self._stop.set()
        self._acceptor.join(5)
        self._listener.close()
        with self._lock:
            conns = list(self._conns)
            threads = list(self._threads)
        for c in conns:
            with contextlib.suppress(OSError):
                # The plain socket's shutdown, also under a TLS wrapper: it
                # only wakes the reader, which then closes the connection.
                socket.socket.shutdown(c, socket.SHUT_RDWR)
        for t in threads:
            t.join(5)
        if self._tmp is not None:
            self._tmp.cleanup()
            self._tmp = None

    def __enter__(self) -> "DeviceServer":
        return self

    def __exit__(
        self, t: Optional[type[BaseException]], v: Optional[BaseException], tb: Optional[TracebackType]
    ) -> None:
        self.close()
        if t is None and self.errors:
            raise self.errors[0]


@contextlib.contextmanager
def device_server(
    handler: Handler = echo, *, tls: bool = False, key: Optional[Key] = None, host: str = "127.0.0.1"
) -> Iterator[DeviceServer]:
    """Runs a device peer on an ephemeral port of `host` (loopback) for the
    ``with`` block; yields it with ``.host`` and ``.port``. ``tls=True``
    speaks TLS with a self-signed certificate it makes (``.cert_file``);
    `key` decrypts AES requests and encrypts their replies."""
    with DeviceServer(handler, tls=tls, key=key, host=host) as server:
        yield server
