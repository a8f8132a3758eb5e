"""Base64, ciphers, digest and random keys against independent implementations."""

from __future__ import annotations

import base64
import hashlib

import pytest
from cryptography.hazmat.primitives import padding
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

import quillsec
from conftest import AES_IV, DES_IV, aes_cbc

DATA = [b"x", b"hello world", bytes(range(256)) * 3, b"\0" * 16]


@pytest.mark.parametrize("data", DATA, ids=len)
def test_base64_matches_the_standard_library(data: bytes) -> None:
    one_line = base64.b64encode(data)
    assert quillsec.base64_encode(data, lines=False) == one_line
    wrapped = b"".join(one_line[i : i + 64] + b"\n" for i in range(0, len(one_line), 64))
    assert quillsec.base64_encode(data) == wrapped
    assert quillsec.base64_encode_ex(data, 1) == wrapped
    assert quillsec.base64_decode(wrapped) == data
    assert quillsec.base64_decode(one_line.decode(), lenient=True) == data


def test_lenient_decode_drops_what_is_not_base64() -> None:
    assert quillsec.base64_decode(b"aGVs*bG8=\r\n", lenient=True) == b"hello"


def _std_cbc(algorithm: algorithms.AES | algorithms.TripleDES, iv: bytes, data: bytes) -> bytes:
    padder = padding.PKCS7(algorithm.block_size).padder()
    enc = Cipher(algorithm, modes.CBC(iv)).encryptor()
    return enc.update(padder.update(data) + padder.finalize()) + enc.finalize()


@pytest.mark.parametrize("data", DATA, ids=len)
def test_ciphers_match_the_cryptography_package(data: bytes) -> None:
    key16 = b"0123456789abcdef"
    assert quillsec.aes_encrypt(key16, data) == aes_cbc(key16, data)
    assert quillsec.aes_decrypt(key16, aes_cbc(key16, data)) == data

    key32 = bytes(range(32))
    padder = padding.PKCS7(128).padder()
    ecb = Cipher(algorithms.AES(key32), modes.ECB()).encryptor()
    expected = ecb.update(padder.update(data) + padder.finalize()) + ecb.finalize()
    assert quillsec.aes_ecb256_encrypt(key32, data) == expected
    assert quillsec.aes_ecb256_decrypt(key32, expected) == data

    # Single DES is triple DES with one key three times; a short key is zero-padded.
    des = _std_cbc(algorithms.TripleDES(b"abc".ljust(8, b"\0")), DES_IV, data)
    assert quillsec.des_encrypt("abc", data) == des
    assert quillsec.des_decrypt(b"abc", des) == data


def test_md5_and_random_key() -> None:
    assert quillsec.md5_hex(b"abc") == hashlib.md5(b"abc").hexdigest()
    keys = {quillsec.random_key(32) for _ in range(4)}
    assert len(keys) == 4 and all(len(k) == 32 for k in keys)
    assert len(quillsec.random_key(255)) == 255


# Every failure of the family: the exception, its result and the line logged.
@pytest.mark.parametrize(
    "call, error, result, line",
    [
        (lambda: quillsec.base64_encode(b""), quillsec.Base64Error, -1, "ssl_base64_encode parameter error"),
        (lambda: quillsec.base64_decode(b""), quillsec.Base64Error, -1, "ssl_base64_decode parameter error"),
        (lambda: quillsec.base64_encode_ex(b"x", 2), quillsec.Base64Error, -1, None),
        (lambda: quillsec.base64_decode(b"abc", lenient=True), quillsec.Base64Error, -1, None),
        (lambda: quillsec.aes_encrypt(b"k" * 16, b""), quillsec.CipherError, -1, "parameter error"),
        (lambda: quillsec.aes_decrypt(b"k" * 16, b"not a multiple"), quillsec.CipherError, -1, None),
        (lambda: quillsec.des_decrypt("key", b"1234567"), quillsec.CipherError, -1, None),
        (lambda: quillsec.md5_hex(b""), quillsec.DigestError, -1, "parameter error"),
        (lambda: quillsec.random_key(0), quillsec.DigestError, -1, None),
        (lambda: quillsec.random_key(256), quillsec.DigestError, -1, None),
    ],
)
def test_failures_raise_with_result_and_lines(call, error, result, line) -> None:  # type: ignore[no-untyped-def]
    with pytest.raises(error) as info:
        call()
    assert info.value.result == result
    if line is not None:
        assert any(line in entry for entry in info.value.lines), info.value.lines
    assert all("SSL ERROR" in entry for entry in info.value.lines)


def test_keys_the_library_would_read_past_are_refused_before_the_call() -> None:
    with pytest.raises(ValueError, match="at least 16"):
        quillsec.aes_encrypt(b"short", b"data")
    with pytest.raises(ValueError, match="at least 32"):
        quillsec.aes_ecb256_encrypt(b"k" * 31, b"data")
    with pytest.raises(ValueError, match="NUL"):
        quillsec.des_encrypt(b"a\0b", b"data")
    with pytest.raises(TypeError):
        quillsec.md5_hex("text")  # type: ignore[arg-type]


def test_lines_of_a_failure_are_its_own() -> None:
    # A failure logged earlier is not reported again by a later one.
    with pytest.raises(quillsec.Base64Error):
        quillsec.base64_decode(b"")
    with pytest.raises(quillsec.DigestError) as info:
        quillsec.md5_hex(b"")
    assert len(info.value.lines) == 1 and "ssl_md5_digest" in info.value.lines[0]
