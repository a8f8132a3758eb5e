"""Shared fixtures: PEM files made at test time, the quillsec tool as a peer,
and an independent frame encoder."""

from __future__ import annotations

import datetime
import hashlib
import ipaddress
import os
import shutil
import subprocess
import time
from pathlib import Path
from typing import Iterator, NamedTuple, Optional

import pytest
from cryptography import x509
from cryptography.hazmat.primitives import hashes, padding, serialization
from cryptography.hazmat.primitives.asymmetric import ec, rsa
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.x509.oid import NameOID

ROOT = Path(__file__).resolve().parents[2]
AES_IV = bytes.fromhex("01020304050607080000000000000000")
DES_IV = bytes.fromhex("1122334455667788")
KEY = "0123456789abcdef"


# An installed package does not know this checkout: point it at the build
# tree's library unless told otherwise.
_BUILT = ROOT / "build" / "release" / "src" / "libquillsec.so.1"
if "QUILLSEC_LIBRARY" not in os.environ and _BUILT.is_file():
    os.environ["QUILLSEC_LIBRARY"] = str(_BUILT)


def pytest_configure(config: pytest.Config) -> None:
    # Installed, the package registers its fixture through an entry point;
    # from the source tree it is loaded here.
    if not config.pluginmanager.hasplugin("quillsec"):
        config.pluginmanager.import_plugin("quillsec.pytest_plugin")


# ---- An encoder of our own, from hashlib and the cryptography package ------


def aes_cbc(key: bytes, data: bytes) -> bytes:
    padder = padding.PKCS7(128).padder()
    padded = padder.update(data) + padder.finalize()
    enc = Cipher(algorithms.AES(key), modes.CBC(AES_IV)).encryptor()
    return enc.update(padded) + enc.finalize()


def frame(body: bytes, *, seq: int, cmd: int = 0, tranlen: int = 0, key: Optional[str] = None, mode: int = 0) -> bytes:
    """The frame the library should build, made without the library."""
    if mode == 1:
        assert key
        sent = aes_cbc(key.encode().ljust(16, b"\0")[:16], body)
    else:
        sent = body
    flag = 0xFFFFFFFF if mode == 1 else 0
    word = (len(sent) - tranlen) % 2**32 if tranlen else 0
    header = b"".join(
        v.to_bytes(4, "big") for v in (0x9EBAACE9, 0x01000000, seq, 0, cmd, flag, len(sent), word)
    )
    return header + sent + hashlib.md5(sent).hexdigest().encode()


# ---- Certificates and keys --------------------------------------------------


class Pem(NamedTuple):
    cert: Path
    key: Path


def _write_cert(folder: Path, name: str, key: ec.EllipticCurvePrivateKey | rsa.RSAPrivateKey) -> Pem:
    subject = x509.Name(
        [x509.NameAttribute(NameOID.ORGANIZATION_NAME, "Tests"), x509.NameAttribute(NameOID.COMMON_NAME, name)]
    )
    now = datetime.datetime.now(datetime.timezone.utc)
    cert = (
        x509.CertificateBuilder()
        .subject_name(subject)
        .issuer_name(subject)
        .public_key(key.public_key())
        .serial_number(x509.random_serial_number())
        .not_valid_before(now - datetime.timedelta(minutes=5))
        .not_valid_after(now + datetime.timedelta(days=1))
        .add_extension(
            x509.SubjectAlternativeName([x509.IPAddress(ipaddress.ip_address("127.0.0.1"))]), critical=False
        )
        .sign(key, hashes.SHA256())
    )
    pem = Pem(folder / f"{name}.crt", folder / f"{name}.key")
    pem.cert.write_bytes(cert.public_bytes(serialization.Encoding.PEM))
    pem.key.write_bytes(
        key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8, serialization.NoEncryption())
    )
    return pem


@pytest.fixture(scope="session")
def server_pem(tmp_path_factory: pytest.TempPathFactory) -> Pem:
    """A self-signed server certificate (subject O=Tests, CN=server)."""
    return _write_cert(tmp_path_factory.mktemp("pki"), "server", ec.generate_private_key(ec.SECP256R1()))


@pytest.fixture(scope="session")
def rsa_private() -> rsa.RSAPrivateKey:
    return rsa.generate_private_key(public_exponent=65537, key_size=2048)


@pytest.fixture(scope="session")
def rsa_files(tmp_path_factory: pytest.TempPathFactory, rsa_private: rsa.RSAPrivateKey) -> dict[str, Path]:
    folder = tmp_path_factory.mktemp("rsa")
    files = {
        "private": folder / "private.pem",
        "encrypted": folder / "encrypted.pem",
        "public": folder / "public.pem",
    }
    files["private"].write_bytes(
        rsa_private.private_bytes(
            serialization.Encoding.PEM, serialization.PrivateFormat.TraditionalOpenSSL, serialization.NoEncryption()
        )
    )
    files["encrypted"].write_bytes(
        rsa_private.private_bytes(
            serialization.Encoding.PEM,
            serialization.PrivateFormat.PKCS8,
            serialization.BestAvailableEncryption(b"secret pass"),
        )
    )
    files["public"].write_bytes(
        rsa_private.public_key().public_bytes(
            serialization.Encoding.PEM, serialization.PublicFormat.SubjectPublicKeyInfo
        )
    )
    return files


# ---- The quillsec tool --------------------------------------------------------


def tool_path() -> Optional[str]:
    env = os.environ.get("QUILLSEC_TOOL")
    if env:
        return env
    built = ROOT / "build" / "release" / "tools" / "quillsec"
    if built.is_file():
        return str(built)
    return shutil.which("quillsec")


@pytest.fixture
def tool() -> str:
    path = tool_path()
    if path is None:
        pytest.skip("the quillsec tool is not built (build/release/tools/quillsec)")
    return path


class Serve(NamedTuple):
    host: str
    port: int


@pytest.fixture
def serve(tool: str, tmp_path: Path, server_pem: Pem) -> Iterator["ServeFactory"]:
    """Starts `quillsec serve` with extra arguments; stops them at the end."""
    procs: list[subprocess.Popen[bytes]] = []

    def start(*args: str, tls: bool = False) -> Serve:
        port_file = tmp_path / f"port{len(procs)}"
        cmd = [tool, "serve", "-q", "--port-file", str(port_file), *args]
        if tls:
            cmd += ["--tls", "--cert", str(server_pem.cert), "--privkey", str(server_pem.key)]
        proc = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        procs.append(proc)
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            text = port_file.read_text() if port_file.exists() else ""
            if text.strip():
                return Serve("127.0.0.1", int(text))
            if proc.poll() is not None:
                break
            time.sleep(0.01)
        raise AssertionError(f"quillsec serve did not start: {proc.stderr.read() if proc.stderr else ''!r}")

    yield start
    for proc in procs:
        proc.terminate()
        try:
            proc.wait(10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait(10)
        if proc.stderr:
            proc.stderr.close()


class ServeFactory:  # for the annotation above only
    def __call__(self, *args: str, tls: bool = False) -> Serve: ...
