#!/bin/sh
# Builds the wheel and installs the package the two documented ways into
# fresh virtual environments in SCRATCH, then imports it and runs a test that
# uses the pytest fixture. Needs QUILLSEC_LIBRARY (the installed package is
# not in a checkout). Exits 77 (skipped) when python3, venv or build is missing.
set -eu
py=$1
scratch=$2
here=$(cd "$(dirname "$0")/.." && pwd)
for mod in ensurepip build pytest setuptools wheel; do
  if ! "$py" -c "import $mod" 2>/dev/null; then
    echo "skipped: $py has no $mod (Debian packages python3-venv, python3-build, python3-pytest, python3-setuptools, python3-wheel)"
    exit 77
  fi
done
rm -rf "$scratch"
mkdir -p "$scratch"
# Build from a copy so that the source tree stays clean.
cp -R "$here" "$scratch/src"
rm -rf "$scratch/src/build" "$scratch/src/dist" "$scratch"/src/src/*.egg-info
cd "$scratch"

echo "== wheel"
"$py" -m build --no-isolation --wheel --outdir "$scratch/dist" ./src
wheel=$(ls "$scratch"/dist/quillsec-*.whl)
"$py" -m venv --system-site-packages wheel-venv
wheel-venv/bin/pip install --no-index --no-deps -q "$wheel"

echo "== pip install --no-build-isolation --no-index ./python"
# The two commands at the top of a checkout: the header, the package and
# the build tree's library are what the package looks for there.
mkdir -p checkout/include checkout/build/release/src
cp "$here/../include/quillsec.h" checkout/include/
cp -R "$here" checkout/python
rm -rf checkout/python/build checkout/python/src/*.egg-info
ln -s "$QUILLSEC_LIBRARY" checkout/build/release/src/libquillsec.so.1
(cd checkout &&
  "$py" -m venv --system-site-packages .venv &&
  .venv/bin/pip install --no-build-isolation --no-index -q ./python)
found=$(cd / && env -u QUILLSEC_LIBRARY "$scratch/checkout/.venv/bin/python" -c 'import quillsec; print(quillsec.load())')
if [ "$found" != "$scratch/checkout/build/release/src/libquillsec.so.1" ]; then
  echo "the package in the checkout's .venv loaded $found, not the build tree's library"
  exit 1
fi

cat >test_installed.py <<'PYEOF'
import quillsec


def test_fixture_and_library(quillsec_device):
    assert quillsec.__file__.startswith(__import__("sys").prefix)
    quillsec_device.handler = lambda m: m.body[::-1]
    assert quillsec.send(quillsec_device.host, quillsec_device.port, b"abc").body == b"cba"
PYEOF
for venv in wheel-venv checkout/.venv; do
  echo "== $venv"
  (cd / && "$scratch/$venv/bin/python" -c 'import quillsec, quillsec.testing; print(quillsec.__file__, quillsec.load())')
  "$scratch/$venv/bin/python" -m pytest -p no:cacheprovider -q test_installed.py
done
