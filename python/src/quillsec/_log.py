"""The library's log lines as records of the logging module."""

from __future__ import annotations

import logging
import re
from typing import Callable, NamedTuple, Optional, Union

from . import _native

_LINE = re.compile(r"\[(-?\d+)\] SSL (ERROR|INFO) ?\t<(.*?)>\t<(-?\d+)>,(.*)", re.DOTALL)


class LogLine(NamedTuple):
    """One log line of the library, taken apart."""

    level: int  # logging.ERROR or logging.INFO
    pid: int
    function: str
    line: int
    message: str
    raw: str


def parse_line(raw: str) -> LogLine:
    """Splits "[pid] SSL ERROR\\t<function>\\t<line>,message" into its fields;
    a line of another shape keeps its text as the message."""
    text = raw.rstrip("\n")
    m = _LINE.match(text)
    if m is None:
        level = logging.ERROR if "SSL ERROR" in text else logging.INFO
        return LogLine(level, 0, "", 0, text, text)
    level = logging.ERROR if m.group(2) == "ERROR" else logging.INFO
    return LogLine(level, int(m.group(1)), m.group(3), int(m.group(4)), m.group(5), text)


Handler = Union[logging.Logger, Callable[[LogLine], None]]
_DEFAULT = object()


def set_log_handler(handler: "Optional[Handler] | object" = _DEFAULT) -> None:
    """Forwards every library log line to `handler`, except those of the
    request engine's own threads (``asend``), which never run Python code.

    `handler` is a :class:`logging.Logger` (the default is the logger
    ``"quillsec"``), which receives each line at INFO or ERROR level, or a
    callable taking a :class:`LogLine`. ``None`` stops forwarding. ERROR
    lines are collected into the exceptions of failing calls either way.
    """
    if handler is _DEFAULT:
        handler = logging.getLogger("quillsec")
    _native.lib()  # the library's callback is set when it is loaded
    if handler is None:
        _native.set_sink(None)
    elif isinstance(handler, logging.Logger):
        logger = handler

        def to_logger(is_error: bool, raw: str) -> None:
            level = logging.ERROR if is_error else logging.INFO
            if not logger.isEnabledFor(level):
                return
            rec = parse_line(raw)
            logger.log(
                level,
                "%s: %s",
                rec.function,
                rec.message,
                extra={"quillsec_pid": rec.pid, "quillsec_function": rec.function, "quillsec_line": rec.line},
            )

        _native.set_sink(to_logger)
    elif callable(handler):
        fn = handler

        def to_callable(is_error: bool, raw: str) -> None:
            fn(parse_line(raw))

        _native.set_sink(to_callable)
    else:
        raise TypeError("set_log_handler takes a logging.Logger, a callable or None")
