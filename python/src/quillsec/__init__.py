"""quillsec for Python: frames, Base64, ciphers, RSA, TLS sessions and
device requests over the quillsec shared library (through ctypes).

The library is loaded on first use, from: :func:`load`'s argument, the
environment variable ``QUILLSEC_LIBRARY``, the build tree when this package
runs from a source checkout, then the system loader (``libquillsec.so.1``).
"""

from __future__ import annotations

from ._codec import (
    MAX_BODY,
    Message,
    aes_decrypt,
    aes_ecb256_decrypt,
    aes_ecb256_encrypt,
    aes_encrypt,
    assemble_msg,
    base64_decode,
    base64_encode,
    base64_encode_ex,
    des_decrypt,
    des_encrypt,
    detail_error,
    detail_text,
    disassemble_msg,
    md5_hex,
    pack,
    random_key,
    set_detail_error,
    unpack,
)
from ._errors import (
    Base64Error,
    CipherError,
    ConnectError,
    DeadlineError,
    DecodeError,
    Detail,
    DigestError,
    EncodeError,
    FrameError,
    LibraryNotFoundError,
    PinError,
    QuillsecError,
    ReceiveError,
    ReplyError,
    RsaError,
    SendError,
    TlsError,
    TransmitError,
    VerifyError,
)
from ._log import LogLine, parse_line, set_log_handler
from ._engine import EngineStats
from ._native import LIBRARY_VERSION, lib, load, loaded_path
from ._requests import (
    TLS1_2,
    TLS1_3,
    Client,
    ClientError,
    ClientInfo,
    ClientStats,
    Engine,
    Reply,
    asend,
    result_text,
    send,
    tcp_send_msg,
)
from ._server import DEFERRED, Request, Server, ServerError, ServerStats
from ._tls import RsaKey, TlsContext, TlsSession
from . import testing  # after the modules it builds on

__version__ = "1.9.2"


def library_version() -> "str | None":
    """The loaded library's version (``ssl_version``), None if it has none."""
    from ._native import running_version

    return running_version(lib())


__all__ = [
    "MAX_BODY",
    "LIBRARY_VERSION",
    "Base64Error",
    "CipherError",
    "ConnectError",
    "DeadlineError",
    "DecodeError",
    "Detail",
    "DigestError",
    "EncodeError",
    "FrameError",
    "LibraryNotFoundError",
    "LogLine",
    "Message",
    "PinError",
    "QuillsecError",
    "ReceiveError",
    "Reply",
    "ReplyError",
    "RsaError",
    "RsaKey",
    "SendError",
    "TlsContext",
    "TlsError",
    "TlsSession",
    "TransmitError",
    "VerifyError",
    "aes_decrypt",
    "aes_ecb256_decrypt",
    "aes_ecb256_encrypt",
    "aes_encrypt",
    "asend",
    "assemble_msg",
    "base64_decode",
    "base64_encode",
    "base64_encode_ex",
    "des_decrypt",
    "des_encrypt",
    "detail_error",
    "detail_text",
    "disassemble_msg",
    "lib",
    "library_version",
    "load",
    "loaded_path",
    "md5_hex",
    "pack",
    "parse_line",
    "random_key",
    "result_text",
    "send",
    "set_detail_error",
    "set_log_handler",
    "testing",
    "tcp_send_msg",
    "unpack",
    "TLS1_2",
    "TLS1_3",
    "Client",
    "ClientError",
    "ClientInfo",
    "ClientStats",
    "Engine",
    "EngineStats",
    "DEFERRED",
    "Request",
    "Server",
    "ServerError",
    "ServerStats",
]
