"""Requests against real peers: the package's device server and `quillsec serve`."""

from __future__ import annotations

import asyncio
import os
import pickle
import socket
import subprocess
import sys
import threading
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import pytest

import quillsec
from conftest import KEY
from quillsec.testing import DeviceServer, Raw, device_server


@pytest.mark.parametrize("tls", [False, True], ids=["tcp", "tls"])
@pytest.mark.parametrize("mode", [0, 1])
def test_device_server_round_trip(sender, tls: bool, mode: int) -> None:  # type: ignore[no-untyped-def]
    def handler(m: quillsec.Message) -> quillsec.Reply:
        return quillsec.Reply(m.body[::-1], tranlen=2, cmd=m.cmd + 1)

    with device_server(handler, tls=tls, key=KEY) as dev:
        reply = sender(dev.host, dev.port, b"abcdef", cmd=7, tranlen=1, key=KEY, mode=mode, tls=tls)
        [request] = dev.requests
    assert reply.body == b"fedcba"
    assert reply.cmd == (8 if sender.__name__ == "send" else None)  # ssl_tcp_send_msg does not report it
    assert (request.cmd, request.encrypted, request.body) == (7, mode == 1, b"abcdef")
    body_len = 16 if mode == 1 else 6
    assert request.tranlen == body_len - 1
    assert reply.tranlen == body_len - 2  # the header word as the library reports it


def test_tls_is_verified_unless_turned_off() -> None:
    # The device's certificate is self-signed: the system's trust store does
    # not know it, so it fails verification and is sent nothing.
    with device_server(tls=True) as dev:
        for verify in (True, "chain", 2):
            with pytest.raises(quillsec.VerifyError) as info:
                quillsec.send(dev.host, dev.port, b"secret", tls=True, verify=verify)
            e = info.value
            assert e.result == -14 and "certificate verify failed" in e.reason, e.lines
        with pytest.raises(quillsec.VerifyError):
            asyncio.run(quillsec.asend(dev.host, dev.port, b"secret", tls=True))
        assert dev.requests == []
        assert quillsec.send(dev.host, dev.port, b"ok", tls=True, verify=False).body == b"ok"
        assert asyncio.run(quillsec.asend(dev.host, dev.port, b"ok", tls=True, verify=False)).body == b"ok"


def test_the_default_trust_store_is_the_systems(tmp_path: Path) -> None:
    # OpenSSL's default trust store follows SSL_CERT_FILE: with the device's
    # own certificate there, the same request passes.
    code = (
        "import quillsec, sys\n"
        "from quillsec.testing import device_server\n"
        "with device_server(tls=True) as dev:\n"
        "    open(sys.argv[1], 'wb').write(open(dev.cert_file, 'rb').read())\n"
        "    print(quillsec.send('127.0.0.1', dev.port, b'trusted', tls=True).body)\n"
    )
    store = tmp_path / "store.pem"
    env = {**os.environ, "SSL_CERT_FILE": str(store), "SSL_CERT_DIR": str(tmp_path / "none")}
    r = subprocess.run([sys.executable, "-c", code, str(store)], env=env, capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    assert r.stdout == "b'trusted'\n", r.stdout + r.stderr


def test_the_largest_reply_fits(quillsec_device: DeviceServer) -> None:
    big = bytes(range(256)) * 4096  # 0x100000 bytes
    quillsec_device.handler = lambda m: big
    assert quillsec.send(quillsec_device.host, quillsec_device.port, b"big?").body == big
    assert len(quillsec_device.requests) == 1  # sent once


@pytest.mark.parametrize("tls", [False, True], ids=["tcp", "tls"])
def test_against_quillsec_serve(serve, tls: bool) -> None:  # type: ignore[no-untyped-def]
    echo = serve(tls=tls)
    reply = quillsec.send(echo.host, echo.port, b"status?", cmd=17, tls=tls, verify=False)
    assert reply.body == b"status?"
    fixed = serve("--body", "fixed answer", "--reply-tranlen", "3", tls=tls)
    reply = quillsec.send(fixed.host, fixed.port, b"anything", tls=tls, verify=False)
    assert (reply.body, reply.tranlen) == (b"fixed answer", 12 - 3)


def test_aes_against_quillsec_serve(serve, tmp_path) -> None:  # type: ignore[no-untyped-def]
    key_file = tmp_path / "device.key"
    key_file.write_text(KEY)
    peer = serve("--key-file", str(key_file), "--reply", "aes")
    reply = quillsec.send(peer.host, peer.port, b"secret", key=KEY, mode=1)
    assert reply.body == b"secret"
    with pytest.raises(quillsec.DecodeError) as info:
        # a plain request, and a reply encrypted under the device's key
        quillsec.send(peer.host, peer.port, b"secret", key="another key 1234", mode=0)
    assert info.value.result == -11


# The two request paths: through the package's client handle, and
# ssl_tcp_send_msg itself; both give the same results. The test peers'
# certificates are self-signed: send does not verify them here.
@pytest.fixture(params=["send", "tcp_send_msg"])
def sender(request: pytest.FixtureRequest):  # type: ignore[no-untyped-def]
    if request.param == "tcp_send_msg":
        return quillsec.tcp_send_msg

    def send(*args, **kwargs):  # type: ignore[no-untyped-def]
        return quillsec.send(*args, verify=False, **kwargs)

    return send


def _refused_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return int(s.getsockname()[1])


@pytest.fixture
def silent_peer():  # type: ignore[no-untyped-def]
    """Accepts connections and never answers."""
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(8)
    yield listener.getsockname()[1]
    listener.close()


def test_refused_connection(sender) -> None:  # type: ignore[no-untyped-def]
    port = _refused_port()
    with pytest.raises(quillsec.ConnectError) as info:
        sender("127.0.0.1", port, b"x")
    e = info.value
    assert e.result == -2 and e.detail.code == 4 and e.detail.sys_error != 0
    assert any(f"port:{port}" in line for line in e.lines)
    assert e.text == quillsec.result_text(-2) != quillsec.result_text(1)
    assert e.detail_text == quillsec.detail_text(4) == "TCP connection failed"
    # One line: the function, the reason, the result.
    assert "Connection refused" in e.reason and "SSL ERROR" not in e.reason
    assert str(e) == f"{e.function}: {e.reason} (result -2)" and "\n" not in str(e)
    copy = pickle.loads(pickle.dumps(e))  # errors cross process boundaries whole
    assert (type(copy), str(copy), copy.detail, copy.lines, copy.reason) == (type(e), str(e), e.detail, e.lines, e.reason)


def test_silent_peer_times_out(silent_peer: int) -> None:
    with pytest.raises(quillsec.ReceiveError) as info:
        quillsec.send("127.0.0.1", silent_peer, b"x", timeout_ms=200)
    assert info.value.result == -6 and info.value.detail.code in (6, 8)


@pytest.mark.parametrize(
    "answer, key, error, result",
    [
        (None, None, quillsec.ReceiveError, -6),  # the device hangs up
        (Raw(b"\x00" * 64), None, quillsec.ReplyError, -12),  # not a frame
        (Raw(b"\x9e\xba\xac\xe9" + b"\0" * 20 + b"\x00\x20\x00\x00" + b"\0" * 4), None, quillsec.ReplyError, -12),
    ],
    ids=["hang-up", "bad-magic", "too-long"],
)
def test_bad_devices(sender, answer: object, key: str | None, error: type[quillsec.SendError], result: int) -> None:  # type: ignore[no-untyped-def]
    with device_server(lambda m: answer) as dev:  # type: ignore[arg-type, return-value]
        with pytest.raises(error) as info:
            sender(dev.host, dev.port, b"ping", timeout_ms=20000)
    assert info.value.result == result


@pytest.mark.parametrize(
    "kwargs, error, result",
    [
        (dict(body=b""), quillsec.SendError, -1),
        (dict(body=b"x", mode=1), quillsec.EncodeError, -10),
        (dict(body=b"x", port=0), quillsec.SendError, -1),
        (dict(body=b"x", host=""), quillsec.SendError, -1),
    ],
)
def test_bad_requests(sender, quillsec_device: DeviceServer, kwargs: dict, error: type, result: int) -> None:  # type: ignore[no-untyped-def, type-arg]
    args = {"host": quillsec_device.host, "port": quillsec_device.port, **kwargs}
    with pytest.raises(error) as info:
        sender(args.pop("host"), args.pop("port"), args.pop("body"), **args)
    assert info.value.result == result and info.value.lines


def test_a_tls_request_to_a_plain_peer_fails_the_handshake(sender, quillsec_device: DeviceServer) -> None:  # type: ignore[no-untyped-def]
    with pytest.raises(quillsec.ConnectError) as info:
        sender(quillsec_device.host, quillsec_device.port, b"x", tls=True, timeout_ms=20000)
    assert info.value.detail.code == 54


def test_threads_share_the_package() -> None:
    port = _refused_port()
    with device_server(lambda m: m.body + b"!") as dev:

        def one(i: int) -> object:
            if i % 3 == 0:
                try:
                    quillsec.send("127.0.0.1", port, b"x")
                except quillsec.ConnectError as e:
                    return e
                raise AssertionError("connected to a closed port")
            return quillsec.send(dev.host, dev.port, b"req%d" % i, cmd=i).body

        with ThreadPoolExecutor(8) as pool:
            results = list(pool.map(one, range(48)))
    for i, r in enumerate(results):
        if i % 3 == 0:
            assert isinstance(r, quillsec.ConnectError)
            # each thread's error carries its own lines only
            assert len(r.lines) == 1 and f"port:{port}" in r.lines[0], r.lines
        else:
            assert r == b"req%d!" % i


def test_the_gil_is_released_during_a_request() -> None:
    # While one thread waits in the library for a reply that only comes when
    # this thread says so, this thread keeps running Python.
    listener = socket.create_server(("127.0.0.1", 0))
    listener.settimeout(30)
    done = threading.Event()
    errors: list[quillsec.SendError] = []

    def wait() -> None:
        try:
            quillsec.send("127.0.0.1", listener.getsockname()[1], b"x", timeout_ms=30000)
        except quillsec.SendError as e:
            errors.append(e)
        done.set()

    t = threading.Thread(target=wait)
    t.start()
    with listener, listener.accept()[0]:
        ticks = 0
        while ticks < 20 and not done.wait(0.001):
            ticks += 1
        assert ticks == 20 and not done.is_set()
    # The peer's close ends the request.
    t.join(30)
    assert done.is_set() and isinstance(errors[0], quillsec.ReceiveError)


def test_asend() -> None:
    async def main(host: str, port: int) -> list[bytes]:
        replies = await asyncio.gather(*(quillsec.asend(host, port, b"n%d" % i) for i in range(10)))
        return [r.body for r in replies]

    with device_server() as dev:
        assert asyncio.run(main(dev.host, dev.port)) == [b"n%d" % i for i in range(10)]
    with pytest.raises(quillsec.ConnectError):
        asyncio.run(quillsec.asend("127.0.0.1", _refused_port(), b"x"))
