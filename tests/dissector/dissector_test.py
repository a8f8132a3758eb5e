#!/usr/bin/python3
"""tshark reads quillsec frames through tools/dissector/quillsec.lua.

Frames come from `quillsec pack`, broken ones are made from them here; the
helper in tcp_pcap.py writes them into pcap files as TCP conversations, and
tshark's field output and expert summary are compared with what the bytes
hold. With --live, `quillsec demo` runs while tshark captures loopback, and
the demo's plain TCP exchange is read back from that capture.

Exit status 77 (CTest's skip) when tshark, or for --live capturing on
loopback, is not available; the reason goes to standard output.
"""

import argparse
import hashlib
import os
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import tcp_pcap  # noqa: E402

SKIP = 77
MAGIC = 0x9EBAACE9
KEY = b"0123456789abcdef"
CLIENT = ("127.0.0.1", 51000)  # ports no other dissector claims
SERVER = ("127.0.0.1", 47000)
FIELDS = ["magic", "version", "seq", "reserved", "cmd", "flag", "body_len", "tranlen", "body",
          "trailer", "trailer_ok"]

ARGS = None  # set by main(): tool, dissector, tshark, home


def pack(*options, body=None):
    """A frame from `quillsec pack`; body is bytes given on standard input."""
    env = dict(os.environ, QUILLSEC_KEY=KEY.decode())
    result = subprocess.run([ARGS.tool, "pack", *options], input=body, env=env,
                            capture_output=True, timeout=30, check=True)
    return result.stdout


def header(frame, **fields):
    """The frame with some header words replaced (for broken frames)."""
    names = ["magic", "version", "seq", "reserved", "cmd", "flag", "body_len", "tranlen"]
    words = list(struct.unpack("!8I", frame[:32]))
    for name, value in fields.items():
        words[names.index(name)] = value
    return struct.pack("!8I", *words) + frame[32:]


def decoded(frame):
    """The fields as tshark should print them, read from the frame's bytes here."""
    magic, version, seq, reserved, cmd, flag, body_len, tranlen = struct.unpack("!7Ii", frame[:32])
    body = frame[32:32 + body_len]
    trailer = frame[32 + body_len:64 + body_len]
    return {
        "magic": "0x%08x" % magic, "version": "0x%08x" % version, "seq": str(seq),
        "reserved": "0x%08x" % reserved, "cmd": str(cmd), "flag": "0x%08x" % flag,
        "body_len": str(body_len), "tranlen": str(tranlen), "body": body.hex(),
        "trailer": trailer.decode("ascii"),
        "trailer_ok": "1" if hashlib.md5(body).hexdigest().encode() == trailer else "0",
    }


def tshark(pcap, *options, home=None):
    """tshark with the dissector on pcap; returns its standard output."""
    command = [ARGS.tshark, "-n", "-r", pcap, *options]
    if home is None:
        command[1:1] = ["-X", "lua_script:" + ARGS.dissector]
    # A fresh home: no personal preferences, profiles or plugins of the user.
    env = dict(os.environ, HOME=home or ARGS.home)
    env.pop("XDG_CONFIG_HOME", None)
    result = subprocess.run(command, env=env, capture_output=True, text=True, timeout=120)
    if result.returncode != 0 or "Lua" in result.stderr:
        raise AssertionError("%s failed (%d):\n%s" % (command, result.returncode, result.stderr))
    return result.stdout


def read_fields(pcap, *options, home=None):
    """{packet number: {field: value}} for the packets that hold quillsec frames.

    A packet with several frames has its values joined by "|"."""
    columns = ["frame.number", "_ws.col.Info", "_ws.expert.message", "tcp.segment.count",
               *("quillsec." + name for name in FIELDS)]
    out = tshark(pcap, *options, "-Y", "quillsec", "-T", "fields", "-E", "occurrence=a",
                 "-E", "aggregator=|", *[arg for c in columns for arg in ("-e", c)], home=home)
    rows = {}
    for line in out.splitlines():
        values = line.split("\t")
        row = dict(zip(["info", "expert", "segments", *FIELDS], values[1:]))
        rows[int(values[0])] = row
    return rows


def expert_summary(pcap, *options):
    """The quillsec findings of `-z expert`: [(severity section, group, summary)]."""
    out = tshark(pcap, *options, "-q", "-z", "expert")
    findings, section = [], None
    for line in out.splitlines():
        words = line.split()
        if len(words) == 2 and words[1].startswith("("):
            section = words[0]
        elif len(words) >= 4 and words[2] == "QUILLSEC":
            findings += [(section, words[1], " ".join(words[3:]))] * int(words[0])
    return sorted(findings)


def lua_errors(pcap, *options):
    """The lines of tshark's packet details that report a Lua error."""
    return [line.strip() for line in tshark(pcap, *options, "-V").splitlines()
            if "Lua Error" in line]


def conversation(capture):
    return tcp_pcap.Conversation(capture, CLIENT, SERVER).handshake()


REASSEMBLY_ON = ()
REASSEMBLY_OFF = ("-o", "tcp.desegment_tcp_streams:FALSE")
# Without sequence analysis TCP hands over every segment, retransmissions too.
RAW_SEGMENTS = (*REASSEMBLY_OFF, "-o", "tcp.analyze_sequence_numbers:FALSE")


class Frames:
    """The frames shared by the test cases, made once."""

    def __init__(self):
        # Plain, with a negative tranlen (7 - 10), and AES with tranlen set.
        self.hello = pack("--cmd", "3", "--body", "hello")
        self.status = pack("--cmd", "17", "--tranlen", "10", "--body", "status?")
        self.aes = pack("-m", "1", "--cmd", "4294967295", "--tranlen", "2",
                        "--body", "twenty bytes of body")
        # Words above 2^31 and a flag that is neither value (plain).
        self.odd = header(self.hello, seq=4000000000, reserved=0xABCD, flag=1)


class DissectorTest(unittest.TestCase):
    frames = None

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.TemporaryDirectory(prefix="quillsec-dissector-")
        if DissectorTest.frames is None:
            DissectorTest.frames = Frames()

    @classmethod
    def tearDownClass(cls):
        cls.dir.cleanup()

    def path(self, name):
        return os.path.join(self.dir.name, name)

    def write(self, capture, name):
        capture.write(self.path(name))
        return self.path(name)

    def assert_frame(self, row, frame, info):
        self.assertEqual({name: row[name] for name in FIELDS}, decoded(frame))
        self.assertEqual(row["info"], info)
        self.assertEqual(row["expert"], "")

    def test_every_field_of_plain_and_aes_frames(self):
        f = self.frames
        capture = tcp_pcap.Capture()
        c = conversation(capture)
        packets = [c.send(True, f.hello)[0], c.send(False, f.aes)[0], c.send(True, f.status)[0],
                   c.send(False, f.odd)[0]]
        rows = read_fields(self.write(capture, "fields.pcap"))
        self.assertEqual(sorted(rows), packets)
        # The values the tool wrote, stated once outright.
        self.assertEqual(decoded(f.hello)["magic"], "0x9ebaace9")
        self.assertEqual(decoded(f.hello)["version"], "0x01000000")
        self.assertEqual(decoded(f.aes)["flag"], "0xffffffff")
        self.assertEqual(decoded(f.aes)["body_len"], "32")
        self.assertEqual(decoded(f.aes)["tranlen"], "30")
        self.assertEqual(decoded(f.status)["tranlen"], "-3")
        self.assertEqual(rows[packets[0]]["trailer"], hashlib.md5(b"hello").hexdigest())
        for frame in (f.hello, f.aes, f.status, f.odd):
            self.assertEqual(decoded(frame)["trailer_ok"], "1")

        self.assert_frame(rows[packets[0]], f.hello, "request cmd=3 seq=1 len=5 plain")
        self.assert_frame(rows[packets[1]], f.aes, "reply cmd=4294967295 seq=1 len=32 AES")
        self.assert_frame(rows[packets[2]], f.status, "request cmd=17 seq=1 len=7 plain")
        self.assert_frame(rows[packets[3]], f.odd, "reply cmd=3 seq=4000000000 len=5 plain")

    def test_trailer_digest_at_md5_block_boundaries(self):
        # The Lua MD5 pads to 64-byte blocks: lengths around 56 and 64 take
        # the other branch; 0x100000 is the largest body a reader accepts.
        lengths = [1, 55, 56, 63, 64, 65, 119, 120, 1000, 100000, 0x100000]
        frames = [pack("--cmd", str(n), body=bytes((i * 7 + n) % 256 for i in range(n)))
                  for n in lengths]
        # An empty body, which the builders refuse, framed here.
        empty = struct.pack("!8I", MAGIC, 0x01000000, 9, 0, 0, 0, 0, 0)
        frames.append(empty + hashlib.md5(b"").hexdigest().encode())
        capture = tcp_pcap.Capture()
        c = conversation(capture)
        last_packets = [c.send_chunks(True, frame)[-1] for frame in frames]
        rows = read_fields(self.write(capture, "lengths.pcap"))
        self.assertEqual(sorted(rows), last_packets)
        for packet, frame in zip(last_packets, frames):
            with self.subTest(body_len=len(frame) - 64):
                self.assertEqual(rows[packet]["trailer_ok"], "1")
                self.assertEqual(rows[packet]["body_len"], str(len(frame) - 64))
                self.assertEqual(rows[packet]["expert"], "")
        self.assertEqual(rows[last_packets[-2]]["segments"], str(-(-len(frames[-2]) // 1400)))

    def test_split_and_joined_frames(self):
        f = self.frames
        capture = tcp_pcap.Capture()
        c = conversation(capture)
        # One frame over three segments, the first cut inside the header.
        split = c.send(True, f.aes, cuts=(10, 50))
        # Two frames in one segment.
        joined = c.send(True, f.hello + f.status)
        # A frame and the start of the next; then the rest of that one.
        first, rest = c.send(False, f.aes + f.hello[:40]) + c.send(False, f.hello[40:])
        rows = read_fields(self.write(capture, "segments.pcap"))
        self.assertEqual(sorted(rows), [split[2], *joined, first, rest])

        self.assert_frame(rows[split[2]], f.aes, "request cmd=4294967295 seq=1 len=32 AES")
        self.assertEqual(rows[split[2]]["segments"], "3")
        both = {name: decoded(f.hello)[name] + "|" + decoded(f.status)[name] for name in FIELDS}
        self.assertEqual({name: rows[joined[0]][name] for name in FIELDS}, both)
        self.assertEqual(rows[joined[0]]["info"], "request cmd=3 seq=1 len=5 plain, "
                                                  "request cmd=17 seq=1 len=7 plain")
        self.assert_frame(rows[first], f.aes, "reply cmd=4294967295 seq=1 len=32 AES")
        self.assert_frame(rows[rest], f.hello, "reply cmd=3 seq=1 len=5 plain")
        self.assertEqual(rows[rest]["segments"], "2")

    def broken_capture(self):
        f = self.frames
        capture = tcp_pcap.Capture()
        c = conversation(capture)
        good = f.hello
        cases = [
            # A broken header stands alone (32 bytes); the frame after it is read.
            ("wrong magic", header(good, magic=0x12345678)[:32],
             ["wrong magic 0x12345678"], "request header, wrong magic 0x12345678"),
            ("long body", header(good, body_len=0x100001)[:32],
             ["body length 1048577 above 0x100000"],
             "request header, body length 1048577 above 0x100000"),
            ("both", header(good, magic=0x9EBAACEA, body_len=0xFFFFFFFF)[:32],
             ["wrong magic 0x9ebaacea", "body length 4294967295 above 0x100000"],
             "request header, wrong magic 0x9ebaacea, body length 4294967295 above 0x100000"),
            ("uppercase trailer", good[:-32] + good[-32:].upper(),
             ["trailer is not 32 lowercase hex characters"], "request cmd=3 seq=1 len=5 plain"),
            ("other digest", good[:-32] + hashlib.md5(b"hellO").hexdigest().encode(),
             ["trailer digest mismatch"], "request cmd=3 seq=1 len=5 plain"),
        ]
        # The heuristic needs a good frame to find the conversation.
        packets = [(c.send(True, good)[0],)]
        for case in cases:
            packets.append((c.send(True, case[1])[0], c.send(True, good)[0]))
        return self.write(capture, "broken.pcap"), cases, packets

    def test_expert_findings_on_broken_frames(self):
        pcap, cases, packets = self.broken_capture()
        rows = read_fields(pcap)
        self.assertEqual(sorted(rows), sorted(p for pair in packets for p in pair))
        for (name, frame, messages, info), (broken, after) in zip(cases, packets[1:]):
            with self.subTest(name):
                row = rows[broken]
                self.assertEqual(row["expert"], "|".join(messages))
                self.assertEqual(row["info"], info)
                expected = decoded(frame + b"\0" * 64)
                for field in ("magic", "version", "seq", "reserved", "cmd", "flag", "body_len",
                              "tranlen"):
                    self.assertEqual(row[field], expected[field], field)
                if len(frame) == 32:
                    self.assertEqual(row["body"] + row["trailer"] + row["trailer_ok"], "")
                else:
                    self.assertEqual(row["trailer"], frame[-32:].decode())
                    self.assertEqual(row["trailer_ok"], "0")
                self.assert_frame(rows[after], self.frames.hello, "request cmd=3 seq=1 len=5 plain")

        self.assertEqual(expert_summary(pcap), sorted([
            ("Errors", "Malformed", "wrong magic 0x12345678"),
            ("Errors", "Malformed", "wrong magic 0x9ebaacea"),
            ("Errors", "Malformed", "body length 1048577 above 0x100000"),
            ("Errors", "Malformed", "body length 4294967295 above 0x100000"),
            ("Warns", "Malformed", "trailer is not 32 lowercase hex characters"),
            ("Warns", "Checksum", "trailer digest mismatch"),
        ]))

    def assert_findings(self, pcap, expected):
        """expected: {tshark options: {packet: ([expert messages], frame or None)}} naming
        every packet that shows quillsec; a frame is compared field by field. Also that
        tshark reports no Lua error anywhere in the capture."""
        for options, packets in expected.items():
            with self.subTest(options=options):
                self.assertEqual(lua_errors(pcap, *options), [])
                rows = read_fields(pcap, *options)
                self.assertEqual(sorted(rows), sorted(packets))
                for packet, (messages, frame) in packets.items():
                    row = rows[packet]
                    self.assertEqual(row["expert"], "|".join(messages), packet)
                    if frame is not None:
                        self.assertEqual({name: row[name] for name in FIELDS}, decoded(frame),
                                         packet)

    def test_headers_cut_short(self):
        f = self.frames
        capture = tcp_pcap.Capture()
        c = conversation(capture)
        first = c.send(True, f.hello)[0]
        # A header cut by a segment boundary; the capture ends inside the last one.
        cut, rest = c.send(True, f.hello, cuts=(10,))
        after = c.send(True, f.status)[0]
        last = c.send(True, f.hello[:20])[0]
        pcap = self.write(capture, "cut-headers.pcap")
        good = ([], f.hello)
        self.assert_findings(pcap, {
            REASSEMBLY_ON: {first: good, rest: good, after: ([], f.status)},
            REASSEMBLY_OFF: {
                first: good,
                cut: (["header incomplete: 10 of 32 bytes present"], None),
                # TCP starts the next segment where that header would end.
                rest: (["37 bytes skipped: not a frame"], None),
                after: ([], f.status),
                last: (["header incomplete: 20 of 32 bytes present"], None),
            },
        })

    def test_body_length_above_the_limit_with_its_body(self):
        f = self.frames
        capture = tcp_pcap.Capture()
        c = conversation(capture)
        first = c.send(True, f.hello)[0]
        # The header alone is the finding; its body and trailer are skipped.
        broken = c.send(True, header(f.hello, body_len=0xFFFFFFFF))[0]
        after = c.send(True, f.status)[0]
        pcap = self.write(capture, "long-body.pcap")
        packets = {
            first: ([], f.hello),
            broken: (["body length 4294967295 above 0x100000", "37 bytes skipped: not a frame"],
                     None),
            after: ([], f.status),
        }
        self.assert_findings(pcap, {REASSEMBLY_ON: packets, REASSEMBLY_OFF: packets})
        rows = read_fields(pcap)
        self.assertEqual(rows[broken]["info"], "request header, body length 4294967295 above "
                                               "0x100000, 37 bytes skipped: not a frame")

    def test_largest_frame_over_many_segments(self):
        f = self.frames
        body = bytes((i * 131 + 7) % 251 for i in range(0x100000))
        large = pack("--cmd", "5", body=body)
        capture = tcp_pcap.Capture()
        c = conversation(capture)
        first = c.send(True, f.hello)[0]
        segments = c.send_chunks(True, large)
        after = c.send(True, f.hello)[0]
        pcap = self.write(capture, "large.pcap")
        self.assert_findings(pcap, {
            REASSEMBLY_ON: {first: ([], f.hello), segments[-1]: ([], large), after: ([], f.hello)},
            # TCP takes the other segments as the frame's continuation.
            REASSEMBLY_OFF: {
                first: ([], f.hello),
                segments[0]: (["frame incomplete: 1400 of 1048640 bytes present"], None),
                after: ([], f.hello),
            },
        })

    def test_overlapping_retransmissions(self):
        f = self.frames
        capture = tcp_pcap.Capture()
        c = conversation(capture)
        first = c.send(True, f.hello)[0]
        both = f.hello + f.status
        start = c.client.next_seq
        part = c.send(True, both[:50])[0]
        # Sent again from inside the first frame, overlapping what came before...
        c.client.next_seq = start + 20
        overlap = c.send(True, both[20:])[0]
        # ...whole...
        c.client.next_seq = start
        again = c.send(True, both)[0]
        # ...and from inside the first frame's body.
        c.client.next_seq = start + 40
        inside = c.send(True, both[40:])[0]
        after = c.send(True, f.hello)[0]
        pcap = self.write(capture, "retransmissions.pcap")
        self.assert_findings(pcap, {
            # TCP keeps retransmitted and out-of-order data from the dissector.
            REASSEMBLY_ON: {first: ([], f.hello), after: ([], f.hello)},
            REASSEMBLY_OFF: {
                first: ([], f.hello),
                part: (["frame incomplete: 50 of 69 bytes present"], None),
                after: ([], f.hello),
            },
            RAW_SEGMENTS: {
                first: ([], f.hello),
                part: (["frame incomplete: 50 of 69 bytes present"], None),
                overlap: (["49 bytes skipped: not a frame"], f.status),
                again: ([], None),
                inside: (["29 bytes skipped: not a frame"], f.status),
                after: ([], f.hello),
            },
        })
        rows = read_fields(pcap, *RAW_SEGMENTS)
        self.assertEqual(rows[again]["info"], "request cmd=3 seq=1 len=5 plain, "
                                              "request cmd=17 seq=1 len=7 plain")

    def test_bytes_that_are_not_frames_in_a_claimed_stream(self):
        f = self.frames
        noise = bytes(range(256)) * 20  # holds no magic, even cut in 1400-byte segments
        capture = tcp_pcap.Capture()
        c = conversation(capture)
        first = c.send(True, f.hello)[0]
        segments = c.send_chunks(True, noise)
        after = c.send(True, f.hello)[0]
        shifted = c.send(True, noise[:10] + f.hello)[0]
        pcap = self.write(capture, "noise.pcap")
        # Where a frame was due the bytes are read as a broken header once; the
        # rest, up to the next magic, is skipped.
        packets = {
            first: ([], f.hello),
            segments[0]: (["wrong magic 0x00010203", "body length 404298267 above 0x100000",
                           "1368 bytes skipped: not a frame"], None),
            segments[1]: (["1400 bytes skipped: not a frame"], None),
            segments[2]: (["1400 bytes skipped: not a frame"], None),
            segments[3]: (["920 bytes skipped: not a frame"], None),
            after: ([], f.hello),
            shifted: (["10 bytes skipped: not a frame"], f.hello),
        }
        self.assert_findings(pcap, {REASSEMBLY_ON: packets, REASSEMBLY_OFF: packets})
        self.assertEqual(read_fields(pcap)[shifted]["info"],
                         "10 bytes skipped: not a frame, request cmd=3 seq=1 len=5 plain")

    def test_packets_cut_by_the_snapshot_length(self):
        f = self.frames
        cases = [
            # 54 bytes of Ethernet, IP and TCP headers, then what is left of the payload.
            (70, ["header incomplete: 16 of 32 bytes present"]),
            (100, ["frame incomplete: 46 of 69 bytes present"]),
        ]
        for snaplen, messages in cases:
            capture = tcp_pcap.Capture(snaplen=snaplen)
            c = conversation(capture)
            one = c.send(True, f.hello)[0]
            two = c.send(True, f.hello + f.status)[0]
            pcap = self.write(capture, "snaplen-%d.pcap" % snaplen)
            # Only the first frame of a packet can be seen in part.
            packets = {one: (messages, None), two: (messages, None)}
            with self.subTest(snaplen=snaplen):
                self.assert_findings(pcap, {REASSEMBLY_ON: packets, REASSEMBLY_OFF: packets})

    def test_trailer_check_skipped_above_the_size_preference(self):
        small = pack("--body", "x" * 4096)
        large = pack("--body", "y" * 4097)
        wrong = large[:-32] + hashlib.md5(b"other").hexdigest().encode()
        capture = tcp_pcap.Capture()
        c = conversation(capture)
        packets = [c.send_chunks(True, frame)[-1] for frame in (small, large, wrong)]
        pcap = self.write(capture, "limit.pcap")
        limit = ("-o", "quillsec.check_trailer_max:4096")
        skipped = "trailer check skipped: body of 4097 bytes above the 4096-byte limit"
        rows = read_fields(pcap, *limit)
        self.assertEqual([(rows[p]["trailer_ok"], rows[p]["expert"]) for p in packets],
                         [("1", ""), ("", skipped), ("", skipped)])
        self.assertEqual(expert_summary(pcap, *limit), [("Notes", "Checksum", skipped)] * 2)
        # Without the limit every body is checked; with the check off nothing is said.
        rows = read_fields(pcap)
        self.assertEqual([rows[p]["trailer_ok"] for p in packets], ["1", "1", "0"])
        self.assertEqual(expert_summary(pcap, *limit, "-o", "quillsec.check_trailer:FALSE"), [])
        env = dict(os.environ, HOME=ARGS.home)
        prefs = subprocess.run([ARGS.tshark, "-G", "defaultprefs", "-X",
                                "lua_script:" + ARGS.dissector], env=env, capture_output=True,
                               text=True, timeout=60, check=True).stdout
        self.assertIn("#quillsec.check_trailer_max: 1048576\n", prefs)

    def test_trailer_check_switched_off(self):
        pcap, _, _ = self.broken_capture()
        off = ("-o", "quillsec.check_trailer:FALSE")
        rows = read_fields(pcap, *off)
        self.assertEqual({row["trailer_ok"] for row in rows.values()}, {""})
        findings = [summary for _, _, summary in expert_summary(pcap, *off)]
        self.assertIn("trailer is not 32 lowercase hex characters", findings)
        self.assertNotIn("trailer digest mismatch", findings)

    def test_request_side_by_port_or_first_frame(self):
        f = self.frames
        capture = tcp_pcap.Capture()
        c = conversation(capture)
        # The server's frame comes first, as in a capture that starts late.
        from_server = c.send(False, f.aes)[0]
        from_client = c.send(True, f.hello)[0]
        pcap = self.write(capture, "direction.pcap")
        cases = [
            ([], "request", "reply"),  # heuristic: the first sender makes requests
            (["-d", "tcp.port==47000,quillsec"], "reply", "request"),
            (["-o", "quillsec.ports:47000"], "reply", "request"),
            (["-o", "quillsec.ports:9,46990-47010"], "reply", "request"),
            (["-d", "tcp.port==51000,quillsec"], "request", "reply"),
        ]
        for options, server_side, client_side in cases:
            with self.subTest(options=options):
                rows = read_fields(pcap, *options)
                self.assertEqual(sorted(rows), [from_server, from_client])
                self.assertEqual(rows[from_server]["info"].split()[0], server_side)
                self.assertEqual(rows[from_client]["info"].split()[0], client_side)
                self.assert_frame(rows[from_client], f.hello,
                                  client_side + " cmd=3 seq=1 len=5 plain")

    def test_ports_preference_is_empty_by_default(self):
        env = dict(os.environ, HOME=ARGS.home)
        out = subprocess.run([ARGS.tshark, "-G", "defaultprefs", "-X",
                              "lua_script:" + ARGS.dissector], env=env, capture_output=True,
                             text=True, timeout=60, check=True).stdout
        self.assertIn("#quillsec.ports: \n", out)
        self.assertIn("#quillsec.check_trailer: TRUE\n", out)

    def test_installed_in_the_personal_plugins_folder(self):
        home = self.path("home")
        plugins = os.path.join(home, ".local", "lib", "wireshark", "plugins")
        os.makedirs(plugins)
        shutil.copy(ARGS.dissector, plugins)
        capture = tcp_pcap.Capture()
        packet = conversation(capture).send(True, self.frames.hello)[0]
        rows = read_fields(self.write(capture, "plugin.pcap"), home=home)
        self.assert_frame(rows[packet], self.frames.hello, "request cmd=3 seq=1 len=5 plain")


class LiveCapture:
    """tshark capturing frames on loopback, ephemeral ports only, into a file.

    A probe connection to a listener of ours shows when the capture sees
    packets: after start(), and again before stop() so that everything sent
    in between is in the file."""

    def __init__(self, pcap, body):
        self.pcap = pcap
        self.body = body
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))  # an ephemeral port, inside the filter
        self.listener.listen(16)
        self.probe_port = str(self.listener.getsockname()[1])
        self.seen = threading.Event()
        self.errors = []
        self.proc = None

    def start(self):
        """None when capturing, or the reason why not."""
        try:
            with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
                low, high = f.read().split()
        except OSError:
            low, high = "32768", "60999"
        # Loopback is busy while the suite runs, with other tests' frames too:
        # keep only segments that start with a frame's magic followed after
        # the header by this run's body (the demo's plain frames fit one
        # segment each), and the probe connection, so that nothing is lost to
        # a full capture buffer.
        payload = "((tcp[12:1] & 0xf0) >> 2)"
        capture_filter = ("tcp and host 127.0.0.1 and (port %s or (portrange %s-%s and "
                          "tcp[%s:4] = 0x%08x and tcp[%s + 32:4] = 0x%s))"
                          % (self.probe_port, low, high, payload, MAGIC, payload,
                             self.body[:4].hex()))
        env = dict(os.environ, HOME=ARGS.home)
        self.proc = subprocess.Popen(
            [ARGS.tshark, "-n", "-l", "-i", "lo", "-f", capture_filter, "-B", "16",
             "-a", "duration:180", "-w", self.pcap, "-P", "-T", "fields", "-e", "tcp.port"],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
        threading.Thread(target=self._read_packets, daemon=True).start()
        errors = threading.Thread(target=lambda: self.errors.extend(self.proc.stderr),
                                  daemon=True)
        errors.start()
        if self.probe(20):
            return None
        self.stop()
        errors.join(5)
        return "cannot capture on loopback: " + " ".join(line.strip() for line in self.errors)

    def _read_packets(self):
        for line in self.proc.stdout:
            if self.probe_port in line.strip().split(","):
                self.seen.set()

    def probe(self, seconds):
        """Connects to the listener until the capture shows it, for at most seconds."""
        self.seen.clear()
        deadline = time.monotonic() + seconds
        while self.proc.poll() is None and time.monotonic() < deadline:
            with socket.create_connection(("127.0.0.1", int(self.probe_port)), timeout=5):
                pass
            self.listener.accept()[0].close()
            if self.seen.wait(0.2):
                return True
        return False

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGINT)
            try:
                self.proc.wait(timeout=15)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(timeout=15)
        self.listener.close()


class LiveCaptureTest(unittest.TestCase):
    pcap = None
    body = None

    def test_demo_plain_exchange(self):
        rows = read_fields(self.pcap)
        ours = [packet for packet, row in rows.items() if row["body"] == self.body.hex()]
        self.assertEqual(len(ours), 2, rows)
        request, reply = (rows[p] for p in sorted(ours))
        for row in (request, reply):
            self.assertEqual(row["magic"], "0x9ebaace9")
            self.assertEqual(row["flag"], "0x00000000")
            self.assertEqual(row["body_len"], str(len(self.body)))
            self.assertEqual(row["trailer"], hashlib.md5(self.body).hexdigest())
            self.assertEqual(row["trailer_ok"], "1")
            self.assertEqual(row["expert"], "")
        self.assertTrue(request["info"].startswith("request cmd="), request["info"])
        self.assertTrue(reply["info"].startswith("reply cmd="), reply["info"])
        self.assertTrue(request["info"].endswith(" plain"), request["info"])


def run_live(work):
    pcap = os.path.join(work, "demo.pcapng")
    # The body starts with this run's own random bytes, which the capture
    # filter looks for.
    body = ("%s-dissector-live" % os.urandom(6).hex()).encode()
    capture = LiveCapture(pcap, body)
    reason = capture.start()
    if reason:
        print("SKIP: " + reason)
        return SKIP
    try:
        demo = subprocess.run([ARGS.tool, "demo", "--body", body.decode()], capture_output=True,
                              text=True, timeout=90)
        complete = capture.probe(20)
    finally:
        capture.stop()
    print(demo.stdout, end="")
    if demo.returncode != 0 or not complete:
        print("quillsec demo failed (%d) or the capture stalled: %s" % (demo.returncode,
                                                                          demo.stderr))
        return 1
    LiveCaptureTest.pcap, LiveCaptureTest.body = pcap, body
    suite = unittest.defaultTestLoader.loadTestsFromTestCase(LiveCaptureTest)
    return 0 if unittest.TextTestRunner(verbosity=2).run(suite).wasSuccessful() else 1


def dissector_loads():
    """Whether tshark takes the script; says why not. (Run as root, tshark
    reads scripts only when its init.lua sets run_user_scripts_when_superuser,
    as Debian's does.)"""
    result = subprocess.run([ARGS.tshark, "-G", "fields", "-X", "lua_script:" + ARGS.dissector],
                            env=dict(os.environ, HOME=ARGS.home), capture_output=True, text=True,
                            timeout=60)
    if "\tquillsec.trailer_ok\t" in result.stdout and "Lua" not in result.stderr:
        return True
    print("tshark did not load %s:\n%s" % (ARGS.dissector, result.stderr))
    return False


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--tool", required=True, help="the quillsec program")
    parser.add_argument("--dissector", required=True, help="quillsec.lua")
    parser.add_argument("--live", action="store_true", help="capture `quillsec demo` on lo")
    parser.add_argument("tests", nargs="*", help="test names for unittest")
    ARGS = parser.parse_args()
    ARGS.tshark = shutil.which("tshark")
    if not ARGS.tshark:
        print("SKIP: tshark is not installed (apt-get install tshark)")
        return SKIP
    with tempfile.TemporaryDirectory(prefix="quillsec-tshark-") as work:
        ARGS.home = work
        if not dissector_loads():
            return 1
        if ARGS.live:
            return run_live(work)
        loader = unittest.defaultTestLoader
        suite = (loader.loadTestsFromNames(ARGS.tests, sys.modules[__name__]) if ARGS.tests
                 else loader.loadTestsFromTestCase(DissectorTest))
        return 0 if unittest.TextTestRunner(verbosity=2).run(suite).wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
