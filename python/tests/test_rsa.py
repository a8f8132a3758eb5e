"""RsaKey in its four directions, checked with the cryptography package."""

from __future__ import annotations

from pathlib import Path

import pytest
from cryptography.hazmat.primitives.asymmetric import padding, rsa

import quillsec

DATA = bytes(range(256)) * 3  # longer than one block (245 bytes)


def _blocks(data: bytes, size: int) -> list[bytes]:
    return [data[i : i + size] for i in range(0, len(data), size)]


def test_public_encrypt_private_decrypt(rsa_files: dict[str, Path], rsa_private: rsa.RSAPrivateKey) -> None:
    with quillsec.RsaKey(rsa_files["public"], public=True) as pub:
        assert pub.public and pub.type == 1
        sealed = pub.encrypt(DATA)
    assert len(sealed) == 256 * 4
    assert b"".join(rsa_private.decrypt(b, padding.PKCS1v15()) for b in _blocks(sealed, 256)) == DATA
    for name, passphrase in [("private", None), ("encrypted", "secret pass")]:
        with quillsec.RsaKey(rsa_files[name], passphrase=passphrase) as key:
            assert key.type == 2
            assert key.decrypt(sealed) == DATA


def test_private_encrypt_public_decrypt(rsa_files: dict[str, Path], rsa_private: rsa.RSAPrivateKey) -> None:
    with quillsec.RsaKey(rsa_files["private"]) as key:
        signed = key.encrypt(DATA)
    public = rsa_private.public_key()
    recovered = b"".join(
        public.recover_data_from_signature(b, padding.PKCS1v15(), None) for b in _blocks(signed, 256)
    )
    assert recovered == DATA
    with quillsec.RsaKey(rsa_files["public"], public=True) as pub:
        assert pub.decrypt(signed) == DATA
        with pytest.raises(quillsec.RsaError) as info:
            pub.decrypt(b"\x01" * 256)  # not a block this key made
        assert info.value.result == -1


@pytest.mark.parametrize(
    "name, kwargs",
    [("missing", {}), ("encrypted", {}), ("encrypted", {"passphrase": "wrong"}), ("private", {"public": True})],
)
def test_keys_that_cannot_be_read(rsa_files: dict[str, Path], tmp_path: Path, name: str, kwargs: dict) -> None:  # type: ignore[type-arg]
    path = rsa_files.get(name, tmp_path / "missing.pem")
    with pytest.raises(quillsec.RsaError, match="no RSA key"):
        quillsec.RsaKey(path, **kwargs)

