"""pytest fixture for device tests, registered through the ``pytest11``
entry point when the package is installed:

    def test_status(quillsec_device):
        quillsec_device.handler = lambda m: b"ok"
        assert quillsec.send(quillsec_device.host, quillsec_device.port, b"status?").body == b"ok"
"""

from __future__ import annotations

from typing import Iterator

import pytest

from .testing import DeviceServer


@pytest.fixture
def quillsec_device() -> Iterator[DeviceServer]:
    """A plain device peer on a loopback port that echoes each request; set
    its ``handler`` (and ``key`` for AES) to make it answer otherwise."""
    with DeviceServer() as server:
        yield server
