#!/bin/sh
# Runs an example with what it needs, for CTest:
#   run_example.sh serve TOOL PROGRAM   starts `quillsec serve` as the peer
#   run_example.sh rsa PROGRAM          makes an RSA key pair with openssl first
set -eu

dir=$(mktemp -d)
pid=
cleanup() {
  if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; fi
  rm -rf "$dir"
}
trap cleanup EXIT

case "$1" in
serve)
  tool=$2
  program=$3
  QUILLSEC_KEY=example-key-0123
  export QUILLSEC_KEY
  "$tool" serve --port 0 --port-file "$dir/port" --timeout 5000 >/dev/null &
  pid=$!
  tries=0
  while [ ! -s "$dir/port" ]; do
    tries=$((tries + 1))
    if [ "$tries" -gt 200 ]; then echo "quillsec serve did not start" >&2; exit 1; fi
    sleep 0.05
  done
  "$program" 127.0.0.1 "$(cat "$dir/port")" "hello device" | tee "$dir/out"
  grep -q "^mode 0: reply of 12 bytes, tranlen 0: hello device$" "$dir/out"
  grep -q "^mode 1: reply of 12 bytes, tranlen 0: hello device$" "$dir/out"
  kill -TERM "$pid"
  wait "$pid"
  pid=
  ;;
rsa)
  program=$2
  openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$dir/key.pem" 2>/dev/null
  openssl pkey -in "$dir/key.pem" -pubout -out "$dir/pub.pem"
  "$program" "$dir/key.pem" "$dir/pub.pem"
  ;;
*)
  echo "usage: $0 serve TOOL PROGRAM | rsa PROGRAM" >&2
  exit 2
  ;;
esac
