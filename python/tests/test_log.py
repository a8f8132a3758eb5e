"""The log bridge to the logging module."""

from __future__ import annotations

import logging
from typing import Iterator

import pytest

import quillsec
from quillsec.testing import DeviceServer


@pytest.fixture(autouse=True)
def no_forwarding() -> Iterator[None]:
    yield
    quillsec.set_log_handler(None)


def test_lines_reach_a_logger(quillsec_device: DeviceServer, caplog: pytest.LogCaptureFixture) -> None:
    logger = logging.getLogger("quillsec.test")
    quillsec.set_log_handler(logger)
    with caplog.at_level(logging.INFO, logger="quillsec.test"):
        quillsec.send(quillsec_device.host, quillsec_device.port, b"hello")
        with pytest.raises(quillsec.Base64Error):
            quillsec.base64_decode(b"")
    infos = [r for r in caplog.records if r.levelno == logging.INFO]
    errors = [r for r in caplog.records if r.levelno == logging.ERROR]
    assert any("Send len:" in r.getMessage() for r in infos)
    assert [r.getMessage() for r in errors] == ["ssl_base64_decode: ssl_base64_decode parameter error"]
    assert errors[0].quillsec_function == "ssl_base64_decode"  # type: ignore[attr-defined]


def test_lines_reach_a_callable_and_forwarding_stops() -> None:
    seen: list[quillsec.LogLine] = []
    quillsec.set_log_handler(seen.append)
    with pytest.raises(quillsec.DigestError):
        quillsec.md5_hex(b"")
    [line] = seen
    assert (line.level, line.function, line.message) == (logging.ERROR, "ssl_md5_digest", "ssl_md5_digest parameter error")
    assert line.pid > 0 and line.line > 0
    quillsec.set_log_handler(None)
    with pytest.raises(quillsec.DigestError) as info:
        quillsec.md5_hex(b"")
    assert len(seen) == 1
    assert info.value.lines  # still collected for the exception


@pytest.mark.parametrize(
    "raw, expected",
    [
        ("[12] SSL ERROR\t<ssl_socket::ssl_recv>\t<212>,SSL_read Error, a\tb\n", (logging.ERROR, 12, "ssl_socket::ssl_recv", 212, "SSL_read Error, a\tb")),
        ("[7] SSL INFO \t<ssl_init>\t<98>,init\n", (logging.INFO, 7, "ssl_init", 98, "init")),
        ("something else\n", (logging.INFO, 0, "", 0, "something else")),
    ],
)
def test_parse_line(raw: str, expected: tuple[int, int, str, int, str]) -> None:
    assert tuple(quillsec.parse_line(raw))[:5] == expected


def test_a_handler_that_raises_does_not_break_calls() -> None:
    def broken(line: quillsec.LogLine) -> None:
        raise RuntimeError("broken handler")

    quillsec.set_log_handler(broken)
    with pytest.raises(quillsec.DigestError) as info:
        quillsec.md5_hex(b"")
    assert info.value.lines
    with pytest.raises(TypeError):
        quillsec.set_log_handler(42)
