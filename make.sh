#!/usr/bin/env bash
# ./make.sh TARGET [make arguments]: installs the Debian packages that the
# make target needs (scripts/install-deps.sh: apt-get as root, otherwise the
# apt-get line to run), then runs `make TARGET`. On a fresh Debian 12 machine
# with only this tree:
#   ./make.sh demo    build the library and the tool, run `quillsec demo`
#   ./make.sh test    build everything and run the test suite
set -euo pipefail
cd "$(dirname "$0")"

target="${1:-all}"
case "$target" in
  all | build | demo | clean) groups=(build) ;;
  fuzz) groups=(build fuzz) ;;
  bench) groups=(build bench) ;;
  windows | test-windows) groups=(build test windows --deb-src) ;;
  deb | test-deb) groups=(build test deb) ;;
  check | check-format | tidy) groups=(build check) ;;
  check-platform-calls) groups=() ;;
  test-fresh) groups=(chroot) ;;
  *) groups=(build test) ;;  # test, test-dev, test-tsan, test-standalone, ...
esac
installed() { dpkg-query -W -f='${db:Status-Abbrev} ${Package}\n' 2>/dev/null | md5sum; }
before="$(installed)"
[ ${#groups[@]} -eq 0 ] || scripts/install-deps.sh "${groups[@]}"
# A build folder configured before these packages came has cached that
# their programs (python3, tshark, man) are missing: configure it again.
if [ "$(installed)" != "$before" ]; then
  for cache in build/*/CMakeCache.txt; do
    [ -f "$cache" ] && cmake "$(dirname "$cache")" >/dev/null
  done
fi
exec make "$@"
