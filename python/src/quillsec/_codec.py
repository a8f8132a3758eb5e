"""Base64, ciphers, digests, random keys, detail errors and frames: bytes in,
bytes out."""

from __future__ import annotations

import ctypes
from ctypes import byref, c_int, c_void_p
from dataclasses import dataclass
from typing import Optional, Union

from . import _native
from ._errors import Base64Error, CipherError, Detail, DigestError, FrameError
from ._native import (
    Bytes,
    Capture,
    Key,
    as_bytes,
    check_length,
    failure,
    int32,
    lib,
    out_call,
    raw_key,
    request_msg,
    ssl_msg,
    text_key,
    uint32,
)

#: The largest body a frame may carry, and so the reply buffer of a request.
MAX_BODY = 0x100000
HEADER_LEN = 32
TRAILER_LEN = 32
MAGIC = 0x9EBAACE9


@dataclass(frozen=True)
class Message:
    """A frame taken apart: the decoded body, the header's command, tranlen
    word and sequence number, and whether the body was encrypted."""

    body: bytes
    cmd: int
    tranlen: int
    seq: int
    encrypted: bool


# ---- Base64 ----------------------------------------------------------------


def base64_encode(data: Bytes, *, lines: bool = True) -> bytes:
    """Base64 of `data`: in lines of 64 characters each ending in a line feed
    (``ssl_base64_encode``), or with ``lines=False`` one unbroken line
    (``ssl_base64_encodeEx`` mode 0)."""
    raw = as_bytes(data)
    if lines:
        return out_call(Base64Error, "ssl_base64_encode", raw, len(raw))
    return base64_encode_ex(raw, 0)


def base64_encode_ex(data: Bytes, mode: int) -> bytes:
    """``ssl_base64_encodeEx``: mode 0 one line, mode 1 lines of 64."""
    raw = as_bytes(data)
    fn = lib().ssl_base64_encodeEx
    out = c_void_p()
    out_len = c_int(0)
    with Capture() as cap:
        rc = fn(raw, len(raw), byref(out), byref(out_len), int32(mode, "mode"))
    if rc != 0:
        raise failure(Base64Error, "ssl_base64_encodeEx", rc, cap, "ssl_base64_encodeEx failed")
    return _native.take_buffer(out, out_len.value)


def base64_decode(text: Union[str, Bytes], *, lenient: bool = False) -> bytes:
    """Decodes Base64 text in lines (``ssl_base64_decode``), or with
    ``lenient=True`` as one block after dropping every character outside the
    alphabet (``ssl_base64_decodeEx``)."""
    raw = as_bytes(text.encode("ascii") if isinstance(text, str) else text, "text")
    name = "ssl_base64_decodeEx" if lenient else "ssl_base64_decode"
    return out_call(Base64Error, name, raw, len(raw))


# ---- Ciphers ---------------------------------------------------------------


def _cipher(name: str, key: bytes, data: Bytes) -> bytes:
    raw = as_bytes(data)
    return out_call(CipherError, name, key, raw, len(raw))


def des_encrypt(key: Key, data: Bytes) -> bytes:
    """DES-CBC with the library's fixed vector; the key is a string of up to
    8 bytes (zero-padded when shorter)."""
    return _cipher("ssl_des_encrypt", text_key(key) or b"", data)


def des_decrypt(key: Key, data: Bytes) -> bytes:
    return _cipher("ssl_des_decrypt", text_key(key) or b"", data)


def aes_encrypt(key: Key, data: Bytes) -> bytes:
    """AES-128-CBC with the library's fixed vector under the key's first 16 bytes."""
    return _cipher("ssl_aes_encrypt", raw_key(key, 16, "AES-128"), data)


def aes_decrypt(key: Key, data: Bytes) -> bytes:
    return _cipher("ssl_aes_decrypt", raw_key(key, 16, "AES-128"), data)


def aes_ecb256_encrypt(key: Key, data: Bytes) -> bytes:
    """AES-256-ECB under the key's first 32 bytes."""
    return _cipher("ssl_aes_ecb256_encrypt", raw_key(key, 32, "AES-256"), data)


def aes_ecb256_decrypt(key: Key, data: Bytes) -> bytes:
    return _cipher("ssl_aes_ecb256_decrypt", raw_key(key, 32, "AES-256"), data)


# ---- Digest and random keys ------------------------------------------------


def md5_hex(data: Bytes) -> str:
    """The 32 lowercase hex characters of the MD5 of `data`."""
    raw = as_bytes(data)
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
        rc = lib().ssl_generate_key(buf, int32(n, "n"))
    if rc != 0:
        raise failure(DigestError, "ssl_generate_key", rc, cap, "ssl_generate_key failed")
    return buf.raw[:n]


# ---- Detail errors ---------------------------------------------------------


def detail_error() -> Detail:
    """The calling thread's detail error (``ssl_get_detail_error``)."""
    return _native.detail()


def set_detail_error(code: int, ssl_error: int = 0, sys_error: int = 0) -> None:
    """Records a detail error for the calling thread (``SetLastDetailError``)."""
    lib().SetLastDetailError(int32(code, "code"), int32(ssl_error, "ssl_error"), int32(sys_error, "sys_error"))


def detail_text(code: int) -> str:
    """The library's words for a detail error code (``ssl_detail_error_text``)."""
    fn = getattr(lib(), "ssl_detail_error_text", None)
    if fn is None:
        return f"detail code {code}"
    value: bytes = fn(int32(code, "code"))
    return value.decode("utf-8", "replace")


# ---- Frames ----------------------------------------------------------------


def _frame_capacity(body_len: int) -> int:
    # Header, trailer, and room for the padding block of an encrypted body.
    return check_length(HEADER_LEN + TRAILER_LEN + body_len + 16, "the frame")


def pack(body: Bytes, *, cmd: int = 0, tranlen: int = 0, key: Optional[Key] = None, mode: int = 0) -> bytes:
    """The frame of `body` (``ssl_generate_packet``): mode 0 plain, 1 AES
    under `key`; each frame takes the library's next sequence number."""
    raw = as_bytes(body, "body")
    msg, keep = request_msg(raw, cmd, tranlen)
    out = ctypes.create_string_buffer(_frame_capacity(len(raw)))
    out_len = c_int(len(out))
    with Capture() as cap:
        rc = lib().ssl_generate_packet(out, byref(out_len), text_key(key), int32(mode, "mode"), byref(msg))
    del keep
    if rc != 0:
        raise failure(FrameError, "ssl_generate_packet", rc, cap, "the frame could not be built")
    return out.raw[: out_len.value]


def _header_word(frame: bytes, offset: int) -> int:
    return int.from_bytes(frame[offset : offset + 4], "big")


def unpack(frame: Bytes, *, key: Optional[Key] = None) -> Message:
    """Takes one frame apart (``ssl_parse_packet``), decrypting its body under
    `key` when the header says it is encrypted."""
    raw = as_bytes(frame, "frame")
    out = ctypes.create_string_buffer(max(len(raw), 1))
    msg = ssl_msg()
    msg.buf = ctypes.addressof(out)
    msg.len = len(out)
    with Capture() as cap:
        rc = lib().ssl_parse_packet(raw, len(raw), text_key(key), 0, byref(msg))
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
    raw = as_bytes(body, "body")
    out = ctypes.create_string_buffer(_frame_capacity(len(raw)))
    out_len = c_int(len(out))
    with Capture() as cap:
        rc = lib().ssl_assemble_msg(
            uint32(cmd, "cmd"),
            text_key(key),
            raw,
            len(raw),
            int32(tranlen, "tranlen"),
            out,
            byref(out_len),
            int32(mode, "mode"),
        )
    if rc != 0:
        raise failure(FrameError, "ssl_assemble_msg", rc, cap, "the frame could not be built")
    return out.raw[: out_len.value]


def disassemble_msg(frame: Bytes, *, key: Optional[Key] = None) -> bytes:
    """The decoded body of one frame, read by ``ssl_disassemble_msg``."""
    raw = as_bytes(frame, "frame")
    out = ctypes.create_string_buffer(max(len(raw), 1))
    out_len = c_int(0)
    with Capture() as cap:
        rc = lib().ssl_disassemble_msg(text_key(key), raw, len(raw), out, byref(out_len))
    if rc != 0:
        raise failure(FrameError, "ssl_disassemble_msg", rc, cap, "the frame could not be read")
    return out.raw[: out_len.value]


