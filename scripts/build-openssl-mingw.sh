#!/usr/bin/env bash
# Builds a static OpenSSL for Windows x64 with the mingw-w64 toolchain, from
# Debian's own openssl source package, and caches it outside the source tree.
#
#   scripts/build-openssl-mingw.sh          build if missing, print the prefix
#   scripts/build-openssl-mingw.sh --print  print the prefix of a cached build
#                                           (exit 1 when there is none)
#
# The prefix is keyed by the OpenSSL package version and the toolchain version,
# so a machine builds each combination once.  Configured with
# `mingw64 no-shared no-module no-tests`: the legacy provider (DES) is linked
# into libcrypto, and only the libraries are built.
# Environment: QUILLSEC_CACHE (default ${XDG_CACHE_HOME:-$HOME/.cache}/quillsec),
# JOBS (default nproc).
set -euo pipefail

host=x86_64-w64-mingw32
cc="${host}-gcc-posix"
cache="${QUILLSEC_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/quillsec}"
jobs="${JOBS:-$(nproc 2>/dev/null || echo 2)}"

command -v "$cc" >/dev/null || { echo "missing $cc (apt-get install g++-mingw-w64-x86-64-posix)" >&2; exit 1; }

# The package version to build: the one the host's libssl-dev comes from when
# its source is still published, so both builds use the same OpenSSL;
# otherwise the newest source the archive serves.  The cache key is the
# version actually fetched, so the lookup below repeats without a download.
installed="$(dpkg-query -W -f='${Version}' libssl-dev 2>/dev/null || true)"
candidates="$( { [ -n "$installed" ] && echo "$installed";
  apt-cache showsrc openssl 2>/dev/null | sed -n 's/^Version: //p' | sort -rV; } | awk '!seen[$0]++')"
[ -n "$candidates" ] || { echo "no openssl source known to apt (add a deb-src entry, see README, Windows)" >&2; exit 1; }
tool_version="$(dpkg-query -W -f='${Version}' gcc-mingw-w64-x86-64-posix 2>/dev/null || "$cc" -dumpfullversion)"
key_of() { printf '%s' "openssl-$1_mingw-${tool_version}" | tr -c 'A-Za-z0-9._+-' '_'; }

# An existing build for any candidate version is reused.
for v in $candidates; do
  if [ -f "${cache}/$(key_of "$v")/.complete" ]; then
    echo "${cache}/$(key_of "$v")"; exit 0
  fi
done
if [ "${1:-}" = "--print" ]; then exit 1; fi

mkdir -p "$cache"
# One build at a time per cache; a second caller waits and then reuses it.
exec 9>"${cache}/.build.lock"
flock 9
for v in $candidates; do
  if [ -f "${cache}/$(key_of "$v")/.complete" ]; then
    echo "${cache}/$(key_of "$v")"; exit 0
  fi
done

work="$(mktemp -d "${cache}/.build-XXXXXX")"
trap 'rm -rf "$work"' EXIT
start=$(date +%s)
ossl_version=""
for v in $candidates; do
  # dpkg-source extracts the upstream tarball and applies Debian's patches.
  if (cd "$work" && apt-get source -q "openssl=$v") >"$work/source.log" 2>&1; then
    ossl_version="$v"; break
  fi
  rm -rf "${work:?}"/openssl*
done
[ -n "$ossl_version" ] || { cat "$work/source.log" >&2; echo "could not fetch any openssl source" >&2; exit 1; }
src="$(find "$work" -mindepth 1 -maxdepth 1 -type d -name 'openssl-*' | head -1)"
[ -n "$src" ] || { echo "apt-get source produced no openssl tree" >&2; exit 1; }
prefix="${cache}/$(key_of "$ossl_version")"

stage="${prefix}.tmp"
rm -rf "$stage"
(
  cd "$src"
  ./Configure mingw64 no-shared no-module no-tests \
    --cross-compile-prefix="${host}-" CC=gcc-posix CXX=g++-posix \
    --prefix="$stage" --libdir=lib
  make -j"$jobs" build_libs
  make install_dev
) >"$work/build.log" 2>&1 || { tail -40 "$work/build.log" >&2; exit 1; }

end=$(date +%s)
printf 'openssl %s, %s, built in %ss with %s jobs\n' \
  "$ossl_version" "$("$cc" --version | head -1)" "$((end - start))" "$jobs" >"$stage/BUILDINFO"
touch "$stage/.complete"
rm -rf "$prefix"
mv "$stage" "$prefix"
echo "built OpenSSL ${ossl_version} for ${host} in $((end - start))s" >&2
echo "$prefix"
