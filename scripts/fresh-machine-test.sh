#!/usr/bin/env bash
# The README's quick start on a fresh machine: a minimal Debian 12 root
# (debootstrap --variant=minbase: bash and apt, no make, compiler, CMake or
# git) gets a copy of this tree, and `./make.sh demo`, `./make.sh test` and
# `./make.sh deb` run in it under chroot, from nothing.
#
#   scripts/fresh-machine-test.sh
#
# Skips (exit 0, with the reason) where debootstrap, root or the right to
# mount /proc and bind /dev is missing. The pristine root is made once and
# cached outside the tree, keyed by what it is made from (suite, variant,
# architecture, mirror, debootstrap version); each run works on a copy.
# Downloaded packages are kept in the cache too, so a second run fetches
# only what changed in the archive.
# Environment: QUILLSEC_CACHE (default ${XDG_CACHE_HOME:-$HOME/.cache}/quillsec),
# JOBS (passed to make), KEEP_ROOT=1 keeps the scratch root for a look.
set -euo pipefail
cd "$(dirname "$0")/.."
src="$(pwd)"

skip() { echo "fresh-machine test skipped: $*"; exit 0; }
command -v debootstrap >/dev/null || skip "debootstrap is not installed"
[ "$(id -u)" = 0 ] || skip "needs root (debootstrap, chroot, mounts)"

suite=bookworm
variant=minbase
arch="$(dpkg --print-architecture)"
# Debian's mirror as apt is configured on this machine.
mirror="$(sed -n 's/^URIs: *\([^ ]*\/debian\)\/\{0,1\}$/\1/p' /etc/apt/sources.list.d/*.sources 2>/dev/null | head -1)"
[ -n "$mirror" ] || mirror="$(sed -n 's/^deb \(\[[^]]*\] \)\{0,1\}\(http[^ ]*\/debian\)\/\{0,1\} .*/\2/p' /etc/apt/sources.list 2>/dev/null | head -1)"
[ -n "$mirror" ] || mirror=http://deb.debian.org/debian

cache="${QUILLSEC_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/quillsec}"
key="$(printf '%s\n' "$suite" "$variant" "$arch" "$mirror" "$(debootstrap --version)" |
  sha256sum | cut -c1-16)"
pristine="${cache}/debootstrap-${suite}-${variant}-${key}"
archives="${cache}/debootstrap-apt-archives-${suite}"
mkdir -p "$cache" "$archives/partial"

exec 9>"${cache}/.debootstrap.lock"
flock 9
if [ ! -f "$pristine/.complete" ]; then
  echo "== debootstrap --variant=$variant $suite from $mirror (cached in $pristine)"
  rm -rf "$pristine" "$pristine.tmp"
  start=$(date +%s)
  debootstrap --variant="$variant" "$suite" "$pristine.tmp" "$mirror" >"$cache/debootstrap.log" 2>&1 ||
    { tail -20 "$cache/debootstrap.log" >&2; echo "debootstrap failed" >&2; exit 1; }
  # What the root holds, for the record.
  chroot "$pristine.tmp" dpkg-query -W -f='${Package} ${Version}\n' >"$pristine.tmp/.packages"
  touch "$pristine.tmp/.complete"
  mv "$pristine.tmp" "$pristine"
  echo "   made in $(($(date +%s) - start))s"
fi
# The lock stays held: runs share the package cache, which apt locks.

work="$(mktemp -d "${cache}/.fresh-XXXXXX")"
root="$work/root"
mounted=()
cleanup() {
  local i
  for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do umount -l "${mounted[$i]}" 2>/dev/null || true; done
  if [ "${KEEP_ROOT:-0}" = 1 ]; then echo "kept $root"; else rm -rf "$work"; fi
}
trap cleanup EXIT

cp -a "$pristine" "$root"
rm -f "$root/.complete"

mnt() {  # mnt TARGET mount-arguments...
  local target="$1"
  shift
  mkdir -p "$target"
  if ! mount "$@" "$target" 2>/dev/null; then
    skip "cannot mount $target here (mount $*)"
  fi
  mounted+=("$target")
}
mnt "$root/proc" -t proc proc
mnt "$root/sys" -t sysfs sysfs
mnt "$root/dev" --bind /dev
mnt "$root/dev/pts" --bind /dev/pts
mnt "$root/dev/shm" -t tmpfs tmpfs
mnt "$root/var/cache/apt/archives" --bind "$archives"

# apt as on this machine: its Debian sources (binary only) and Acquire settings.
if ls /etc/apt/sources.list.d/*.sources >/dev/null 2>&1; then
  rm -f "$root/etc/apt/sources.list"
  for f in /etc/apt/sources.list.d/*.sources; do
    grep -qE '^Types:( .*)? deb( |$)' "$f" && cp "$f" "$root/etc/apt/sources.list.d/"
  done
fi
for f in /etc/apt/apt.conf.d/*; do
  grep -qs '^Acquire::' "$f" && cp "$f" "$root/etc/apt/apt.conf.d/"
done
cp /etc/resolv.conf "$root/etc/resolv.conf" 2>/dev/null || true
# debootstrap writes no /etc/hosts; an installed machine has Debian's.
[ -f "$root/etc/hosts" ] || printf '%s\n' "127.0.0.1	localhost" \
  "::1		localhost ip6-localhost ip6-loopback" >"$root/etc/hosts"
# Keep the downloaded packages for the next run.
rm -f "$root/etc/apt/apt.conf.d/docker-clean"

# The tree as a clone has it: tracked and new files, no build output.
mkdir -p "$root/src/quillsec"
tar -C "$src" --exclude=./build --exclude=./.git --exclude=./.cache -cf - . |
  tar -C "$root/src/quillsec" -xf -

run_in_root() {  # run_in_root LABEL command: timed, in the tree inside the root
  local label="$1" start rc=0
  shift
  start=$(date +%s)
  chroot "$root" /usr/bin/env -i HOME=/root PATH=/usr/sbin:/usr/bin:/sbin:/bin TERM=dumb \
    LANG=C.UTF-8 ${JOBS:+JOBS="$JOBS"} /bin/bash -c "cd /src/quillsec && $*" || rc=$?
  echo "== $label: exit $rc after $(($(date +%s) - start))s"
  return "$rc"
}

echo "== in a fresh Debian $suite root: no make, compiler or CMake yet"
run_in_root "missing make" '! command -v make && ! command -v cmake && ! command -v g++'
run_in_root "./make.sh demo" ./make.sh demo
run_in_root "./make.sh test" ./make.sh test
# The packages, their tests skipped: the suite has just run in this root.
run_in_root "./make.sh deb" DEB_BUILD_OPTIONS=nocheck ./make.sh deb
