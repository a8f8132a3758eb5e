#!/usr/bin/env bash
# Installs the Debian packages that a set of tasks needs, and only those that
# are missing. As root it runs apt-get; otherwise it prints the apt-get line
# to run and exits 1.
#
#   scripts/install-deps.sh GROUP...     install what the groups need
#   scripts/install-deps.sh --list GROUP...   print the packages, one a line
#
# Groups:
#   build    compiler, CMake, Ninja, make, OpenSSL and GoogleTest: the
#            library, the tool and the test programs (`make`, `make demo`)
#   test     what the tests of `make test` run besides: the openssl command,
#            the Python package tests, the capture dissector tests (tshark),
#            the man page check
#   fuzz     clang with libFuzzer (`make fuzz`)
#   bench    Google Benchmark (`make bench`)
#   windows  mingw-w64, Wine and what the OpenSSL source build needs
#            (`make windows`, `make test-windows`; see also --deb-src)
#   deb      Debian's packaging tools, build-essential (which
#            dpkg-buildpackage requires besides Build-Depends) and lintian
#            (`make deb`)
#   check    clang-format and clang-tidy (`make check`)
#   chroot   debootstrap, for the fresh-machine test
#   ci       every group above, and ccache
# Options:
#   --deb-src  also add deb-src entries for the configured Debian archives
#              (the Windows build fetches Debian's openssl source package)
set -euo pipefail

packages_of() {
  case "$1" in
    build) echo make cmake ninja-build g++ pkg-config libssl-dev libgtest-dev libgmock-dev ;;
    test) echo openssl man-db \
        python3 python3-pytest python3-setuptools python3-wheel python3-build python3-venv \
        python3-cryptography python3-hypothesis mypy \
        tshark ;;
    fuzz) echo clang libclang-rt-14-dev ;;
    bench) echo libbenchmark-dev libgtest-dev ;;
    windows) echo g++-mingw-w64-x86-64-posix wine wine64 dpkg-dev googletest ;;
    deb) echo build-essential dpkg-dev debhelper fakeroot lintian ;;
    check) echo clang-format clang-tidy ;;
    chroot) echo debootstrap ;;
    ccache) echo ccache ;;
    *) echo "install-deps.sh: unknown group '$1'" >&2; return 1 ;;
  esac
}

list=0
deb_src=0
groups=()
for a in "$@"; do
  case "$a" in
    --list) list=1 ;;
    --deb-src) deb_src=1 ;;
    ci) groups+=(build test fuzz bench windows deb check chroot ccache) ;;
    -h|--help) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
    *) groups+=("$a") ;;
  esac
done
[ ${#groups[@]} -gt 0 ] || groups=(build test)

# Wine is installed with its recommended packages (as its own packaging
# expects); everything else without.
wanted=()
with_recommends=()
for g in "${groups[@]}"; do
  read -r -a p <<<"$(packages_of "$g")"
  if [ "$g" = windows ]; then with_recommends+=("${p[@]}"); else wanted+=("${p[@]}"); fi
done
if [ "$list" = 1 ]; then
  printf '%s\n' "${wanted[@]}" "${with_recommends[@]}" | awk 'NF && !seen[$0]++'
  exit 0
fi

installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'; }
missing=()
missing_rec=()
for p in "${wanted[@]}"; do
  installed "$p" || missing+=("$p")
done
for p in "${with_recommends[@]}"; do
  installed "$p" || missing_rec+=("$p")
done
mapfile -t missing < <(printf '%s\n' "${missing[@]}" | awk 'NF && !seen[$0]++')

have_deb_src() {
  grep -rqsE '^(Types:.*deb-src|deb-src )' /etc/apt/sources.list /etc/apt/sources.list.d/
}
need_src=0
if [ "$deb_src" = 1 ] && ! have_deb_src; then need_src=1; fi

[ ${#missing[@]} -gt 0 ] || [ ${#missing_rec[@]} -gt 0 ] || [ "$need_src" = 1 ] || exit 0

if [ "$(id -u)" != 0 ]; then
  echo "missing Debian packages; as root, run:" >&2
  if [ ${#missing[@]} -gt 0 ]; then
    echo "  apt-get install --no-install-recommends ${missing[*]}" >&2
  fi
  if [ ${#missing_rec[@]} -gt 0 ]; then
    echo "  apt-get install ${missing_rec[*]}" >&2
  fi
  if [ "$need_src" = 1 ]; then
    echo "  and add deb-src entries for the openssl source package (see README, Windows)" >&2
  fi
  exit 1
fi

export DEBIAN_FRONTEND=noninteractive
# tshark's package asks whether non-root users may capture: no.
if command -v debconf-set-selections >/dev/null; then
  echo "wireshark-common wireshark-common/install-setuid boolean false" | debconf-set-selections
fi
if [ "$need_src" = 1 ]; then
  echo "install-deps: adding deb-src entries"
  if [ -f /etc/apt/sources.list.d/debian.sources ]; then
    sed 's/^Types: deb$/Types: deb-src/' /etc/apt/sources.list.d/debian.sources \
      >/etc/apt/sources.list.d/debian-src.sources
  else
    sed -n 's/^deb /deb-src /p' /etc/apt/sources.list >/etc/apt/sources.list.d/debian-src.list
  fi
fi
echo "install-deps: installing ${missing[*]} ${missing_rec[*]}"
apt-get update -q
if [ ${#missing[@]} -gt 0 ]; then
  apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
if [ ${#missing_rec[@]} -gt 0 ]; then
  apt-get install -y -q "${missing_rec[@]}"
fi
