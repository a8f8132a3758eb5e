"""TlsContext and TlsSession with Python's ssl module as the other side."""

from __future__ import annotations

import contextlib
import socket
import ssl
import threading
from typing import Callable, Iterator

import pytest

import quillsec
from conftest import Pem


def _pair() -> tuple[socket.socket, socket.socket]:
    listener = socket.create_server(("127.0.0.1", 0))
    with listener:
        client = socket.create_connection(listener.getsockname(), timeout=30)
        server, _ = listener.accept()
    client.settimeout(None)
    server.settimeout(30)
    return client, server


def _in_thread(fn: Callable[[], None]) -> Callable[[], None]:
    errors: list[BaseException] = []

    def run() -> None:
        try:
            fn()
        except BaseException as e:  # noqa: BLE001
            errors.append(e)

    t = threading.Thread(target=run)
    t.start()

    def join() -> None:
        t.join(30)
        assert not t.is_alive()
        if errors:
            raise errors[0]

    return join


def _server_context(pem: Pem) -> ssl.SSLContext:
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(pem.cert, pem.key)
    return ctx


@pytest.fixture
def pair() -> Iterator[tuple[socket.socket, socket.socket]]:
    client, server = _pair()
    yield client, server
    client.close()
    server.close()


def test_client_session_against_python_ssl_server(pair, server_pem: Pem) -> None:  # type: ignore[no-untyped-def]
    client, server = pair
    ctx = _server_context(server_pem)

    def serve() -> None:
        with ctx.wrap_socket(server, server_side=True) as tls:
            data = b""
            while len(data) < 100_000:
                data += tls.recv(65536)
            tls.sendall(data[::-1])
            assert tls.version() == "TLSv1.2"  # the library's client speaks TLS 1.2

    join = _in_thread(serve)
    payload = bytes(range(250)) * 400
    with quillsec.TlsContext() as context, context.connect(client) as session:
        session.sendall(payload)
        got = b""
        while len(got) < len(payload):
            got += session.recv()
        assert got == payload[::-1]
        assert session.verify_cert("/O=Tests/CN=server", "/O=Tests/CN=server")
        assert not session.verify_cert("/O=Tests/CN=other", "/O=Tests/CN=server")
        join()
        # the peer closed: the library reports it as a failed read
        with pytest.raises(quillsec.TlsError) as info:
            session.recv()
        assert info.value.detail.code == 56


def test_server_session_against_python_ssl_client(pair, server_pem: Pem) -> None:  # type: ignore[no-untyped-def]
    client, server = pair
    server.settimeout(None)
    ctx = ssl.create_default_context(cafile=str(server_pem.cert))
    ctx.check_hostname = False

    def talk() -> None:
        with ctx.wrap_socket(client) as tls:
            tls.sendall(b"hello")
            assert tls.recv(100) == b"HELLO"
            assert tls.version() == "TLSv1.3"

    join = _in_thread(talk)
    with quillsec.TlsContext(server=True) as context:
        context.set_cert(server_pem.cert, server_pem.key)
        with context.accept(server) as session:
            assert session.recv(100) == b"hello"
            session.send(b"HELLO")
            join()


def test_timeouts_and_non_blocking_sockets(pair, server_pem: Pem) -> None:  # type: ignore[no-untyped-def]
    client, server = pair
    ctx = _server_context(server_pem)
    done = threading.Event()

    def serve() -> None:
        with ctx.wrap_socket(server, server_side=True) as tls:
            assert tls.recv(10) == b"go"
            done.wait(30)

    join = _in_thread(serve)
    with quillsec.TlsContext() as context, context.connect(client) as session:
        session.sendall(b"go")
        client.settimeout(0.1)
        with pytest.raises(socket.timeout):
            session.recv()
        client.setblocking(False)
        with pytest.raises(BlockingIOError):
            session.recv()
        done.set()
        join()


def test_handshake_failures(pair, server_pem: Pem) -> None:  # type: ignore[no-untyped-def]
    client, server = pair
    server.sendall(b"this is not TLS at all\r\n" * 4)
    server.shutdown(socket.SHUT_WR)
    with quillsec.TlsContext() as context:
        with pytest.raises(quillsec.TlsError) as info:
            context.connect(client)
        assert info.value.detail.code == 54 and info.value.lines
        client.settimeout(1)
        with pytest.raises(ValueError, match="blocking"):
            context.connect(client)


def test_bad_certificate_files(tmp_path, server_pem: Pem) -> None:  # type: ignore[no-untyped-def]
    with quillsec.TlsContext(server=True) as context:
        with pytest.raises(quillsec.TlsError) as info:
            context.set_cert(tmp_path / "missing.crt", server_pem.key)
        assert info.value.result == -1
        other = tmp_path / "other.key"
        from cryptography.hazmat.primitives import serialization
        from cryptography.hazmat.primitives.asymmetric import ec

        other.write_bytes(
            ec.generate_private_key(ec.SECP256R1()).private_bytes(
                serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8, serialization.NoEncryption()
            )
        )
        with pytest.raises(quillsec.TlsError):
            context.set_cert(server_pem.cert, other)  # a key of another certificate


def test_a_context_outlives_its_sessions(pair, server_pem: Pem) -> None:  # type: ignore[no-untyped-def]
    client, server = pair
    ctx = _server_context(server_pem)

    def serve() -> None:
        with ctx.wrap_socket(server, server_side=True) as tls:
            tls.sendall(tls.recv(10))

    join = _in_thread(serve)
    context = quillsec.TlsContext()
    session = context.connect(client)
    context.close()  # released only once the session has ended
    with pytest.raises(ValueError):
        context.connect(client)
    session.sendall(b"ok")
    assert session.recv(10) == b"ok"
    session.close()
    session.close()
    join()


def _verified_exchange(pair, pem: Pem, **connect: str) -> None:  # type: ignore[no-untyped-def]
    client, server = pair
    ctx = _server_context(pem)

    def serve() -> None:
        with contextlib.suppress(OSError):  # a refused handshake ends here
            with ctx.wrap_socket(server, server_side=True) as tls:
                tls.sendall(tls.recv(10))

    join = _in_thread(serve)
    try:
        with quillsec.TlsContext() as context:
            context.set_verify(ca_file=pem.cert, level=2)
            with context.connect(client, **connect) as session:
                session.sendall(b"hi")
                assert session.recv(10) == b"hi"
    finally:
        client.close()
        join()


def test_verified_connect_by_address(pair, server_pem: Pem) -> None:  # type: ignore[no-untyped-def]
    _verified_exchange(pair, server_pem, peer_name="127.0.0.1")


@pytest.mark.parametrize(
    "connect, reason",
    [({"peer_name": "10.0.0.1"}, "IP address mismatch"), ({"peer_name": "device.example"}, "mismatch"), ({}, None)],
    ids=["other-address", "other-name", "no-name"],
)
def test_verification_failures(pair, server_pem: Pem, connect: dict, reason: str | None) -> None:  # type: ignore[no-untyped-def, type-arg]
    with pytest.raises(quillsec.TlsError) as info:
        _verified_exchange(pair, server_pem, **connect)
    assert info.value.function in ("ssl_connect_host", "ssl_connect")
    if reason is not None:
        assert info.value.detail.code == 57
        assert any("certificate verify failed" in line and reason in line for line in info.value.lines), info.value.lines


def test_verify_settings_are_checked(server_pem: Pem, tmp_path) -> None:  # type: ignore[no-untyped-def]
    with quillsec.TlsContext() as context:
        for kwargs in ({"ca_file": server_pem.cert, "level": 3}, {"level": 1}, {"ca_file": tmp_path / "none.pem"}):
            with pytest.raises(quillsec.TlsError) as info:
                context.set_verify(**kwargs)
            assert info.value.result == -1 and info.value.lines
    # A server context asks its clients for certificates verified against the CA;
    # it needs one above level 0 too.
    with quillsec.TlsContext(server=True) as context:
        context.set_verify(ca_file=server_pem.cert)
        context.set_verify(level=0)
        with pytest.raises(quillsec.TlsError):
            context.set_verify(level=2)
