"""Base64, ciphers, digests, frames and requests: bytes in, bytes out."""

from __future__ import annotations

import asyncio
import ctypes
import functools
import threading
from ctypes import byref, c_char_p, c_int, c_void_p
from dataclasses import dataclass
from typing import Any, Callable, Coroutine, Optional, ParamSpec, TypeVar, Union

from . import _native
from ._errors import (
    SEND_ERRORS,
    Base64Error,
    CipherError,
    Detail,
    DigestError,
    FrameError,
    QuillsecError,
    SendError,
)
from ._native import Capture, failure, lib, ssl_msg

Bytes = Union[bytes, bytearray, memoryview]
Key = Union[str, bytes]

#: The largest body a frame may carry, and so the reply buffer of a request.
MAX_BODY = 0x100000
HEADER_LEN = 32
TRAILER_LEN = 32
MAGIC = 0x9EBAACE9


@dataclass(frozen=True)
class Reply:
    """A reply: its decoded body, the tranlen word of its header and its
    command (None where the library does not report it)."""

    body: bytes
    tranlen: int = 0
    cmd: Optional[int] = None


@dataclass(frozen=True)
class Message:
    """A frame taken apart: the decoded body, the header's command, tranlen
    word and sequence number, and whether the body was encrypted."""

    body: bytes
    cmd: int
    tranlen: int
    seq: int
    encrypted: bool


def _data(value: Bytes, what: str = "data") -> bytes:
    if isinstance(value, bytes):
        return value
    if isinstance(value, (bytearray, memoryview)):
        return bytes(value)
    raise TypeError(f"{what} must be bytes-like, not {type(value).__name__}")


def _text_key(key: Optional[Key]) -> Optional[bytes]:
    """A key the library reads as a NUL-terminated string."""
    if key is None:
        return None
    raw = key.encode("utf-8") if isinstance(key, str) else _data(key, "key")
    if b"\0" in raw:
        raise ValueError("the key is read as a C string and must not contain a NUL byte")
    return raw


def _raw_key(key: Key, size: int, cipher: str) -> bytes:
    """A key of which the library reads exactly `size` bytes."""
    raw = key.encode("utf-8") if isinstance(key, str) else _data(key, "key")
    if len(raw) < size:
        raise ValueError(f"{cipher} needs a key of at least {size} bytes, got {len(raw)}")
    return raw[:size]


def _int32(value: int, what: str) -> int:
    if not -(2**31) <= value < 2**31:
        raise OverflowError(f"{what} {value} does not fit a 32-bit int")
    return value


def _out_call(kind: type[QuillsecError], name: str, *args: object) -> bytes:
    """Calls a function that hands out a buffer through its last two arguments."""
    fn = getattr(lib(), name)
    out = c_void_p()
    out_len = c_int(0)
    with Capture() as cap:
        rc = fn(*args, byref(out), byref(out_len))
    if rc != 0:
        if out.value:  # never expected, but nothing is left behind
            lib().ssl_free_buffer(out)
        raise failure(kind, name, rc, cap, f"{name} failed")
    return _native.take_buffer(out, out_len.value)


# ---- Base64 ----------------------------------------------------------------


def base64_encode(data: Bytes, *, lines: bool = True) -> bytes:
    """Base64 of `data`: in lines of 64 characters each ending in a line feed
    (``ssl_base64_encode``), or with ``lines=False`` one unbroken line
    (``ssl_base64_encodeEx`` mode 0)."""
    raw = _data(data)
    if lines:
        return _out_call(Base64Error, "ssl_base64_encode", raw, len(raw))
    return base64_encode_ex(raw, 0)


def base64_encode_ex(data: Bytes, mode: int) -> bytes:
    """``ssl_base64_encodeEx``: mode 0 one line, mode 1 lines of 64."""
    raw = _data(data)
    fn = lib().ssl_base64_encodeEx
    out = c_void_p()
    out_len = c_int(0)
    with Capture() as cap:
        rc = fn(raw, len(raw), byref(out), byref(out_len), _int32(mode, "mode"))
    if rc != 0:
        raise failure(Base64Error, "ssl_base64_encodeEx", rc, cap, "ssl_base64_encodeEx failed")
    return _native.take_buffer(out, out_len.value)


def base64_decode(text: Union[str, Bytes], *, lenient: bool = False) -> bytes:
    """Decodes Base64 text in lines (``ssl_base64_decode``), or with
    ``lenient=True`` as one block after dropping every character outside the
    alphabet (``ssl_base64_decodeEx``)."""
    raw = text.encode("ascii") if isinstance(text, str) else _data(text, "text")
    name = "ssl_base64_decodeEx" if lenient else "ssl_base64_decode"
    return _out_call(Base64Error, name, raw, len(raw))


# ---- Ciphers ---------------------------------------------------------------


def _cipher(name: str, key: bytes, data: Bytes) -> bytes:
    raw = _data(data)
    return _out_call(CipherError, name, key, raw, len(raw))


def des_encrypt(key: Key, data: Bytes) -> bytes:
    """DES-CBC with the library's fixed vector; the key is a string of up to
    8 bytes (zero-padded when shorter)."""
    return _cipher("ssl_des_encrypt", _text_key(key) or b"", data)


def des_decrypt(key: Key, data: Bytes) -> bytes:
    return _cipher("ssl_des_decrypt", _text_key(key) or b"", data)


def aes_encrypt(key: Key, data: Bytes) -> bytes:
    """AES-128-CBC with the library's fixed vector under the key's first 16 bytes."""
    return _cipher("ssl_aes_encrypt", _raw_key(key, 16, "AES-128"), data)


def aes_decrypt(key: Key, data: Bytes) -> bytes:
    return _cipher("ssl_aes_decrypt", _raw_key(key, 16, "AES-128"), data)


def aes_ecb256_encrypt(key: Key, data: Bytes) -> bytes:
    """AES-256-ECB under the key's first 32 bytes."""
    return _cipher("ssl_aes_ecb256_encrypt", _raw_key(key, 32, "AES-256"), data)


def aes_ecb256_decrypt(key: Key, data: Bytes) -> bytes:
    return _cipher("ssl_aes_ecb256_decrypt", _raw_key(key, 32, "AES-256"), data)


# ---- Digest and random keys ------------------------------------------------


def md5_hex(data: Bytes) -> str:
    """The 32 lowercase hex characters of the MD5 of `data`."""
    raw = _data(data)
    out = ctypes.create_string_buffer(33)
    out_len = c_int(0)
    with Capture() as cap:
        rc = lib().ssl_md5_digest(raw, len(raw), out, byref(out_len))
    if rc != 0:
        raise failure(DigestError, "ssl_md5_digest", rc, cap, "ssl_md5_digest failed")
    return out.raw[: out_len.value].decode("ascii")


def random_key(n: int) -> bytes:
    """`n` random bytes, 1 <= n <= 255."""
    buf = ctypes.create_string_buffer(max(n, 1))
    with Capture() as cap:
        rc = lib().ssl_generate_key(buf, _int32(n, "n"))
    if rc != 0:
        raise failure(DigestError, "ssl_generate_key", rc, cap, "ssl_generate_key failed")
    return buf.raw[:n]


# ---- Detail errors ---------------------------------------------------------


def detail_error() -> Detail:
    """The calling thread's detail error (``ssl_get_detail_error``)."""
    return _native.detail()


def set_detail_error(code: int, ssl_error: int = 0, sys_error: int = 0) -> None:
    """Records a detail error for the calling thread (``SetLastDetailError``)."""
    lib().SetLastDetailError(_int32(code, "code"), _int32(ssl_error, "ssl_error"), _int32(sys_error, "sys_error"))


# ---- Frames ----------------------------------------------------------------


def _request(body: bytes, cmd: int, tranlen: int) -> tuple[ssl_msg, bytes]:
    msg = ssl_msg()
    msg.cmd = cmd & 0xFFFFFFFF
    msg.buf = ctypes.cast(c_char_p(body), c_void_p).value if body else None
    msg.len = len(body)
    msg.tranlen = _int32(tranlen, "tranlen")
    return msg, body  # the bytes object keeps msg.buf valid


def _frame_capacity(body_len: int) -> int:
    # Header, trailer, and room for the padding block of an encrypted body.
    return HEADER_LEN + TRAILER_LEN + body_len + 16


def pack(body: Bytes, *, cmd: int = 0, tranlen: int = 0, key: Optional[Key] = None, mode: int = 0) -> bytes:
    """The frame of `body` (``ssl_generate_packet``): mode 0 plain, 1 AES
    under `key`; each frame takes the library's next sequence number."""
    raw = _data(body, "body")
    msg, keep = _request(raw, cmd, tranlen)
    out = ctypes.create_string_buffer(_frame_capacity(len(raw)))
    out_len = c_int(len(out))
    with Capture() as cap:
        rc = lib().ssl_generate_packet(out, byref(out_len), _text_key(key), _int32(mode, "mode"), byref(msg))
    del keep
    if rc != 0:
        raise failure(FrameError, "ssl_generate_packet", rc, cap, "the frame could not be built")
    return out.raw[: out_len.value]


def _header_word(frame: bytes, offset: int) -> int:
    return int.from_bytes(frame[offset : offset + 4], "big")


def unpack(frame: Bytes, *, key: Optional[Key] = None) -> Message:
    """Takes one frame apart (``ssl_parse_packet``), decrypting its body under
    `key` when the header says it is encrypted."""
    raw = _data(frame, "frame")
    out = ctypes.create_string_buffer(max(len(raw), 1))
    msg = ssl_msg()
    msg.buf = ctypes.addressof(out)
    msg.len = len(out)
    with Capture() as cap:
        rc = lib().ssl_parse_packet(raw, len(raw), _text_key(key), 0, byref(msg))
    if rc != 0:
        raise failure(FrameError, "ssl_parse_packet", rc, cap, "the frame could not be read")
    return Message(
        body=out.raw[: msg.len],
        cmd=msg.cmd,
        tranlen=msg.tranlen,
        seq=_header_word(raw, 8),
        encrypted=_header_word(raw, 20) == 0xFFFFFFFF,
    )


def assemble_msg(body: Bytes, *, cmd: int = 0, tranlen: int = 0, key: Optional[Key] = None, mode: int = 0) -> bytes:
    """The frame of `body` built by ``ssl_assemble_msg``."""
    raw = _data(body, "body")
    out = ctypes.create_string_buffer(_frame_capacity(len(raw)))
    out_len = c_int(len(out))
    with Capture() as cap:
        rc = lib().ssl_assemble_msg(
            cmd & 0xFFFFFFFF,
            _text_key(key),
            raw,
            len(raw),
            _int32(tranlen, "tranlen"),
            out,
            byref(out_len),
            _int32(mode, "mode"),
        )
    if rc != 0:
        raise failure(FrameError, "ssl_assemble_msg", rc, cap, "the frame could not be built")
    return out.raw[: out_len.value]


def disassemble_msg(frame: Bytes, *, key: Optional[Key] = None) -> bytes:
    """The decoded body of one frame, read by ``ssl_disassemble_msg``."""
    raw = _data(frame, "frame")
    out = ctypes.create_string_buffer(max(len(raw), 1))
    out_len = c_int(0)
    with Capture() as cap:
        rc = lib().ssl_disassemble_msg(_text_key(key), raw, len(raw), out, byref(out_len))
    if rc != 0:
        raise failure(FrameError, "ssl_disassemble_msg", rc, cap, "the frame could not be read")
    return out.raw[: out_len.value]


# ---- Requests --------------------------------------------------------------

_reply_buffers = threading.local()


def reply_buffer() -> "ctypes.Array[ctypes.c_char]":
    """This thread's reply buffer: room for the largest body a frame carries."""
    buf: Optional[ctypes.Array[ctypes.c_char]] = getattr(_reply_buffers, "buf", None)
    if buf is None:
        buf = ctypes.create_string_buffer(MAX_BODY)
        _reply_buffers.buf = buf
    return buf


# For libraries without ssl_send_result_text.
_RESULT_TEXTS = {
    0: "ok",
    -1: "bad argument",
    -2: "connecting failed",
    -3: "sending failed",
    -5: "no memory",
    -6: "receiving failed",
    -10: "encoding the request failed",
    -11: "decoding the reply failed",
    -12: "bad reply",
}


def result_text(result: int) -> str:
    """The library's words for a request result (``ssl_send_result_text``)."""
    library = lib()
    fn = getattr(library, "ssl_send_result_text", None)
    if fn is None:
        return _RESULT_TEXTS.get(result, "unknown result")
    value: bytes = fn(_int32(result, "result"))
    return value.decode("utf-8", "replace")


def detail_text(code: int) -> str:
    """The library's words for a detail error code (``ssl_detail_error_text``)."""
    fn = getattr(lib(), "ssl_detail_error_text", None)
    if fn is None:
        return f"detail code {code}"
    value: bytes = fn(_int32(code, "code"))
    return value.decode("utf-8", "replace")


_P = ParamSpec("_P")
_R = TypeVar("_R")


def _in_worker_thread(fn: Callable[_P, _R], doc: str) -> Callable[_P, Coroutine[Any, Any, _R]]:
    """The asyncio form of `fn`, with its parameters: each call runs `fn` in
    a worker thread (``asyncio.to_thread``)."""

    @functools.wraps(fn)
    async def run(*args: _P.args, **kwargs: _P.kwargs) -> _R:
        return await asyncio.to_thread(fn, *args, **kwargs)

    run.__doc__ = doc
    return run


def send_failure(function: str, rc: int, cap: Capture) -> SendError:
    kind = SEND_ERRORS.get(rc, SendError)
    err = failure(kind, function, rc, cap, result_text(rc))
    assert isinstance(err, SendError)
    return err


def exchange(
    call: "ctypes._NamedFuncPointer",
    prefix: tuple[object, ...],
    function: str,
    host: str,
    port: int,
    body: Bytes,
    cmd: int,
    tranlen: int,
    key: Optional[Key],
    mode: int,
    tls: bool,
    timeout_ms: int,
) -> Reply:
    """One request through ssl_tcp_send_msg or ssl_client_send_msg."""
    raw = _data(body, "body")
    req, keep = _request(raw, cmd, tranlen)
    buf = reply_buffer()
    rsp = ssl_msg()
    rsp.buf = ctypes.addressof(buf)
    rsp.len = len(buf)
    with Capture() as cap:
        rc = call(
            *prefix,
            host.encode("idna" if not host.isascii() else "ascii"),
            port & 0xFFFFFFFF,
            byref(req),
            byref(rsp),
            _text_key(key),
            1 if tls else 0,
            _int32(mode, "mode"),
            _int32(timeout_ms, "timeout_ms"),
        )
    del keep
    if rc != 0:
        raise send_failure(function, rc, cap)
    reply_cmd: Optional[int] = rsp.cmd if function != "ssl_tcp_send_msg" else None
    # string_at copies the reply only, not the whole buffer.
    return Reply(body=ctypes.string_at(buf, rsp.len), tranlen=rsp.tranlen, cmd=reply_cmd)


def send(
    host: str,
    port: int,
    body: Bytes,
    *,
    cmd: int = 0,
    tranlen: int = 0,
    key: Optional[Key] = None,
    mode: int = 0,
    tls: bool = False,
    timeout_ms: int = 3000,
) -> Reply:
    """Sends one framed request to a device and returns its reply.

    The request goes through a client handle with verification and session
    reuse off (so `host` may be a name and the reply carries its command),
    or through :func:`tcp_send_msg` with a library that has no handle. The
    reply buffer holds the largest body a frame can carry, so a request is
    never sent twice. Failures raise a :class:`SendError` subclass per
    result code.
    """
    from ._client import shared_client

    client = shared_client()
    if client is not None:
        return client.send(
            host, port, body, cmd=cmd, tranlen=tranlen, key=key, mode=mode, tls=tls, timeout_ms=timeout_ms
        )
    return tcp_send_msg(
        host, port, body, cmd=cmd, tranlen=tranlen, key=key, mode=mode, tls=tls, timeout_ms=timeout_ms
    )


def tcp_send_msg(
    host: str,
    port: int,
    body: Bytes,
    *,
    cmd: int = 0,
    tranlen: int = 0,
    key: Optional[Key] = None,
    mode: int = 0,
    tls: bool = False,
    timeout_ms: int = 3000,
) -> Reply:
    """One request through ``ssl_tcp_send_msg`` itself: numeric hosts only,
    TLS unverified, and the reply's command not reported (``cmd`` None)."""
    return exchange(
        lib().ssl_tcp_send_msg, (), "ssl_tcp_send_msg", host, port, body, cmd, tranlen, key, mode, tls, timeout_ms
    )


asend = _in_worker_thread(send, ":func:`send` for asyncio programs: the call runs in a worker thread.")
