#!/usr/bin/env bash
# Debian packages from debian/, as Debian builds them, and a test of them.
#
#   scripts/deb.sh build   copy the tree to build/deb/, run
#                          `dpkg-buildpackage -us -uc -b` there and lintian
#                          over the result (fails on any lintian error)
#   scripts/deb.sh test    install the three packages on this machine, build
#                          the CMake and pkg-config consumers of
#                          tests/install/consumer against them, run the tool,
#                          and remove the packages again (needs root; skips
#                          with the reason otherwise)
# Environment: JOBS (parallel build jobs), DEB_BUILD_OPTIONS (e.g. nocheck).
set -euo pipefail
cd "$(dirname "$0")/.."
top="$(pwd)"
out="$top/build/deb"
jobs="${JOBS:-$(nproc 2>/dev/null || echo 2)}"
version="$(sed -n '1s/^quillsec (\([^)]*\)).*/\1/p' debian/changelog)"
arch="$(dpkg --print-architecture)"
packages=(libquillsec1 libquillsec-dev quillsec-tools)

build() {
  scripts/debian-settings.sh
  rm -rf "$out"
  mkdir -p "$out/quillsec-$version"
  tar -C "$top" --exclude=./build --exclude=./.git --exclude=./.cache -cf - . |
    tar -C "$out/quillsec-$version" -xf -
  (
    cd "$out/quillsec-$version"
    export DEB_BUILD_OPTIONS="${DEB_BUILD_OPTIONS:+$DEB_BUILD_OPTIONS }parallel=$jobs"
    dpkg-buildpackage -us -uc -b
  ) >"$out/build.log" 2>&1 || { tail -60 "$out/build.log" >&2; echo "dpkg-buildpackage failed; log: $out/build.log" >&2; exit 1; }
  rm -rf "$out/quillsec-$version"
  for p in "${packages[@]}"; do
    [ -f "$out/${p}_${version}_${arch}.deb" ] || { echo "missing ${p}_${version}_${arch}.deb" >&2; exit 1; }
  done
  ls -1 "$out"/*.deb
  # Errors fail the build; warnings and the rest are listed.
  local rc=0
  lintian --fail-on error --display-info "$out/quillsec_${version}_${arch}.changes" \
    >"$out/lintian.txt" 2>&1 || rc=$?
  if [ -s "$out/lintian.txt" ]; then
    echo "lintian:"
    sed 's/^/  /' "$out/lintian.txt"
  else
    echo "lintian: nothing to report"
  fi
  [ "$rc" = 0 ] || { echo "lintian reports errors" >&2; exit 1; }
}

check_packages() {
  local deb="$out/$1_${version}_${arch}.deb" list
  list="$(dpkg-deb --contents "$deb")"
  shift
  for want in "$@"; do
    grep -qE -- "$want" <<<"$list" || { echo "$(basename "$deb") lacks $want:" >&2; echo "$list" >&2; exit 1; }
  done
}

test_packages() {
  local skip_reason=""
  [ "$(id -u)" = 0 ] || skip_reason="needs root to install packages"
  for p in "${packages[@]}"; do
    if dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
      skip_reason="$p is already installed on this machine; not touching it"
    fi
  done
  if [ -n "$skip_reason" ]; then
    echo "package test skipped: $skip_reason"
    return 0
  fi
  for p in "${packages[@]}"; do
    [ -f "$out/${p}_${version}_${arch}.deb" ] || { echo "no packages in $out (scripts/deb.sh build)" >&2; exit 1; }
  done

  local multiarch
  multiarch="$(dpkg-architecture -qDEB_HOST_MULTIARCH)"
  check_packages libquillsec1 "\./usr/lib/$multiarch/libquillsec\.so\.$version\$" \
    "\./usr/lib/$multiarch/libquillsec\.so\.1 -> libquillsec\.so\.$version" \
    "\./usr/share/doc/libquillsec1/copyright"
  check_packages libquillsec-dev "\./usr/include/quillsec\.h" \
    "\./usr/lib/$multiarch/libquillsec\.so -> libquillsec\.so\.1" \
    "\./usr/lib/$multiarch/pkgconfig/quillsec\.pc" \
    "\./usr/lib/$multiarch/cmake/quillsec/quillsecConfig\.cmake"
  check_packages quillsec-tools "\./usr/bin/quillsec\$" "\./usr/share/man/man1/quillsec\.1\.gz"
  local depends
  depends="$(dpkg-deb --field "$out/quillsec-tools_${version}_${arch}.deb" Depends)"
  grep -qE "libquillsec1 \(>= [0-9]+\.[0-9]+\)" <<<"$depends" ||
    { echo "quillsec-tools depends on: $depends" >&2; exit 1; }
  echo "quillsec-tools depends on: $depends"

  # Global: the EXIT trap reads it after this function has returned.
  work="$(mktemp -d)"
  remove() {
    DEBIAN_FRONTEND=noninteractive apt-get purge -y -q -o DPkg::Lock::Timeout=300 "${packages[@]}" \
      >"$work/remove.log" 2>&1 || { cat "$work/remove.log" >&2; }
    rm -rf "$work"
  }
  trap remove EXIT
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends \
    -o DPkg::Lock::Timeout=300 \
    "$out/libquillsec1_${version}_${arch}.deb" "$out/libquillsec-dev_${version}_${arch}.deb" \
    "$out/quillsec-tools_${version}_${arch}.deb" >"$work/install.log" 2>&1 ||
    { cat "$work/install.log" >&2; exit 1; }
  echo "installed ${packages[*]}"

  # The tool runs against the system's library, with no run path of its own.
  if readelf -d /usr/bin/quillsec | grep -qE 'RUNPATH|RPATH'; then
    echo "/usr/bin/quillsec has a run path" >&2; exit 1
  fi
  ldd /usr/bin/quillsec | grep -qE "libquillsec\.so\.1 => (/usr)?/lib/$multiarch/libquillsec\.so\.1" ||
    { ldd /usr/bin/quillsec >&2; exit 1; }
  [ "$(quillsec pack --body installed | quillsec unpack)" = installed ] ||
    { echo "the installed tool did not round-trip a frame" >&2; exit 1; }
  [ "$(man -w quillsec)" = /usr/share/man/man1/quillsec.1.gz ] ||
    { echo "man -w quillsec: $(man -w quillsec 2>&1)" >&2; exit 1; }
  echo "tool: runs against /usr/lib/$multiarch/libquillsec.so.1, man page installed"

  # The consumers against /usr: the CMake package and pkg-config.
  cmake -S tests/install/consumer -B "$work/cmake" -G Ninja >"$work/consumer.log" 2>&1 &&
    cmake --build "$work/cmake" >>"$work/consumer.log" 2>&1 &&
    "$work/cmake/consumer" || { cat "$work/consumer.log" >&2; exit 1; }
  [ "$(pkg-config --modversion quillsec)" = "$version" ] ||
    { echo "pkg-config --modversion quillsec: $(pkg-config --modversion quillsec)" >&2; exit 1; }
  # shellcheck disable=SC2046
  cc -std=c99 -Wall -Wextra -Werror tests/install/consumer/consumer.c -o "$work/pc-consumer" \
    $(pkg-config --cflags --libs quillsec)
  "$work/pc-consumer"
  echo "package test passed; removing the packages"
}

case "${1:-}" in
  build) build ;;
  test) test_packages ;;
  *) echo "usage: scripts/deb.sh build|test" >&2; exit 64 ;;
esac
