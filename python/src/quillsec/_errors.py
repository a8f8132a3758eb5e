"""Exceptions raised for the library's failures."""

from __future__ import annotations

from typing import NamedTuple, Optional, Sequence


class Detail(NamedTuple):
    """A thread's detail error: the library's code, OpenSSL's error, the system error."""

    code: int
    ssl_error: int
    sys_error: int


class QuillsecError(Exception):
    """A library call failed.

    ``str(error)`` is one line: the function, the reason in words and the
    result, e.g. ``ssl_client_send_msg: certificate verify failed: unable to
    get local issuer certificate (result -14)``. ``result`` is the call's
    result code (None where the call returns a handle or nothing), ``text``
    says what the result means, ``reason`` why the call failed (the
    library's own words where it gives them, else ``text``), ``detail`` is
    the thread's detail error after the call and ``lines`` the ERROR lines
    the call logged on the calling thread, as the library wrote them.
    """

    def __init__(
        self,
        function: str,
        result: Optional[int],
        text: str = "",
        detail: Detail = Detail(0, 0, 0),
        lines: Sequence[str] = (),
        detail_text: str = "",
        reason: str = "",
    ) -> None:
        self.function = function
        self.result = result
        self.text = text
        self.detail = detail
        self.lines = list(lines)
        #: The library's words for the detail code, when it recorded one.
        self.detail_text = detail_text
        self.reason = reason or text
        super().__init__(self._describe())

    def _describe(self) -> str:
        message = f"{self.function}: {self.reason}" if self.reason else f"{self.function} failed"
        if self.result is not None:
            message += f" (result {self.result})"
        # One line, whatever the texts hold.
        return " ".join(part.strip() for part in message.splitlines())

    def __reduce__(self) -> tuple[object, ...]:
        # Picklable, for multiprocessing and the like.
        return (
            type(self),
            (self.function, self.result, self.text, self.detail, self.lines, self.detail_text, self.reason),
        )


class LibraryNotFoundError(QuillsecError):
    """The shared library could not be loaded; ``tried`` lists each place and why."""

    def __init__(self, tried: Sequence[str]) -> None:
        self.tried = list(tried)
        super().__init__("load", None, "the quillsec library could not be loaded; tried " + "; ".join(self.tried))

    def __reduce__(self) -> tuple[object, ...]:
        return (type(self), (self.tried,))


class Base64Error(QuillsecError):
    """A Base64 encode or decode failed."""


class CipherError(QuillsecError):
    """A DES or AES operation failed (wrong key, bad padding, bad length)."""


class DigestError(QuillsecError):
    """The MD5 digest or the random key generator failed."""


class RsaError(QuillsecError):
    """An RSA key could not be read, or an RSA operation failed."""


class TlsError(QuillsecError):
    """A TLS context or session call failed."""


class FrameError(QuillsecError):
    """A frame could not be built or read."""


class SendError(QuillsecError):
    """A request failed (``ssl_tcp_send_msg`` or a client handle's send)."""


class ConnectError(SendError):
    """-2: connecting, resolving the name or the TLS handshake failed."""


class TransmitError(SendError):
    """-3: sending the request failed or timed out."""


class ReceiveError(SendError):
    """-6: receiving the reply failed, timed out or met a closed connection."""


class EncodeError(SendError):
    """-10: encoding the request failed (e.g. mode 1 without a key)."""


class DecodeError(SendError):
    """-11: decoding the reply failed (wrong key, bad padding, empty body)."""


class ReplyError(SendError):
    """-12: the reply's header is wrong or the reply does not fit."""


class DeadlineError(SendError):
    """-13: the client's deadline passed."""


class VerifyError(SendError):
    """-14: the peer's certificate failed verification."""


class PinError(SendError):
    """-15: no pin matched the peer's public key."""


SEND_ERRORS: dict[int, type[SendError]] = {
    -2: ConnectError,
    -3: TransmitError,
    -6: ReceiveError,
    -10: EncodeError,
    -11: DecodeError,
    -12: ReplyError,
    -13: DeadlineError,
    -14: VerifyError,
    -15: PinError,
}
