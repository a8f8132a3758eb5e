"""Arguments C would silently cut are refused before any call: lengths of
2**31 bytes or more, NUL bytes inside C strings, ports and command numbers
out of range."""

from __future__ import annotations

import mmap
import socket
from pathlib import Path
from typing import Callable, Iterator

import pytest

import quillsec

BIG = 2**31  # one byte more than a C int counts


@pytest.fixture(scope="module")
def huge() -> Iterator[memoryview]:
    # An anonymous mapping: address space only, never touched, so no memory
    # is used unless something copies it (which the checks must prevent).
    yield memoryview(mmap.mmap(-1, BIG + 5))


@pytest.fixture
def listener() -> Iterator[socket.socket]:
    """A listening socket that records whether anything connected."""
    s = socket.create_server(("127.0.0.1", 0))
    s.setblocking(False)
    yield s
    s.close()


def _nothing_connected(s: socket.socket) -> bool:
    # A request connects before it sends; once the call has returned, a
    # connection it made is in the accept queue.
    try:
        conn, _ = s.accept()
    except BlockingIOError:
        return True
    conn.close()
    return False


@pytest.mark.parametrize(
    "call",
    [
        lambda v: quillsec.md5_hex(v),
        lambda v: quillsec.base64_encode(v),
        lambda v: quillsec.aes_encrypt(b"0123456789abcdef", v),
        lambda v: quillsec.pack(v),
        lambda v: quillsec.disassemble_msg(v),
    ],
    ids=["md5_hex", "base64_encode", "aes_encrypt", "pack", "disassemble_msg"],
)
def test_lengths_beyond_a_c_int_overflow(huge: memoryview, call: Callable[[memoryview], object]) -> None:
    for length in (BIG, BIG + 5):
        with pytest.raises(OverflowError, match="2147483647"):
            call(huge[:length])
    # The largest length that fits is not refused by the check itself.
    assert quillsec.md5_hex(b"abc") == "900150983cd24fb0d6963f7d28e17f72"


@pytest.mark.parametrize("sender", ["send", "tcp_send_msg"])
def test_a_body_beyond_a_c_int_is_never_sent(huge: memoryview, listener: socket.socket, sender: str) -> None:
    port = listener.getsockname()[1]
    with pytest.raises(OverflowError):
        getattr(quillsec, sender)("127.0.0.1", port, huge[: BIG + 5])
    assert _nothing_connected(listener)


@pytest.mark.parametrize(
    "kwargs, error",
    [
        (dict(host="127.0.0.1\0.allowed.example"), ValueError),
        (dict(key="0123456789abcdef\0tail", mode=1), ValueError),
        (dict(port_offset=2**40), OverflowError),
        (dict(port_offset=2**16), OverflowError),
        (dict(port=-1), OverflowError),
        (dict(cmd=-1), OverflowError),
        (dict(cmd=2**32), OverflowError),
        (dict(tranlen=2**31), OverflowError),
        (dict(timeout_ms=2**32 + 100), OverflowError),
    ],
    ids=["nul-host", "nul-key", "port-2**40+P", "port-65536+P", "port-negative", "cmd-negative", "cmd-2**32",
         "tranlen", "timeout"],
)
def test_request_arguments_are_checked_before_connecting(
    listener: socket.socket, kwargs: dict, error: type[Exception]  # type: ignore[type-arg]
) -> None:
    port = listener.getsockname()[1]
    args = {"host": "127.0.0.1", "port": port + kwargs.pop("port_offset", 0), **kwargs}
    for sender in (quillsec.send, quillsec.tcp_send_msg):
        with pytest.raises(error):
            sender(args["host"], args["port"], b"x", **{k: v for k, v in args.items() if k not in ("host", "port")})
        assert _nothing_connected(listener), sender
    with quillsec.Client() as client, pytest.raises(error):
        client.send(args["host"], args["port"], b"x", **{k: v for k, v in args.items() if k not in ("host", "port")})
    assert _nothing_connected(listener)


def test_nul_in_names_paths_and_keys_is_refused(tmp_path: Path) -> None:
    real = tmp_path / "ca.pem"
    real.write_text("not used")
    calls: list[Callable[[], object]] = [
        lambda: quillsec.Client(peer_name="device.test\0.evil.example"),
        lambda: quillsec.Client(ca_file=f"{real}\0.other"),
        lambda: quillsec.Client(ca_dir=str(tmp_path) + "\0x"),
        lambda: quillsec.Client(pins="sha256//x\0;sha256//y"),
        lambda: quillsec.Client(cert_file=b"cert\0.pem"),
        lambda: quillsec.RsaKey(f"{real}\0.pem"),
        lambda: quillsec.RsaKey(real, passphrase="pass\0word"),
        lambda: quillsec.TlsContext(server=True).set_cert(f"{real}\0", real),
        lambda: quillsec.pack(b"x", key="key\0", mode=1),
        lambda: quillsec.des_encrypt("ab\0c", b"data"),
    ]
    for call in calls:
        with pytest.raises(ValueError, match="NUL"):
            call()


def test_frame_command_numbers_are_range_checked() -> None:
    assert quillsec.unpack(quillsec.pack(b"x", cmd=2**32 - 1)).cmd == 2**32 - 1
    for cmd in (-1, 2**32):
        with pytest.raises(OverflowError):
            quillsec.pack(b"x", cmd=cmd)
        with pytest.raises(OverflowError):
            quillsec.assemble_msg(b"x", cmd=cmd)
