"""Classic pcap files holding IPv4 TCP conversations, for reading back with tshark.

A conversation starts with the three-way handshake and then carries data
segments with explicit sequence numbers, so the reader's TCP reassembly sees
exactly the segment boundaries a test asks for.
"""

import struct

LINKTYPE_ETHERNET = 1
TCP_FIN, TCP_SYN, TCP_PSH, TCP_ACK = 0x01, 0x02, 0x08, 0x10


def _checksum(data):
    if len(data) % 2:
        data += b"\0"
    total = sum(struct.unpack("!%dH" % (len(data) // 2), data))
    while total > 0xFFFF:
        total = (total & 0xFFFF) + (total >> 16)
    return ~total & 0xFFFF


def _ip4(text):
    return bytes(int(part) for part in text.split("."))


class Capture:
    """Packets in time order; write() stores them as a classic pcap file,
    each cut to at most snaplen bytes as a capture with that snapshot length would."""

    def __init__(self, snaplen=262144):
        self.packets = []
        self.snaplen = snaplen
        self.time_us = 1_700_000_000 * 1_000_000

    def add(self, frame):
        self.time_us += 1000
        self.packets.append((self.time_us, frame))
        return len(self.packets)  # the packet's number as tshark counts them

    def write(self, path):
        with open(path, "wb") as out:
            out.write(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, self.snaplen,
                                  LINKTYPE_ETHERNET))
            for time_us, frame in self.packets:
                sec, usec = divmod(time_us, 1_000_000)
                kept = frame[:self.snaplen]
                out.write(struct.pack("<IIII", sec, usec, len(kept), len(frame)))
                out.write(kept)


class Endpoint:
    def __init__(self, ip, port, mac, isn):
        self.ip, self.port, self.mac = _ip4(ip), port, mac
        self.next_seq = isn  # the sequence number of the next byte this side sends


class Conversation:
    """One TCP connection from client to server inside a Capture."""

    def __init__(self, capture, client, server, client_isn=1000, server_isn=50000):
        self.capture = capture
        self.client = Endpoint(client[0], client[1], b"\x02\0\0\0\0\x01", client_isn)
        self.server = Endpoint(server[0], server[1], b"\x02\0\0\0\0\x02", server_isn)
        self.ip_id = 1

    def _segment(self, src, dst, flags, payload=b""):
        tcp = struct.pack("!HHIIBBHHH", src.port, dst.port, src.next_seq,
                          dst.next_seq if flags & TCP_ACK else 0, 5 << 4, flags, 65535, 0, 0)
        pseudo = src.ip + dst.ip + struct.pack("!BBH", 0, 6, len(tcp) + len(payload))
        tcp = tcp[:16] + struct.pack("!H", _checksum(pseudo + tcp + payload)) + tcp[18:]
        ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(tcp) + len(payload), self.ip_id,
                         0x4000, 64, 6, 0, src.ip, dst.ip)
        ip = ip[:10] + struct.pack("!H", _checksum(ip)) + ip[12:]
        self.ip_id += 1
        src.next_seq += len(payload) + (1 if flags & (TCP_SYN | TCP_FIN) else 0)
        return self.capture.add(dst.mac + src.mac + b"\x08\x00" + ip + tcp + payload)

    def handshake(self):
        self._segment(self.client, self.server, TCP_SYN)
        self._segment(self.server, self.client, TCP_SYN | TCP_ACK)
        self._segment(self.client, self.server, TCP_ACK)
        return self

    def send(self, from_client, data, cuts=()):
        """Sends data in segments cut at the given offsets; returns their packet numbers."""
        src, dst = (self.client, self.server) if from_client else (self.server, self.client)
        bounds = [0, *cuts, len(data)]
        return [self._segment(src, dst, TCP_PSH | TCP_ACK, data[a:b])
                for a, b in zip(bounds, bounds[1:])]

    def send_chunks(self, from_client, data, size=1400):
        """Sends data in segments of at most size bytes."""
        return self.send(from_client, data, range(size, len(data), size))
