#!/bin/sh
# Runs an example with what it needs, for CTest:
#   run_example.sh serve TOOL PROGRAM   starts `quillsec serve` as the peer
#   run_example.sh many TOOL PROGRAM    the same with a delay, for each way to take results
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
serve | many)
  tool=$2
  program=$3
  QUILLSEC_KEY=example-key-0123
  export QUILLSEC_KEY
  if [ "$1" = many ]; then delay=200; else delay=0; fi
  "$tool" serve --port 0 --port-file "$dir/port" --timeout 5000 --delay-ms "$delay" -q >/dev/null &
  pid=$!
  tries=0
  while [ ! -s "$dir/port" ]; do
    tries=$((tries + 1))
    if [ "$tries" -gt 200 ]; then echo "quillsec serve did not start" >&2; exit 1; fi
    sleep 0.05
  done
  port=$(cat "$dir/port")
  if [ "$1" = many ]; then
    for how in poll callback wait-handle; do
      "$program" 127.0.0.1 "$port" 1000 "$how" | tee "$dir/out"
      grep -q "^1000 requests: 1000 ok, 0 failed, the slowest in [0-9]* ms$" "$dir/out"
    done
  else
    "$program" 127.0.0.1 "$port" "hello device" | tee "$dir/out"
    grep -q "^mode 0: reply of 12 bytes, tranlen 0: hello device$" "$dir/out"
    grep -q "^mode 1: reply of 12 bytes, tranlen 0: hello device$" "$dir/out"
  fi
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
  echo "usage: $0 serve|many TOOL PROGRAM | rsa PROGRAM" >&2
  exit 2
  ;;
esac
