#!/usr/bin/env bash
# Every C and C++ file of the tree is formatted with the root .clang-format.
# Lists the files that are not (and the first differences), exit 1.
#   scripts/check-format.sh         check
#   scripts/check-format.sh --fix   format them in place
set -euo pipefail
cd "$(dirname "$0")/.."
command -v clang-format >/dev/null || { echo "clang-format is not installed (scripts/install-deps.sh check)" >&2; exit 2; }

mapfile -d '' files < <(find . \( -path ./build -o -path ./.git -o -path ./.cache \) -prune -o \
  -type f \( -name '*.c' -o -name '*.cc' -o -name '*.cpp' -o -name '*.h' \) -print0 | sort -z)
if [ "${1:-}" = "--fix" ]; then
  clang-format -i "${files[@]}"
  exit 0
fi
bad=()
for f in "${files[@]}"; do
  if ! clang-format --dry-run --Werror "$f" >/dev/null 2>&1; then
    bad+=("$f")
    clang-format "$f" | diff -u "$f" - | head -20 || true
  fi
done
if [ ${#bad[@]} -gt 0 ]; then
  echo "not formatted with .clang-format (scripts/check-format.sh --fix): ${bad[*]}" >&2
  exit 1
fi
echo "all ${#files[@]} C and C++ files match .clang-format"
