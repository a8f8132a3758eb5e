"""Finding and loading the shared library, its C signatures, the log bridge.

Everything that touches ctypes directly lives here; the rest of the package
calls the functions of :func:`lib` with Python objects and the helpers below.
"""

from __future__ import annotations

import atexit
import ctypes
import os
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
from typing import Any, Callable, Optional, Sequence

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
    _fields_ = [
        ("tls_version", c_int),
        ("resumed", c_int),
        ("verify_result", ctypes.c_long),
        ("cipher", ctypes.c_char * 64),
        ("peer_subject", ctypes.c_char * 256),
    ]


LOG_CALLBACK = CFUNCTYPE(None, c_char_p, c_void_p)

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


def failure(
    kind: type[QuillsecError], function: str, result: Optional[int], capture: Capture, text: str = ""
) -> QuillsecError:
    """The exception for a failed call, with the thread's detail error."""
    found = detail()
    words = getattr(lib(), "ssl_detail_error_text", None)
    detail_text = ""
    if words is not None and found.code != 0:
        detail_text = bytes(words(found.code)).decode("utf-8", "replace")
    return kind(function, result, text, found, list(capture.lines), detail_text)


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
    found: list[tuple[str, str]] = []
    env = os.environ.get("QUILLSEC_LIBRARY")
    if env:
        found.append(("QUILLSEC_LIBRARY", env))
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

    With ``path`` only that file is tried. Without it: the environment
    variable ``QUILLSEC_LIBRARY``, the build tree when the package runs from a
    source checkout, then the system loader (``libquillsec.so.1``). Raises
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
            if origin != "system loader" and not os.path.exists(candidate):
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


def take_buffer(out: c_void_p, length: int) -> bytes:
    """Copies a library buffer and releases it."""
    if not out.value:
        return b""
    try:
        return ctypes.string_at(out.value, length) if length > 0 else b""
    finally:
        lib().ssl_free_buffer(out)


def c_path(value: "os.PathLike[str] | str | bytes | None") -> Optional[bytes]:
    if value is None:
        return None
    if isinstance(value, bytes):
        return value
    return os.fsencode(value)
