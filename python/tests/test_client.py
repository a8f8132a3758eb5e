"""Client over the client handle: verification, pins, reuse, deadline, names."""

from __future__ import annotations

import base64
import hashlib
import socket
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path
from typing import Iterator

import pytest
from cryptography import x509
from cryptography.hazmat.primitives import serialization

import quillsec
from conftest import Pem
from quillsec.testing import DeviceServer, device_server

pytestmark = pytest.mark.skipif(
    not hasattr(quillsec.lib(), "ssl_client_new"), reason="the library has no client handle yet"
)


@pytest.fixture
def tls_device() -> Iterator[DeviceServer]:
    with device_server(lambda m: m.body.upper(), tls=True) as dev:
        yield dev


def _pin(cert_file: str | Path) -> str:
    cert = x509.load_pem_x509_certificate(Path(cert_file).read_bytes())
    spki = cert.public_key().public_bytes(serialization.Encoding.DER, serialization.PublicFormat.SubjectPublicKeyInfo)
    return "sha256//" + base64.b64encode(hashlib.sha256(spki).digest()).decode()


@pytest.mark.parametrize("versions", [("1.2", "1.2"), ("1.2", "1.3")], ids=["tls1.2", "tls1.3"])
def test_verified_requests_resume_their_session(tls_device: DeviceServer, versions: tuple[str, str]) -> None:
    assert tls_device.cert_file
    with quillsec.Client(ca_file=tls_device.cert_file, tls_versions=versions) as client:
        assert client.last_info() is None
        first = client.send(tls_device.host, tls_device.port, b"one", cmd=5, tls=True)
        first_info = client.last_info()
        second = client.send(tls_device.host, tls_device.port, b"two", cmd=6, tls=True)
        second_info = client.last_info()
        stats = client.stats()
    assert (first.body, first.cmd, second.body, second.cmd) == (b"ONE", 5, b"TWO", 6)
    assert stats.requests == 2 and stats.full_handshakes == 1 and stats.resumed_handshakes == 1
    assert first_info and second_info
    version = quillsec.TLS1_3 if versions[1] == "1.3" else quillsec.TLS1_2
    assert (first_info.tls_version, first_info.resumed, second_info.resumed) == (version, False, True)
    assert first_info.verify_result == 0 and "quillsec test device" in first_info.peer_subject and first_info.cipher


@pytest.mark.parametrize(
    "settings, error, result, code",
    [
        (lambda dev, other: dict(ca_file=other.cert), quillsec.VerifyError, -14, 57),
        (lambda dev, other: dict(ca_file=dev.cert_file, peer_name="other.example"), quillsec.VerifyError, -14, 57),
        (lambda dev, other: dict(pins=_pin(other.cert)), quillsec.PinError, -15, 58),
    ],
    ids=["wrong-ca", "name-mismatch", "pin-mismatch"],
)
def test_peers_that_fail_verification_get_no_request(
    tls_device: DeviceServer, server_pem: Pem, settings, error: type, result: int, code: int  # type: ignore[no-untyped-def]
) -> None:
    with quillsec.Client(**settings(tls_device, server_pem)) as client:
        with pytest.raises(error) as info:
            client.send(tls_device.host, tls_device.port, b"secret", tls=True)
        stats = client.stats()
    e = info.value
    assert e.result == result and e.detail.code == code
    assert e.lines and e.text == quillsec.result_text(result)
    # One line ending with the reason in words; the raw lines stay in .lines.
    assert str(e) == f"ssl_client_send_msg: {e.reason} (result {result})" and "\n" not in str(e)
    assert ("no pin matched" if code == 58 else "certificate verify failed: ") in e.reason
    assert all(line.startswith("[") and "SSL ERROR" in line for line in e.lines)
    assert tls_device.requests == []
    assert stats.requests == 1 and stats.verify_failures == 1


def test_a_client_verifies_by_default(tls_device: DeviceServer) -> None:
    # The device's self-signed certificate is in no system trust store.
    assert tls_device.cert_file
    with quillsec.Client() as client:
        with pytest.raises(quillsec.VerifyError) as info:
            client.send(tls_device.host, tls_device.port, b"secret", tls=True)
    assert "certificate verify failed" in info.value.reason
    assert tls_device.requests == []
    cases = [
        (dict(verify=False), 0),
        (dict(verify="none"), 0),
        (dict(pins=_pin(tls_device.cert_file)), 0),  # the pin is the trust
        (dict(ca_file=tls_device.cert_file), 2),
        (dict(ca_file=tls_device.cert_file, verify="chain"), 1),
    ]
    for settings, level in cases:
        with quillsec.Client(**settings) as client:  # type: ignore[arg-type]
            assert client.send(tls_device.host, tls_device.port, b"ok", tls=True).body == b"OK"
            info_ = client.last_info()
        assert info_ is not None and info_.verify_level == level, settings


def test_matching_pin_without_chain_verification(tls_device: DeviceServer) -> None:
    assert tls_device.cert_file
    pins = ["sha256//" + base64.b64encode(b"\0" * 32).decode(), _pin(tls_device.cert_file)]
    with quillsec.Client(pins=pins) as client:
        assert client.send(tls_device.host, tls_device.port, b"ok", tls=True).body == b"OK"


def test_host_names_and_the_deadline() -> None:
    listener = socket.create_server(("127.0.0.1", 0))  # accepts, never answers
    try:
        with device_server() as dev, quillsec.Client(deadline_ms=300) as client:
            assert client.send("localhost", dev.port, b"by name").body == b"by name"
            start = time.monotonic()
            with pytest.raises(quillsec.DeadlineError) as info:
                client.send("127.0.0.1", listener.getsockname()[1], b"x", timeout_ms=60000)
            assert time.monotonic() - start < 30  # the deadline, not the 60 s wait, ended it
            assert info.value.result == -13 and info.value.lines
            # A 64-character label: the resolver refuses it without asking a server.
            with pytest.raises(quillsec.ConnectError):
                client.send("a" * 64 + ".test", dev.port, b"x")
    finally:
        listener.close()


@pytest.mark.parametrize(
    "call, error",
    [
        (lambda c, tmp: c.set_ca(tmp / "missing.pem"), quillsec.ClientError),
        (lambda c, tmp: c.set_verify(7), quillsec.ClientError),
        (lambda c, tmp: c.set_pins("md5//nonsense"), quillsec.ClientError),
        (lambda c, tmp: c.set_tls_versions(quillsec.TLS1_3, quillsec.TLS1_2), quillsec.ClientError),
        (lambda c, tmp: c.set_deadline_ms(-1), quillsec.ClientError),
        (lambda c, tmp: c.set_tls_versions("1.4", "1.3"), ValueError),
        (lambda c, tmp: c.set_verify("everything"), ValueError),
    ],
)
def test_settings_are_checked_at_once(tmp_path: Path, call, error: type) -> None:  # type: ignore[no-untyped-def]
    with quillsec.Client() as client:
        with pytest.raises(error) as info:
            call(client, tmp_path)
    if error is quillsec.ClientError:
        assert info.value.result == -1 and any(info.value.function in line for line in info.value.lines)
        # The reason names the cause, not just "parameter error".
        assert "parameter error" not in str(info.value), str(info.value)


def test_threads_share_one_client(tls_device: DeviceServer) -> None:
    with quillsec.Client(ca_file=tls_device.cert_file) as client:
        with ThreadPoolExecutor(8) as pool:
            bodies = list(pool.map(lambda i: client.send("127.0.0.1", tls_device.port, b"r%d" % i, tls=True).body, range(48)))
        assert bodies == [b"R%d" % i for i in range(48)]
        assert client.stats().requests == 48
    with pytest.raises(ValueError, match="closed"):
        client.send("127.0.0.1", tls_device.port, b"x", tls=True)


def test_client_asend_and_module_send_report_the_reply_command(tls_device: DeviceServer) -> None:
    import asyncio

    with quillsec.Client(verify="none") as client:
        reply = asyncio.run(client.asend(tls_device.host, tls_device.port, b"a", cmd=9, tls=True))
    assert (reply.body, reply.cmd) == (b"A", 9)
    assert quillsec.send(tls_device.host, tls_device.port, b"b", cmd=4, tls=True, verify=False).cmd == 4
    assert quillsec.tcp_send_msg(tls_device.host, tls_device.port, b"c", cmd=4, tls=True).cmd is None


def test_mutual_tls_with_quillsec_serve(serve, tmp_path: Path, server_pem: Pem) -> None:  # type: ignore[no-untyped-def]
    from conftest import _write_cert
    from cryptography.hazmat.primitives.asymmetric import ec

    client_pem = _write_cert(tmp_path, "client", ec.generate_private_key(ec.SECP256R1()))
    peer = serve("--client-ca", str(client_pem.cert), tls=True)
    with quillsec.Client(ca_file=server_pem.cert, cert_file=client_pem.cert, key_file=client_pem.key) as client:
        assert client.send(peer.host, peer.port, b"with cert", tls=True).body == b"with cert"
        client.send(peer.host, peer.port, b"again", tls=True)
        assert client.stats().resumed_handshakes == 1  # the tool's peer resumes too
    with quillsec.Client(ca_file=server_pem.cert) as client:
        with pytest.raises(quillsec.ConnectError) as refused:
            client.send(peer.host, peer.port, b"no cert", tls=True, timeout_ms=20000)
        assert refused.value.detail.code == 54  # the handshake the server refused
    with pytest.raises(quillsec.ClientError) as info:
        quillsec.Client(cert_file=client_pem.cert, key_file=server_pem.key)  # not the certificate's key
    assert info.value.function == "ssl_client_set_cert" and info.value.lines
