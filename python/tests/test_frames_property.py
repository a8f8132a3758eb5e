"""Frames of any body, command, tranlen and key agree with the independent encoder."""

from __future__ import annotations

import pytest

import quillsec
from conftest import frame


hypothesis = pytest.importorskip("hypothesis")
st = hypothesis.strategies


@hypothesis.settings(max_examples=200, deadline=None, database=None)
@hypothesis.given(
    body=st.binary(min_size=1, max_size=600),
    cmd=st.integers(0, 2**32 - 1),
    tranlen=st.integers(-(2**31), 2**31 - 1),
    key=st.text(st.characters(min_codepoint=33, max_codepoint=126), min_size=1, max_size=24),
    mode=st.sampled_from([0, 1]),
)
def test_any_frame_matches_the_independent_encoder(body: bytes, cmd: int, tranlen: int, key: str, mode: int) -> None:
    built = quillsec.pack(body, cmd=cmd, tranlen=tranlen, key=key, mode=mode)
    assert built == frame(body, seq=int.from_bytes(built[8:12], "big"), cmd=cmd, tranlen=tranlen, key=key, mode=mode)
    assert quillsec.unpack(built, key=key).body == body
