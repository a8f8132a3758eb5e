"""Loading the library, the device helper and its fixture, the README's examples."""

from __future__ import annotations

import contextlib
import os
import re
import signal
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

import quillsec
from conftest import ROOT, tool_path
from quillsec.testing import DeviceServer, device_server

SRC = Path(quillsec.__file__).resolve().parents[1]


def _python(code: str, env: dict[str, str], cwd: Path | None = None) -> subprocess.CompletedProcess[str]:
    return subprocess.run(
        [sys.executable, "-c", code], env=env, cwd=cwd, capture_output=True, text=True, timeout=60
    )


def _clean_env(**extra: str) -> dict[str, str]:
    env = {k: v for k, v in os.environ.items() if k not in ("QUILLSEC_LIBRARY", "LD_LIBRARY_PATH")}
    env.update(extra)
    return env


def test_a_failed_load_names_every_place_tried(tmp_path: Path) -> None:
    # A copy of the package outside the checkout: no build tree to fall back on.
    shutil.copytree(SRC / "quillsec", tmp_path / "quillsec", ignore=shutil.ignore_patterns("__pycache__"))
    code = "import quillsec\ntry:\n quillsec.md5_hex(b'x')\nexcept quillsec.LibraryNotFoundError as e:\n print(e)"
    r = _python(code, _clean_env(PYTHONPATH=str(tmp_path)))
    if r.returncode == 0 and not r.stdout:
        pytest.skip("the library is installed on this system")
    assert "system loader: libquillsec.so.1" in r.stdout, r.stdout + r.stderr
    assert r.stdout.count("\n") == 1  # one line


def test_a_missing_quillsec_library_is_an_error_naming_it(tmp_path: Path) -> None:
    # Whatever else could be found: the named file is the one wanted.
    missing = tmp_path / "nowhere" / "libquillsec.so.1"
    not_a_library = tmp_path / "empty.so"
    not_a_library.write_bytes(b"")
    for named, why in ((missing, "no such file"), (not_a_library, "")):
        r = _python(
            "import quillsec\ntry:\n quillsec.md5_hex(b'x')\nexcept quillsec.LibraryNotFoundError as e:\n print(e.tried)",
            _clean_env(PYTHONPATH=str(SRC), QUILLSEC_LIBRARY=str(named)),
        )
        assert r.stdout.startswith(f"['QUILLSEC_LIBRARY: {named}: {why}"), r.stdout + r.stderr
        assert "system loader" not in r.stdout and "build tree" not in r.stdout


def test_resolution_order() -> None:
    lib = quillsec.load()
    assert quillsec.loaded_path() == lib
    # An explicit path wins over QUILLSEC_LIBRARY; a wrong explicit path fails
    # naming it, and a second library cannot replace the first.
    code = (
        "import quillsec, sys\n"
        "try:\n quillsec.load('/nonexistent/libquillsec.so.1')\n"
        "except quillsec.LibraryNotFoundError as e:\n print('explicit', e.tried)\n"
        f"print('loaded', quillsec.load({lib!r}))\n"
        "try:\n quillsec.load('/other/libquillsec.so.1')\n"
        "except quillsec.QuillsecError as e:\n print('second', 'already loaded' in str(e))\n"
    )
    r = _python(code, _clean_env(PYTHONPATH=str(SRC), QUILLSEC_LIBRARY="/bad/env/lib.so"))
    assert "explicit ['load(): /nonexistent/libquillsec.so.1: no such file']" in r.stdout, r.stderr
    assert f"loaded {lib}" in r.stdout and "second True" in r.stdout
    # From the checkout, without QUILLSEC_LIBRARY, the build tree's library.
    in_checkout = (SRC.parent / "pyproject.toml").is_file()
    if in_checkout and (ROOT / "build/release/src/libquillsec.so.1").is_file():
        r = _python("import quillsec; print(quillsec.load())", _clean_env(PYTHONPATH=str(SRC)))
        assert r.stdout.strip() == str(ROOT / "build/release/src/libquillsec.so.1"), r.stderr


def test_modules_are_layered_without_a_cycle() -> None:
    # Each module imports only modules below it: the ctypes layer at the
    # bottom, the request functions above the codec, the test helpers on top.
    import ast

    layers = ["_errors", "_native", "_log", "_codec", "_tls", "_engine", "_requests", "_server", "testing", "pytest_plugin", "__init__"]
    package = SRC / "quillsec"
    assert sorted(p.stem for p in package.glob("*.py")) == sorted(layers)
    for level, name in enumerate(layers):
        tree = ast.parse((package / f"{name}.py").read_text())
        imported = set()
        for node in ast.walk(tree):
            if isinstance(node, ast.ImportFrom) and node.level == 1:
                imported |= {node.module} if node.module else {a.name for a in node.names}
        below = set(layers[:level])
        assert imported <= below, f"{name} imports {sorted(imported - below)} from above it"


def test_import_does_not_need_pytest() -> None:
    r = _python(
        "import sys; sys.modules['pytest'] = None\nimport quillsec\nprint(quillsec.testing.device_server.__name__)",
        _clean_env(PYTHONPATH=str(SRC)),
    )
    assert r.stdout.strip() == "device_server", r.stderr


def test_handler_errors_are_raised_when_the_server_stops() -> None:
    def broken(m: quillsec.Message) -> bytes:
        raise KeyError("device bug")

    with pytest.raises(KeyError, match="device bug"):
        with device_server(broken) as dev:
            with pytest.raises(quillsec.ReceiveError):
                quillsec.send(dev.host, dev.port, b"x", timeout_ms=20000)


def test_the_fixture(quillsec_device: DeviceServer) -> None:
    quillsec_device.handler = lambda m: b"ok:" + m.body
    quillsec_device.key = "0123456789abcdef"
    reply = quillsec.send(quillsec_device.host, quillsec_device.port, b"a", key="0123456789abcdef", mode=1)
    assert reply.body == b"ok:a" and quillsec_device.requests[0].encrypted


def test_ipv6_device() -> None:
    try:
        server = DeviceServer(host="::1")
    except OSError:
        pytest.skip("no IPv6 loopback")
    with server:
        assert quillsec.send("::1", server.port, b"six").body == b"six"


def _readme_blocks(kind: str) -> list[str]:
    text = (ROOT / "README.md").read_text()
    section = text.split("\n## Python\n", 1)[1].split("\n## ", 1)[0]
    return [m for m in re.findall(r"```" + kind + r"\n(.*?)```", section, re.DOTALL)]


def test_readme_example_against_quillsec_serve(tmp_path: Path) -> None:
    tool = tool_path()
    if tool is None:
        pytest.skip("the quillsec tool is not built")
    [shell] = _readme_blocks("sh")
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    (bin_dir / "quillsec").symlink_to(tool)
    env = {**os.environ, "PATH": f"{bin_dir}:{os.environ['PATH']}", "PYTHONPATH": str(SRC)}
    # The example's fixed port, swapped for a free one.
    import socket

    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    script = shell.replace("4000", str(port)).replace("python3 ", f"{sys.executable} ")
    proc = subprocess.Popen(
        ["bash", "-e", "-c", script], env=env, cwd=tmp_path, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
        text=True, start_new_session=True,
    )
    try:
        out, err = proc.communicate(timeout=60)
    finally:
        # the example's server, should the script have stopped early
        with contextlib.suppress(ProcessLookupError):
            os.killpg(proc.pid, signal.SIGTERM)
        proc.wait(10)
    assert proc.returncode == 0, out + err
    assert "b'status?' 0" in out


def test_readme_server_example() -> None:
    [example] = [b for b in _readme_blocks("python") if "quillsec.Server(" in b]
    r = _python(example, {**os.environ, "PYTHONPATH": str(SRC)})
    assert r.returncode == 0, r.stdout + r.stderr


def test_readme_pytest_example(tmp_path: Path) -> None:
    [test] = [b for b in _readme_blocks("python") if "def test_" in b]
    (tmp_path / "test_device.py").write_text(test)
    r = subprocess.run(
        [sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", "-p", "quillsec.pytest_plugin", "test_device.py"],
        env={**os.environ, "PYTHONPATH": str(SRC)},
        cwd=tmp_path,
        capture_output=True,
        text=True,
        timeout=120,
    )
    if "Plugin already registered" in r.stdout + r.stderr:  # installed with its entry point
        r = subprocess.run(
            [sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", "test_device.py"],
            env={**os.environ, "PYTHONPATH": str(SRC)}, cwd=tmp_path, capture_output=True, text=True, timeout=120,
        )
    assert r.returncode == 0, r.stdout + r.stderr
    assert "passed" in r.stdout


def test_versions_agree() -> None:
    project = re.search(r"project\(quillsec VERSION ([0-9.]+)", (ROOT / "CMakeLists.txt").read_text())
    pyproject = re.search(r'^version = "([0-9.]+)"', (ROOT / "python" / "pyproject.toml").read_text(), re.M)
    assert project and pyproject
    assert quillsec.library_version() == quillsec.LIBRARY_VERSION == project.group(1) == pyproject.group(1)


def test_another_library_version_is_reported() -> None:
    code = (
        "import warnings\n"
        "import quillsec._native as native\n"
        "native.LIBRARY_VERSION = '0.1.0'\n"
        "import quillsec\n"
        "with warnings.catch_warnings(record=True) as seen:\n"
        " warnings.simplefilter('always')\n"
        " quillsec.load()\n"
        "print([str(w.message) for w in seen])\n"
    )
    r = _python(code, {**os.environ, "PYTHONPATH": str(SRC)})
    assert f"is version {quillsec.library_version()}; this package was written for 0.1.0" in r.stdout, r.stderr


def test_every_function_of_the_header_has_its_signature() -> None:
    from quillsec import _native

    header = (ROOT / "include" / "quillsec.h").read_text()
    declared = set(re.findall(r"^QUILLSEC_API\s+[^;(]*?\b(\w+)\s*\(", header, re.M))
    bound = set(_native._SIGNATURES) | set(_native._OPTIONAL_SIGNATURES)
    assert declared and declared <= bound, sorted(declared - bound)
    library = quillsec.lib()
    assert [name for name in declared if not hasattr(library, name)] == []
