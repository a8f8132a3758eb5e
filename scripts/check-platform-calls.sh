#!/usr/bin/env bash
# House rule: in the library (src/), only src/platform/ touches sockets,
# poll/select, errno, WSAGetLastError and process ids. Fails listing every
# file:line that does otherwise: a system socket/errno header, errno or a
# WSA call, an explicitly global call (::send, ::close, ...), or a socket
# function with no member of the same name in the library.
#   scripts/check-platform-calls.sh [SOURCE_DIR]    (default: the tree's src/)
set -euo pipefail
src="${1:-$(dirname "$0")/../src}"
[ -d "$src" ] || { echo "no folder $src" >&2; exit 2; }

headers='sys/socket\.h|sys/select\.h|sys/ioctl\.h|poll\.h|netinet/[^>]*|arpa/inet\.h|netdb\.h|fcntl\.h|errno\.h|cerrno|winsock2?\.h|ws2tcpip\.h|mswsock\.h'
# Names the library's own classes also use (close, send, connect, ...) count
# only when called as ::name; the rest count in any form.
global_only='socket|connect|bind|listen|accept|send|recv|shutdown|close|select|poll|read|write|ioctl'
any_form='accept4|sendto|recvfrom|sendmsg|recvmsg|setsockopt|getsockopt|getaddrinfo|freeaddrinfo|getnameinfo|gethostbyname|getpeername|getsockname|closesocket|ioctlsocket|fcntl|getpid|_getpid|WSA[A-Za-z]+|__errno_location'
calls="(^|[^A-Za-z0-9_.>:])::(${global_only}|${any_form})[[:space:]]*\(|(^|[^A-Za-z0-9_.>:])(${any_form})[[:space:]]*\(|(^|[^A-Za-z0-9_])errno([^A-Za-z0-9_]|$)"

found=0
while IFS= read -r -d '' f; do
  case "$f" in */platform/*) continue ;; esac
  # Comments and string literals are not calls: blank them out first (block
  # comments across lines included), keeping line numbers.
  hits="$(awk -v headers="$headers" -v calls="$calls" '
    {
      line = $0
      if (line ~ "^[[:space:]]*#[[:space:]]*include[[:space:]]*<(" headers ")>") {
        print FILENAME ":" FNR ": " $0; next
      }
      out = ""
      while (length(line) > 0) {
        if (in_block) {
          e = index(line, "*/")
          if (e == 0) { line = ""; break }
          line = substr(line, e + 2); in_block = 0; continue
        }
        s = match(line, /\/\/|\/\*|"([^"\\]|\\.)*"|'\''([^'\''\\]|\\.)*'\''/)
        if (s == 0) { out = out line; break }
        tok = substr(line, RSTART, RLENGTH)
        out = out substr(line, 1, RSTART - 1)
        if (tok == "//") break
        if (tok == "/*") { in_block = 1; line = substr(line, RSTART + 2); continue }
        out = out "\"\""
        line = substr(line, RSTART + RLENGTH)
      }
      if (out ~ calls) print FILENAME ":" FNR ": " $0
    }' "$f")"
  if [ -n "$hits" ]; then
    printf '%s\n' "$hits"
    found=1
  fi
done < <(find "$src" -type f \( -name '*.c' -o -name '*.cc' -o -name '*.cpp' -o -name '*.h' \) -print0 | sort -z)

if [ "$found" = 1 ]; then
  echo "socket calls, errno and WSAGetLastError belong in src/platform/ (use its functions)" >&2
  exit 1
fi
echo "no socket calls, errno or WSAGetLastError outside src/platform/"
