"""Frames agree byte for byte with an encoder of our own and the C tool."""

from __future__ import annotations

import subprocess

import pytest

import quillsec
from conftest import KEY, frame


def _seq(data: bytes) -> int:
    return int.from_bytes(data[8:12], "big")


CASES = [
    dict(body=b"hello", cmd=3),
    dict(body=b"status?", cmd=17, tranlen=2),
    dict(body=bytes(range(256)) * 4, cmd=0xFFFFFFFF, tranlen=-5),
    dict(body=b"secret", cmd=9, key=KEY, mode=1),
    dict(body=b"x" * 16, key="short", mode=1),  # a key shorter than 16 is zero-padded
    dict(body=b"plain with key", key=KEY, mode=2),  # other modes send plain
]


@pytest.mark.parametrize("case", CASES, ids=lambda c: f"mode{c.get('mode', 0)}-{len(c['body'])}")
def test_pack_and_assemble_match_an_independent_encoder(case: dict) -> None:  # type: ignore[type-arg]
    built = quillsec.pack(**case)
    expected_mode = 1 if case.get("mode") == 1 else 0
    assert built == frame(**{**case, "mode": expected_mode}, seq=_seq(built))
    assembled = quillsec.assemble_msg(**case)
    assert _seq(assembled) == _seq(built) + 1  # each frame takes the next number
    assert assembled == frame(**{**case, "mode": expected_mode}, seq=_seq(assembled))

    message = quillsec.unpack(built, key=case.get("key"))
    assert message.body == case["body"]
    assert message.cmd == case.get("cmd", 0) & 0xFFFFFFFF
    assert message.tranlen == int.from_bytes(built[28:32], "big", signed=True)
    assert message.seq == _seq(built)
    assert message.encrypted is (expected_mode == 1)
    assert quillsec.disassemble_msg(built, key=case.get("key")) == case["body"]


def test_frames_of_the_tool_match(tool: str) -> None:
    out = subprocess.run(
        [tool, "pack", "--cmd", "3", "--body", "hello"], check=True, capture_output=True, timeout=30
    ).stdout
    assert out == frame(b"hello", seq=1, cmd=3)
    assert quillsec.unpack(out).body == b"hello"
    # and the tool reads what the package builds
    shown = subprocess.run(
        [tool, "unpack", "-H"], input=quillsec.pack(b"abc", cmd=5), check=True, capture_output=True, timeout=30
    )
    assert b"cmd=5" in shown.stderr + shown.stdout and shown.stdout.endswith(b"abc")


GOOD = frame(b"payload", seq=1, cmd=1)
SECRET = frame(b"payload", seq=1, key=KEY, mode=1)


@pytest.mark.parametrize(
    "call, result, line",
    [
        (lambda: quillsec.unpack(b"\0" * 64 + GOOD[64:]), -1, "Response message wrong."),
        (lambda: quillsec.unpack(GOOD[:-1]), -1, "input buffer length too small"),
        (lambda: quillsec.unpack(GOOD[:31]), -1, None),
        (lambda: quillsec.unpack(SECRET, key="another key 1234"), -3, "DecryptMsg failed."),
        (lambda: quillsec.unpack(SECRET), -3, "DecryptMsg failed."),
        (lambda: quillsec.pack(b"x", mode=1), -2, "EncryptMsg failed."),
        (lambda: quillsec.pack(b"x", mode=2), -2, "EncryptMsg failed."),
        (lambda: quillsec.assemble_msg(b""), -1, "tcp_send_wait parameter error"),
        (lambda: quillsec.assemble_msg(b"x", mode=1), -2, "EncryptMsg failed."),
        (lambda: quillsec.disassemble_msg(b"\0" * len(GOOD)), -8, None),
        (lambda: quillsec.disassemble_msg(GOOD[:40]), -9, "input buffer length too small"),
        (lambda: quillsec.disassemble_msg(SECRET, key="another key 1234"), -3, "DecryptMsg failed."),
    ],
)
def test_frame_failures(call, result: int, line: str | None) -> None:  # type: ignore[no-untyped-def]
    with pytest.raises(quillsec.FrameError) as info:
        call()
    assert info.value.result == result
    if line is None:
        assert info.value.lines == []
    else:
        assert any(line in entry for entry in info.value.lines), info.value.lines

