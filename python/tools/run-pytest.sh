#!/bin/sh
# Runs the package's pytest suite with the given interpreter (default
# /usr/bin/python3). Exits 77, which CTest counts as skipped, only when that
# interpreter or its pytest is missing; "no tests collected" is a failure.
py=${1:-/usr/bin/python3}
here=$(cd "$(dirname "$0")/.." && pwd)
if [ ! -x "$py" ]; then
  echo "skipped: $py not found"
  exit 77
fi
if ! "$py" -c 'import pytest' 2>/dev/null; then
  echo "skipped: $py has no pytest (Debian package python3-pytest)"
  exit 77
fi
PYTHONPATH="$here/src${PYTHONPATH:+:$PYTHONPATH}" PYTHONDONTWRITEBYTECODE=1 \
  "$py" -m pytest -p no:cacheprovider -q -ra "$here/tests"
rc=$?
if [ "$rc" -eq 5 ]; then
  echo "pytest collected no tests"
  exit 1
fi
exit "$rc"
