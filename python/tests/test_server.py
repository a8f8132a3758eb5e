"""quillsec.Server against the package's clients and Python's own ssl client:
plain and AES, replies now and later, handlers that refuse or fail, TLS with
resumption and client certificates."""

from __future__ import annotations

import logging
import socket
import ssl
import threading
import time
from pathlib import Path
from typing import Callable

import pytest

import quillsec
from conftest import KEY, Pem, _write_cert, frame

pytestmark = pytest.mark.skipif(
    not quillsec.lib() or not hasattr(quillsec.lib(), "ssl_server_new"), reason="no frame server in this library"
)


def _stats_when(server: quillsec.Server, done: "Callable[[quillsec.ServerStats], bool]") -> quillsec.ServerStats:
    # The server counts a reply once it is written, which the client may see first.
    deadline = time.monotonic() + 30
    while True:
        stats = server.stats()
        if done(stats) or time.monotonic() > deadline:
            return stats
        time.sleep(0.002)


def test_requests_reach_the_handler_and_replies_come_back() -> None:
    seen: list[quillsec.Request] = []

    def handler(request: quillsec.Request) -> object:
        seen.append(request)
        if request.body == b"reply":
            return quillsec.Reply(b"as a Reply", tranlen=3, cmd=42)
        return b"echo " + request.body

    with quillsec.Server(handler, key=KEY, threads=2) as server:
        assert quillsec.send(server.host, server.port, b"plain", cmd=5).body == b"echo plain"
        encrypted = quillsec.send(server.host, server.port, b"secret", cmd=6, key=KEY, mode=1)
        assert encrypted.body == b"echo secret"
        reply = quillsec.send(server.host, server.port, b"reply", cmd=7)
        assert (reply.body, reply.cmd, reply.tranlen) == (b"as a Reply", 42, 10 - 3)
        stats = _stats_when(server, lambda s: s.replies == 3)
    assert (stats.requests, stats.replies, stats.bad_frames) == (3, 3, 0)
    assert [(r.body, r.cmd, r.encrypted) for r in seen] == [(b"plain", 5, False), (b"secret", 6, True), (b"reply", 7, False)]
    assert seen[0].peer[0] == "127.0.0.1" and seen[0].peer_subject == ""


def test_deferred_replies_come_from_another_thread() -> None:
    pending: list[int] = []
    arrived = threading.Event()

    def handler(request: quillsec.Request) -> object:
        pending.append(request.token)
        arrived.set()
        return quillsec.DEFERRED

    with quillsec.Server(handler) as server:
        result: list[bytes] = []
        client = threading.Thread(target=lambda: result.append(quillsec.send(server.host, server.port, b"x", timeout_ms=20000).body))
        client.start()
        assert arrived.wait(20)
        assert server.reply(pending[0], b"later", cmd=3)
        assert not server.reply(pending[0], b"twice")  # answered once only
        client.join(20)
        assert result == [b"later"]


def test_a_failing_handler_closes_its_connection_and_is_logged(caplog: pytest.LogCaptureFixture) -> None:
    def handler(request: quillsec.Request) -> object:
        if request.body == b"none":
            return None
        if request.body == b"wrong type":
            return 12
        raise RuntimeError("the device broke")

    with quillsec.Server(handler) as server:
        for body in (b"none", b"wrong type", b"boom"):
            with caplog.at_level(logging.ERROR, logger="quillsec"):
                with pytest.raises(quillsec.ReceiveError):
                    quillsec.send(server.host, server.port, body, timeout_ms=20000)
    messages = [r.getMessage() for r in caplog.records if r.name == "quillsec"]
    assert any("the handler failed for 127.0.0.1:" in m for m in messages), messages
    assert any("the device broke" in (r.exc_text or "") for r in caplog.records), caplog.records


def test_an_independent_encoder_is_answered() -> None:
    # Frames made without the library, over a plain socket.
    with quillsec.Server(lambda r: r.body.upper(), key=KEY) as server:
        with socket.create_connection((server.host, server.port), timeout=20) as sock:
            sock.sendall(frame(b"one", seq=1, cmd=2) + frame(b"two", seq=2, cmd=2, key=KEY, mode=1))
            reader = _Frames(sock)
            replies = [quillsec.unpack(reader.next(), key=KEY) for _ in range(2)]
    assert [(m.body, m.cmd, m.encrypted) for m in replies] == [(b"ONE", 2, False), (b"TWO", 2, True)]


class _Frames:
    """Whole frames off a socket, one at a time."""

    def __init__(self, sock: socket.socket) -> None:
        self.sock = sock
        self.data = b""

    def next(self) -> bytes:
        while len(self.data) < 32 or len(self.data) < 64 + int.from_bytes(self.data[24:28], "big"):
            chunk = self.sock.recv(65536)
            assert chunk, "the server closed the connection"
            self.data += chunk
        n = 64 + int.from_bytes(self.data[24:28], "big")
        one, self.data = self.data[:n], self.data[n:]
        return one


def test_tls_resumes_and_checks_client_certificates(tmp_path: Path, server_pem: Pem) -> None:
    from cryptography.hazmat.primitives.asymmetric import ec

    client_pem = _write_cert(tmp_path, "client", ec.generate_private_key(ec.SECP256R1()))
    stranger = _write_cert(tmp_path, "stranger", ec.generate_private_key(ec.SECP256R1()))

    def handler(request: quillsec.Request) -> bytes:
        return request.peer_subject.encode() or b"anonymous"

    tls = (server_pem.cert, server_pem.key)
    with quillsec.Server(handler, tls=tls, client_ca=client_pem.cert, threads=2) as server:
        with quillsec.Client(ca_file=server_pem.cert, cert_file=client_pem.cert, key_file=client_pem.key) as client:
            for _ in range(3):
                assert client.send(server.host, server.port, b"who?", tls=True).body == b"/O=Tests/CN=client"
        with quillsec.Client(ca_file=server_pem.cert) as client:
            with pytest.raises(quillsec.QuillsecError):
                client.send(server.host, server.port, b"no certificate", tls=True, timeout_ms=20000)
        # Python's own TLS client, with the client's certificate and with one
        # the server does not trust.
        for cert, accepted in ((client_pem, True), (stranger, False)):
            context = ssl.create_default_context(cafile=str(server_pem.cert))
            context.load_cert_chain(str(cert.cert), str(cert.key))
            with socket.create_connection((server.host, server.port), timeout=20) as raw:
                try:
                    with context.wrap_socket(raw, server_hostname="127.0.0.1") as tls_sock:
                        tls_sock.sendall(frame(b"python", seq=1, cmd=1))
                        body = quillsec.unpack(_Frames(tls_sock).next()).body
                except (ssl.SSLError, OSError, AssertionError):
                    body = None
            assert (body == b"/O=Tests/CN=client") == accepted
        stats = _stats_when(server, lambda s: s.handshake_failures == 2 and s.open_connections == 0)
    assert stats.resumed_handshakes == 2
    assert stats.handshake_failures == 2
    assert stats.replies == 4


def test_bad_settings_raise_with_the_library_reason(tmp_path: Path) -> None:
    with pytest.raises(quillsec.ServerError) as info:
        quillsec.Server(lambda r: r.body, tls=tmp_path / "missing.pem")
    assert info.value.function == "ssl_server_set_tls" and "missing.pem: No such file" in str(info.value)
    with pytest.raises(quillsec.ServerError) as info:
        quillsec.Server(lambda r: r.body, host="not an address")
    assert info.value.function == "ssl_server_listen"
    with pytest.raises(ValueError):
        quillsec.Server(lambda r: r.body, host="127.0.0.1\0.evil")
