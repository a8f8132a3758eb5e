#!/usr/bin/python3
"""What the dissector's trailer check costs: tshark reads a capture of 1 MiB
frames (forty by default, in 65000-byte segments as on loopback) with the
check on and off, and the difference in CPU time per MiB of body is printed.
Not a test: the figure depends on the machine."""

import argparse
import hashlib
import os
import random
import resource
import shutil
import struct
import subprocess
import sys
import tempfile

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import tcp_pcap  # noqa: E402

MAGIC = 0x9EBAACE9
BODY = 0x100000


def write_capture(path, frames):
    capture = tcp_pcap.Capture()
    c = tcp_pcap.Conversation(capture, ("127.0.0.1", 51000), ("127.0.0.1", 47000)).handshake()
    rng = random.Random(23)
    for seq in range(1, frames + 1):
        body = rng.randbytes(BODY)
        header = struct.pack("!8I", MAGIC, 0x01000000, seq, 0, 7, 0, BODY, 0)
        c.send_chunks(True, header + body + hashlib.md5(body).hexdigest().encode(), size=65000)
    capture.write(path)


def cpu_seconds(tshark, dissector, pcap, home, check, frames):
    """CPU time of one tshark run, which must find every trailer right or unchecked."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    out = subprocess.run([tshark, "-n", "-X", "lua_script:" + dissector, "-r", pcap,
                          "-o", "quillsec.check_trailer:" + ("TRUE" if check else "FALSE"),
                          "-Y", "quillsec", "-T", "fields", "-e", "quillsec.trailer_ok"],
                         env=dict(os.environ, HOME=home), capture_output=True, text=True,
                         timeout=600, check=True).stdout
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    if out.split() != (["1"] * frames if check else []):
        raise SystemExit("unexpected trailer_ok values: %r" % out[:200])
    return (after.ru_utime + after.ru_stime) - (before.ru_utime + before.ru_stime)


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser()
    parser.add_argument("--dissector", default=os.path.join(here, "..", "..", "tools",
                                                            "dissector", "quillsec.lua"))
    parser.add_argument("--frames", type=int, default=40, help="1 MiB frames in the capture")
    parser.add_argument("--rounds", type=int, default=3, help="runs of each; the fastest counts")
    args = parser.parse_args()
    tshark = shutil.which("tshark")
    if not tshark:
        raise SystemExit("tshark is not installed")
    with tempfile.TemporaryDirectory(prefix="quillsec-speed-") as work:
        pcap = os.path.join(work, "frames.pcap")
        write_capture(pcap, args.frames)
        on, off = [], []
        for _ in range(args.rounds):
            on.append(cpu_seconds(tshark, args.dissector, pcap, work, True, args.frames))
            off.append(cpu_seconds(tshark, args.dissector, pcap, work, False, args.frames))
    print("%d MiB of bodies: %.2f s with the trailer check, %.2f s without: %.3f s per MiB"
          % (args.frames, min(on), min(off), (min(on) - min(off)) / args.frames))


if __name__ == "__main__":
    main()
