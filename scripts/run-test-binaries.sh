#!/usr/bin/env bash
# Runs every GoogleTest program of a build tree directly: all its cases in
# one process, shuffled, twice over. CTest runs each case in a process of its
# own, which hides state that one case leaves behind for the next; this run
# does not.
#
#   scripts/run-test-binaries.sh [BUILD_DIR]     (default build/release)
# Environment: TEST_SECONDS, the time limit per program (default 300).
set -euo pipefail

build="${1:-build/release}"
limit="${TEST_SECONDS:-300}"
[ -f "$build/CTestTestfile.cmake" ] || { echo "no test tree in $build (build it first)" >&2; exit 2; }
root="$(cd "$build" && pwd)"

# The programs are those CTest runs with a --gtest_filter (gtest_discover_tests).
mapfile -t programs < <(cd "$build" && ctest -N -V 2>/dev/null |
  sed -nE 's/^[0-9]+: Test command: ([^ ]+) "--gtest_filter=.*/\1/p' | sort -u)
[ ${#programs[@]} -gt 0 ] || { echo "no GoogleTest programs found in $build" >&2; exit 2; }

failed=()
for p in "${programs[@]}"; do
  name="${p#"$root"/}"
  log="$(mktemp)"
  start=$(date +%s)
  # gtest_discover_tests runs the cases in the program's own folder.
  if (cd "$(dirname "$p")" && timeout --kill-after=10 "$limit" "$p" --gtest_shuffle \
        --gtest_repeat=2 --gtest_brief=1) >"$log" 2>&1; then
    printf '%-50s ok (%ss)\n' "$name" "$(($(date +%s) - start))"
  else
    printf '%-50s FAILED\n' "$name"
    tail -n 60 "$log"
    failed+=("$name")
  fi
  rm -f "$log"
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "${#failed[@]} of ${#programs[@]} programs failed run on their own: ${failed[*]}" >&2
  exit 1
fi
echo "all ${#programs[@]} test programs pass on their own, shuffled, twice"
