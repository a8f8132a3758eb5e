"""The bottom of the package: finding and loading the shared library, its C
signatures, the log bridge, and the marshalling of Python values into C
arguments (byte strings, lengths, C strings, integer ranges).

Everything that touches ctypes directly lives here; the modules above call
the functions of :func:`lib` with values made by the helpers below, which
refuse what C would silently cut (a length of 2**31 or more, a NUL inside a
C string, a port or command number out of range) before any call. This
module imports nothing of the package but its exceptions.
"""

from __future__ import annotations

import atexit
import ctypes
import os
import re
import sys
import threading
import warnings
from ctypes import (
    CFUNCTYPE,
    POINTER,
    Structure,
    c_char_p,
    c_int,
    c_uint,
    c_ubyte,
    c_ulonglong,
    c_void_p,
)
from pathlib import Path
from typing import Any, Callable, Optional, Sequence, Union

from ._errors import Detail, LibraryNotFoundError, QuillsecError

#: The library version this package was written for.
LIBRARY_VERSION = "1.9.2"

if sys.platform == "win32":
    SONAME = "quillsec.dll"
    _BUILD_TREE_FILES = ("build/windows/src/quillsec.dll",)
else:
    SONAME = "libquillsec.so.1"
    _BUILD_TREE_FILES = ("build/release/src/libquillsec.so.1",)


class ssl_msg(Structure):
    """The C ``ssl_msg`` record; ``buf`` is an address the caller keeps alive."""

    _fields_ = [("cmd", c_uint), ("buf", c_void_p), ("len", c_int), ("tranlen", c_int)]


class ssl_client_stats(Structure):
    _fields_ = [
        ("requests", c_ulonglong),
        ("full_handshakes", c_ulonglong),
        ("resumed_handshakes", c_ulonglong),
        ("verify_failures", c_ulonglong),
    ]


class ssl_client_info(Structure):
    # verify_level is the newest field; an older library leaves it 0.
    _fields_ = [
        ("tls_version", c_int),
        ("resumed", c_int),
        ("verify_result", ctypes.c_long),
        ("cipher", ctypes.c_char * 64),
        ("peer_subject", ctypes.c_char * 256),
        ("verify_level", c_int),
    ]


class ssl_server_request(Structure):
    """The C ``ssl_server_request`` a server's handler receives."""

    _fields_ = [
        ("token", c_ulonglong),
        ("cmd", c_uint),
        ("body", c_void_p),
        ("len", c_int),
        ("tranlen", c_int),
        ("encrypted", c_int),
        ("peer_address", c_char_p),
        ("peer_port", c_uint),
        ("peer_subject", c_char_p),
    ]


class ssl_server_stats(Structure):
    _fields_ = [
        ("connections", c_ulonglong),
        ("requests", c_ulonglong),
        ("replies", c_ulonglong),
        ("bad_frames", c_ulonglong),
        ("timed_out", c_ulonglong),
        ("refused", c_ulonglong),
        ("handshake_failures", c_ulonglong),
        ("resumed_handshakes", c_ulonglong),
        ("open_connections", c_uint),
    ]


class ssl_engine_request(Structure):
    """The C ``ssl_engine_request`` record; submit copies what it points to."""

    _fields_ = [
        ("host", c_char_p),
        ("port", c_uint),
        ("req", POINTER(ssl_msg)),
        ("key", c_char_p),
        ("use_tls", c_ubyte),
        ("mode", c_int),
        ("timeout_ms", c_int),
        ("deadline_ms", c_int),
        ("user", c_void_p),
    ]


class ssl_engine_result(Structure):
    """The C ``ssl_engine_result`` record; ``body`` is the caller's to free."""

    _fields_ = [
        ("id", c_ulonglong),
        ("user", c_void_p),
        ("result", c_int),
        ("detail_code", c_int),
        ("ssl_error", c_int),
        ("sys_error", c_int),
        ("cmd", c_uint),
        ("tranlen", c_int),
        ("body", c_void_p),
        ("len", c_int),
        ("tls_version", c_int),
        ("resumed", c_int),
        ("elapsed_us", ctypes.c_longlong),
    ]


class ssl_engine_stats(Structure):
    _fields_ = [
        (name, c_ulonglong)
        for name in (
            "submitted",
            "completed",
            "failed",
            "cancelled",
            "in_flight",
            "queued",
            "full_handshakes",
            "resumed_handshakes",
        )
    ]


LOG_CALLBACK = CFUNCTYPE(None, c_char_p, c_void_p)
SERVER_HANDLER = CFUNCTYPE(c_int, POINTER(ssl_server_request), POINTER(ssl_msg), c_void_p)
ENGINE_CALLBACK = CFUNCTYPE(None, POINTER(ssl_engine_result), c_void_p)

_P = c_void_p
_PP = POINTER(c_void_p)
_PI = POINTER(c_int)
_MSG = POINTER(ssl_msg)

# name: (result type, argument types). Every function of the header.
_SIGNATURES: dict[str, tuple[Any, list[Any]]] = {
    "ssl_init": (None, []),
    "ssl_uninit": (None, []),
    "ssl_free_buffer": (None, [_P]),
    "ssl_set_log_callback": (None, [LOG_CALLBACK, _P]),
    "SetLastDetailError": (None, [c_int, c_int, c_int]),
    "ssl_get_detail_error": (c_int, [_PI, _PI, _PI]),
    "ssl_base64_encode": (c_int, [c_char_p, c_int, _PP, _PI]),
    "ssl_base64_decode": (c_int, [c_char_p, c_int, _PP, _PI]),
    "ssl_base64_encodeEx": (c_int, [c_char_p, c_int, _PP, _PI, c_int]),
    "ssl_base64_decodeEx": (c_int, [c_char_p, c_int, _PP, _PI]),
    "ssl_des_encrypt": (c_int, [c_char_p, c_char_p, c_int, _PP, _PI]),
    "ssl_des_decrypt": (c_int, [c_char_p, c_char_p, c_int, _PP, _PI]),
    "ssl_aes_encrypt": (c_int, [c_char_p, c_char_p, c_int, _PP, _PI]),
    "ssl_aes_decrypt": (c_int, [c_char_p, c_char_p, c_int, _PP, _PI]),
    "ssl_aes_ecb256_encrypt": (c_int, [c_char_p, c_char_p, c_int, _PP, _PI]),
    "ssl_aes_ecb256_decrypt": (c_int, [c_char_p, c_char_p, c_int, _PP, _PI]),
    "ssl_md5_digest": (c_int, [c_char_p, c_int, c_char_p, _PI]),
    "ssl_generate_key": (c_int, [c_char_p, c_int]),
    "ssl_create_rsa_ctx": (c_void_p, [c_char_p, c_char_p, c_int]),
    "ssl_destory_rsa_ctx": (c_int, [_P]),
    "ssl_get_rsa_type": (c_int, [_P]),
    "ssl_rsa_encrypt": (c_int, [_P, c_char_p, c_int, _PP, _PI]),
    "ssl_rsa_decrypt": (c_int, [_P, c_char_p, c_int, _PP, _PI]),
    "ssl_create": (c_void_p, [c_uint]),
    "ssl_destroy": (c_int, [_P]),
    "ssl_set_cert": (c_int, [_P, c_char_p, c_int, c_char_p, c_int]),
    "ssl_connect": (c_void_p, [_P, c_int]),
    "ssl_accept": (c_void_p, [_P, c_int]),
    "ssl_send": (c_int, [_P, c_char_p, c_int]),
    "ssl_recv": (c_int, [_P, c_char_p, c_int]),
    "ssl_close": (c_int, [_P]),
    "ssl_verify_cert": (c_int, [_P, c_char_p, c_char_p]),
    "ssl_generate_packet": (c_int, [c_char_p, _PI, c_char_p, c_int, _MSG]),
    "ssl_parse_packet": (c_int, [c_char_p, c_int, c_char_p, c_int, _MSG]),
    "ssl_assemble_msg": (
        c_int,
        [c_uint, c_char_p, c_char_p, c_int, c_int, c_char_p, _PI, c_int],
    ),
    "ssl_disassemble_msg": (c_int, [c_char_p, c_char_p, c_int, c_char_p, _PI]),
    "ssl_tcp_send_msg": (
        c_int,
        [c_char_p, c_uint, _MSG, _MSG, c_char_p, c_ubyte, c_int, c_int],
    ),
}

# Functions of newer libraries: bound when the loaded library has them.
_OPTIONAL_SIGNATURES: dict[str, tuple[Any, list[Any]]] = {
    "ssl_version": (c_char_p, []),
    "ssl_detail_error_text": (c_char_p, [c_int]),
    "ssl_send_result_text": (c_char_p, [c_int]),
    "ssl_last_error_text": (c_char_p, []),
    "ssl_set_verify": (c_int, [_P, c_char_p, c_char_p, c_int]),
    "ssl_connect_host": (c_void_p, [_P, c_int, c_char_p]),
    "ssl_client_new": (c_void_p, []),
    "ssl_client_free": (None, [_P]),
    "ssl_client_set_ca": (c_int, [_P, c_char_p, c_char_p]),
    "ssl_client_set_verify": (c_int, [_P, c_int]),
    "ssl_client_set_peer_name": (c_int, [_P, c_char_p]),
    "ssl_client_set_pins": (c_int, [_P, c_char_p]),
    "ssl_client_set_cert": (c_int, [_P, c_char_p, c_char_p, c_char_p]),
    "ssl_client_set_tls_versions": (c_int, [_P, c_int, c_int]),
    "ssl_client_set_session_reuse": (c_int, [_P, c_int]),
    "ssl_client_set_deadline_ms": (c_int, [_P, c_int]),
    "ssl_client_send_msg": (
        c_int,
        [_P, c_char_p, c_uint, _MSG, _MSG, c_char_p, c_ubyte, c_int, c_int],
    ),
    "ssl_client_get_stats": (c_int, [_P, POINTER(ssl_client_stats)]),
    "ssl_client_get_last_info": (c_int, [_P, POINTER(ssl_client_info)]),
    "ssl_last_error_text": (c_char_p, []),
    "ssl_server_new": (c_void_p, []),
    "ssl_server_set_handler": (c_int, [_P, SERVER_HANDLER, _P]),
    "ssl_server_set_key": (c_int, [_P, c_char_p]),
    "ssl_server_set_reply_mode": (c_int, [_P, c_int]),
    "ssl_server_set_tls": (c_int, [_P, c_char_p, c_char_p, c_char_p]),
    "ssl_server_set_client_ca": (c_int, [_P, c_char_p, c_int]),
    "ssl_server_set_limits": (c_int, [_P, c_int, c_int, c_int]),
    "ssl_server_listen": (c_int, [_P, c_char_p, c_uint, c_int]),
    "ssl_server_port": (c_uint, [_P]),
    "ssl_server_reply": (c_int, [_P, c_ulonglong, _MSG]),
    "ssl_server_get_stats": (c_int, [_P, POINTER(ssl_server_stats)]),
    "ssl_server_stop": (c_int, [_P, c_int]),
    "ssl_server_free": (None, [_P]),
    "ssl_engine_new": (c_void_p, [_P, c_int]),
    "ssl_engine_set_limits": (c_int, [_P, c_int, c_int, c_int]),
    "ssl_engine_set_lines": (c_int, [_P, c_int]),
    "ssl_engine_submit": (c_int, [_P, POINTER(ssl_engine_request), POINTER(c_ulonglong)]),
    "ssl_engine_cancel": (c_int, [_P, c_ulonglong]),
    "ssl_engine_poll": (c_int, [_P, POINTER(ssl_engine_result), c_int, c_int]),
    "ssl_engine_set_callback": (c_int, [_P, ENGINE_CALLBACK, c_void_p]),
    "ssl_engine_wait_handle": (ctypes.c_ssize_t, [_P]),
    "ssl_engine_get_stats": (c_int, [_P, POINTER(ssl_engine_stats)]),
    "ssl_engine_free": (None, [_P]),
}


# ---- The log bridge --------------------------------------------------------

# The forwarding target of set_log_handler: called with (is_error, line).
LineSink = Callable[[bool, str], None]
_sink: Optional[LineSink] = None
_per_thread = threading.local()


def _capture_stack() -> list[list[str]]:
    stack: Optional[list[list[str]]] = getattr(_per_thread, "stack", None)
    if stack is None:
        stack = []
        _per_thread.stack = stack
    return stack


def _on_line(raw: Optional[bytes], _user: Optional[int]) -> None:
    # Called by the library on the thread that logs. INFO lines matter only
    # when someone listens, so without a sink they cost one look at the line.
    if raw is None:
        return
    sink = _sink
    is_error = b"] SSL ERROR" in raw[:32]
    if not is_error and sink is None:
        return
    try:
        line = raw.decode("utf-8", "replace")
        if is_error:
            stack = getattr(_per_thread, "stack", None)
            if stack:
                stack[-1].append(line.rstrip("\n"))
        if sink is not None:
            sink(is_error, line)
    except Exception:  # noqa: BLE001 - nothing may escape into C
        pass


# The ctypes thunk must live as long as the library may call it.
_callback = LOG_CALLBACK(_on_line)


def set_sink(sink: Optional[LineSink]) -> None:
    global _sink
    _sink = sink


class Capture:
    """Collects the ERROR lines logged on this thread while it is entered,
    and clears the thread's detail error first, so that a failure reports
    only what the call itself recorded."""

    __slots__ = ("lines",)

    def __init__(self) -> None:
        self.lines: list[str] = []

    def __enter__(self) -> "Capture":
        library = lib()
        _capture_stack().append(self.lines)
        library.SetLastDetailError(0, 0, 0)
        return self

    def __exit__(self, *exc: object) -> None:
        _capture_stack().pop()


def detail() -> Detail:
    """The calling thread's detail error."""
    code, ssl_error, sys_error = c_int(0), c_int(0), c_int(0)
    if lib().ssl_get_detail_error(ctypes.byref(code), ctypes.byref(ssl_error), ctypes.byref(sys_error)) != 0:
        return Detail(0, 0, 0)
    return Detail(code.value, ssl_error.value, sys_error.value)


# "[pid] SSL ERROR\t<function>\t<line>,message": the library's line format.
LINE = re.compile(r"\[(-?\d+)\] SSL (ERROR|INFO) ?\t<(.*?)>\t<(-?\d+)>,(.*)", re.DOTALL)


def _library_reason(capture: Capture) -> Optional[str]:
    # The library's own words for the thread's latest failure (None: a
    # library without ssl_last_error_text). A call that logged no ERROR line
    # has no reason of its own: what the library holds belongs to another.
    fn = getattr(lib(), "ssl_last_error_text", None)
    if fn is None:
        return None
    value = fn() if capture.lines else None
    return bytes(value).decode("utf-8", "replace") if value else ""


def _older_library_reason(capture: Capture, found: Detail) -> str:
    # The detail error's words with the system error's, else the message of
    # the call's last ERROR line.
    if not capture.lines:
        return ""
    words = getattr(lib(), "ssl_detail_error_text", None)
    if words is not None and found.code != 0 and found.sys_error > 0:
        return bytes(words(found.code)).decode("utf-8", "replace") + ": " + os.strerror(found.sys_error)
    m = LINE.match(capture.lines[-1])
    return m.group(5).strip() if m else capture.lines[-1]


def failure(
    kind: type[QuillsecError],
    function: str,
    result: Optional[int],
    capture: Capture,
    text: str = "",
    *,
    context: bool = False,
) -> QuillsecError:
    """The exception for a failed call, with the thread's detail error and
    the reason the library gives; with `context`, `text` says what failed
    and the reason follows it. Call it right after the failed call, before
    any other call into the library: the reason is valid until then."""
    reason = _library_reason(capture)
    found = detail()
    if reason is None:
        reason = _older_library_reason(capture, found)
    words = getattr(lib(), "ssl_detail_error_text", None)
    detail_text = ""
    if words is not None and found.code != 0:
        detail_text = bytes(words(found.code)).decode("utf-8", "replace")
    if context:
        reason = f"{text}: {reason}" if reason else text
    return kind(function, result, text, found, list(capture.lines), detail_text, reason or text)


# ---- Loading --------------------------------------------------------------

_lock = threading.Lock()
_lib: Optional[ctypes.CDLL] = None
_lib_path: Optional[str] = None


def _checkout_root() -> Optional[Path]:
    # The package's own files in a source tree of the library
    # (python/src/quillsec/), or a virtual environment made at its top.
    for root in (Path(__file__).resolve().parents[3], Path(sys.prefix).resolve().parent):
        if (root / "include" / "quillsec.h").is_file() and (root / "python" / "pyproject.toml").is_file():
            return root
    return None


def _candidates() -> list[tuple[str, str]]:
    # A library named by the environment is the only one tried, as an
    # argument of load() would be: a wrong name must not quietly load another.
    env = os.environ.get("QUILLSEC_LIBRARY")
    if env:
        return [("QUILLSEC_LIBRARY", env)]
    found: list[tuple[str, str]] = []
    root = _checkout_root()
    if root is not None:
        for rel in _BUILD_TREE_FILES:
            found.append(("build tree", str(root / rel)))
    found.append(("system loader", SONAME))
    return found


def _bind(library: ctypes.CDLL) -> None:
    for name, (restype, argtypes) in _SIGNATURES.items():
        fn = getattr(library, name)
        fn.restype = restype
        fn.argtypes = argtypes
    for name, (restype, argtypes) in _OPTIONAL_SIGNATURES.items():
        try:
            fn = getattr(library, name)
        except AttributeError:
            continue
        fn.restype = restype
        fn.argtypes = argtypes


def _open(path: str) -> ctypes.CDLL:
    library = ctypes.CDLL(path)
    missing = [name for name in _SIGNATURES if not hasattr(library, name)]
    if missing:
        raise OSError(f"not the quillsec library (no {', '.join(missing[:3])})")
    return library


def _start(library: ctypes.CDLL, path: str) -> None:
    _bind(library)
    # Lines go to the package's callback from the first one on (ssl_init
    # logs), so nothing reaches the host's standard error unasked.
    library.ssl_set_log_callback(_callback, None)
    library.ssl_init()
    atexit.register(_stop, library)
    version = running_version(library)
    if version != LIBRARY_VERSION:
        found = "does not report its version" if version is None else f"is version {version}"
        warnings.warn(
            f"quillsec: {path} {found}; this package was written for {LIBRARY_VERSION}",
            RuntimeWarning,
            stacklevel=4,
        )


def _stop(library: ctypes.CDLL) -> None:
    # The interpreter is going away: no more calls into Python from the
    # library after this point.
    library.ssl_set_log_callback(LOG_CALLBACK(0), None)


def running_version(library: ctypes.CDLL) -> Optional[str]:
    fn = getattr(library, "ssl_version", None)
    if fn is None:
        return None
    value = fn()
    return value.decode("ascii", "replace") if isinstance(value, bytes) else None


def load(path: "Optional[os.PathLike[str] | str]" = None) -> str:
    """Loads the library and returns the path it was loaded from.

    With ``path`` only that file is tried, and so is the file the
    environment variable ``QUILLSEC_LIBRARY`` names when it is set. Without
    either: the build tree when the package runs from a source checkout,
    then the system loader (``libquillsec.so.1``). Raises
    :class:`LibraryNotFoundError` naming every place tried and why it failed.
    Loading again is allowed only for the library already loaded.
    """
    global _lib, _lib_path
    with _lock:
        if path is not None:
            tries: Sequence[tuple[str, str]] = [("load()", os.fspath(path))]
        elif _lib is not None:
            assert _lib_path is not None
            return _lib_path
        else:
            tries = _candidates()
        if _lib is not None:
            wanted = tries[0][1]
            if os.path.realpath(wanted) != os.path.realpath(_lib_path or ""):
                raise QuillsecError(
                    "load", None, f"the library is already loaded from {_lib_path}; cannot load {wanted}"
                )
            assert _lib_path is not None
            return _lib_path
        reasons: list[str] = []
        for origin, candidate in tries:
            # A bare file name is the system loader's to find.
            if os.path.dirname(candidate) and not os.path.exists(candidate):
                reasons.append(f"{origin}: {candidate}: no such file")
                continue
            try:
                library = _open(candidate)
            except OSError as e:
                reasons.append(f"{origin}: {candidate}: {e}")
                continue
            _start(library, candidate)
            _lib, _lib_path = library, candidate
            return candidate
        raise LibraryNotFoundError(reasons)


def lib() -> ctypes.CDLL:
    """The loaded library with its C signatures set, loading it if needed."""
    library = _lib
    if library is None:
        load()
        library = _lib
        assert library is not None
    return library


def loaded_path() -> Optional[str]:
    return _lib_path


def has(name: str) -> bool:
    return hasattr(lib(), name)


# ---- Marshalling -------------------------------------------------------------

Bytes = Union[bytes, bytearray, memoryview]
Key = Union[str, bytes]
PathArg = Union[str, "os.PathLike[str]"]

#: The largest length a C int carries.
INT_MAX = 2**31 - 1


def check_length(length: int, what: str) -> int:
    if length > INT_MAX:
        raise OverflowError(f"{what} has {length} bytes; the library takes at most {INT_MAX}")
    return length


def as_bytes(value: Bytes, what: str = "data") -> bytes:
    """`value` as bytes, its length checked before anything is copied."""
    if isinstance(value, bytes):
        check_length(len(value), what)
        return value
    if isinstance(value, (bytearray, memoryview)):
        check_length(memoryview(value).nbytes, what)
        return bytes(value)
    raise TypeError(f"{what} must be bytes-like, not {type(value).__name__}")


def int32(value: int, what: str) -> int:
    if not -(2**31) <= value < 2**31:
        raise OverflowError(f"{what} {value} does not fit a 32-bit int")
    return value


def uint32(value: int, what: str) -> int:
    if not 0 <= value < 2**32:
        raise OverflowError(f"{what} must be 0 to {2**32 - 1}, not {value}")
    return value


def port_number(value: int) -> int:
    if not 0 <= value <= 65535:
        raise OverflowError(f"port must be 0-65535, not {value}")
    return value


def c_string(value: "str | bytes | None", what: str, encoding: str = "utf-8") -> Optional[bytes]:
    """A NUL-terminated argument: a NUL inside would end it early, so it is
    refused rather than cut."""
    if value is None:
        return None
    raw = value.encode(encoding) if isinstance(value, str) else value
    if not isinstance(raw, bytes):
        raise TypeError(f"{what} must be str or bytes, not {type(value).__name__}")
    if b"\0" in raw:
        raise ValueError(f"{what} must not contain a NUL byte (the library reads it as a C string)")
    return raw


def c_path(value: "os.PathLike[str] | str | bytes | None", what: str = "path") -> Optional[bytes]:
    if value is None:
        return None
    return c_string(value if isinstance(value, bytes) else os.fsencode(value), what)


def host_name(host: str, what: str = "host") -> bytes:
    """A host or peer name: ASCII as it is, other names in IDNA."""
    if not isinstance(host, str):
        raise TypeError(f"{what} must be str, not {type(host).__name__}")
    if "\0" in host:
        raise ValueError(f"{what} must not contain a NUL byte (the library reads it as a C string)")
    raw = c_string(host, what, "ascii" if host.isascii() else "idna")
    assert raw is not None
    return raw


def text_key(key: Optional[Key]) -> Optional[bytes]:
    """A key the library reads as a NUL-terminated string."""
    if key is None:
        return None
    return c_string(key if isinstance(key, str) else as_bytes(key, "key"), "the key")


def raw_key(key: Key, size: int, cipher: str) -> bytes:
    """A key of which the library reads exactly `size` bytes."""
    raw = key.encode("utf-8") if isinstance(key, str) else as_bytes(key, "key")
    if len(raw) < size:
        raise ValueError(f"{cipher} needs a key of at least {size} bytes, got {len(raw)}")
    return raw[:size]


def request_msg(body: bytes, cmd: int, tranlen: int) -> tuple[ssl_msg, bytes]:
    """The ssl_msg of a request body; keep the returned bytes alive while the
    record is in use (msg.buf points into them)."""
    msg = ssl_msg()
    msg.cmd = uint32(cmd, "cmd")
    msg.buf = ctypes.cast(c_char_p(body), c_void_p).value if body else None
    msg.len = check_length(len(body), "the body")
    msg.tranlen = int32(tranlen, "tranlen")
    return msg, body


def take_buffer(out: c_void_p, length: int) -> bytes:
    """Copies a library buffer and releases it."""
    if not out.value:
        return b""
    try:
        return ctypes.string_at(out.value, length) if length > 0 else b""
    finally:
        lib().ssl_free_buffer(out)


def out_call(kind: type[QuillsecError], name: str, *args: object) -> bytes:
    """Calls a function that hands out a buffer through its last two arguments."""
    fn = getattr(lib(), name)
    out = c_void_p()
    out_len = c_int(0)
    with Capture() as cap:
        rc = fn(*args, ctypes.byref(out), ctypes.byref(out_len))
    if rc != 0:
        err = failure(kind, name, rc, cap, f"{name} failed")
        if out.value:  # never expected, but nothing is left behind
            lib().ssl_free_buffer(out)
        raise err
    return take_buffer(out, out_len.value)
