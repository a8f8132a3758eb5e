#!/usr/bin/env bash
# Writes the packaging settings of debian/settings (maintainer, copyright
# holder and years) into debian/control, debian/changelog and
# debian/copyright, and checks that debian/changelog carries the project's
# version.
#   scripts/debian-settings.sh           apply the settings
#   scripts/debian-settings.sh --check   only report files that differ (exit 1)
set -euo pipefail
cd "$(dirname "$0")/.."

# shellcheck source=/dev/null
. debian/settings
: "${MAINTAINER:?debian/settings sets no MAINTAINER}"
: "${COPYRIGHT_HOLDER:?debian/settings sets no COPYRIGHT_HOLDER}"
: "${COPYRIGHT_YEARS:?debian/settings sets no COPYRIGHT_YEARS}"

version="$(sed -n 's/^project(quillsec VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)"
changelog_version="$(sed -n '1s/^quillsec (\([^)]*\)).*/\1/p' debian/changelog)"
if [ "$version" != "$changelog_version" ]; then
  echo "debian/changelog is at version $changelog_version, the project at $version" >&2
  exit 1
fi

esc() { printf '%s' "$1" | sed 's/[&|\\]/\\&/g'; }
m="$(esc "$MAINTAINER")"
h="$(esc "$COPYRIGHT_HOLDER")"
y="$(esc "$COPYRIGHT_YEARS")"
apply() {  # apply FILE sed-script
  local file="$1" script="$2" new
  new="$(sed "$script" "$file")"
  if [ "$new" != "$(cat "$file")" ]; then
    if [ "${check:-0}" = 1 ]; then
      echo "$file does not match debian/settings (run scripts/debian-settings.sh)" >&2
      differ=1
    else
      printf '%s\n' "$new" >"$file"
      echo "updated $file"
    fi
  fi
}
check=0
[ "${1:-}" = "--check" ] && check=1
differ=0
apply debian/control "s|^Maintainer: .*|Maintainer: $m|"
# The maintainer of the newest changelog entry (its first trailer line).
apply debian/changelog "0,/^ -- /s|^ -- .*  \(.*\)$| -- $m  \1|"
apply debian/copyright "s|^Upstream-Contact: .*|Upstream-Contact: $m|; /^Files: \*$/,/^License:/s|^Copyright: .*|Copyright: $y $h|"
exit "$differ"
