-- quillsec frames in the packet analyser (tshark / Wireshark 4.0, Lua 5.2).
--
-- A frame is a 32-byte header of big-endian words (magic 0x9EBAACE9, version,
-- sequence, reserved, command, encryption flag, body length, tranlen), the
-- body, and a 32-byte trailer: the lowercase hex MD5 of the body as sent.
--
-- The dissector finds frames three ways: on the TCP ports of its "ports"
-- preference (empty by default), through Decode As
-- (tshark -d tcp.port==N,quillsec), and by the magic at the start of a TCP
-- segment, after which the whole conversation is taken as frames.
--
-- Whatever the capture holds, it shows expert findings rather than fail: a
-- header or frame cut short (TCP reassembly off, a short snapshot length) is
-- shown as far as it goes, and bytes that start no frame are skipped up to
-- the next magic.
--
-- Install: copy this file into the personal Lua plugins folder,
-- ~/.local/lib/wireshark/plugins/ (Wireshark shows the folder under
-- About > Folders; tshark -G folders prints it).

local quillsec = Proto("quillsec", "quillsec frame")

local MAGIC = 0x9EBAACE9
local MAGIC_BYTES = "\158\186\172\233"
local HEADER_LEN = 32
local TRAILER_LEN = 32
local MAX_BODY = 0x100000
local AES_FLAG = 0xFFFFFFFF

local f = quillsec.fields
f.magic = ProtoField.uint32("quillsec.magic", "Magic", base.HEX)
f.version = ProtoField.uint32("quillsec.version", "Version", base.HEX)
f.seq = ProtoField.uint32("quillsec.seq", "Sequence", base.DEC)
f.reserved = ProtoField.uint32("quillsec.reserved", "Reserved", base.HEX)
f.cmd = ProtoField.uint32("quillsec.cmd", "Command", base.DEC)
f.flag = ProtoField.uint32("quillsec.flag", "Encryption flag", base.HEX, nil, nil,
                           "0xffffffff: the body is AES-128-CBC; any other value: plain")
f.body_len = ProtoField.uint32("quillsec.body_len", "Body length", base.DEC)
f.tranlen = ProtoField.int32("quillsec.tranlen", "Tranlen", base.DEC)
f.body = ProtoField.bytes("quillsec.body", "Body")
f.trailer = ProtoField.string("quillsec.trailer", "Trailer")
f.trailer_ok = ProtoField.bool("quillsec.trailer_ok", "Trailer matches the body's MD5")
f.skipped = ProtoField.bytes("quillsec.skipped", "Skipped bytes")

local e_magic = ProtoExpert.new("quillsec.magic.wrong", "Wrong magic",
                                expert.group.MALFORMED, expert.severity.ERROR)
local e_body_len = ProtoExpert.new("quillsec.body_len.too_long", "Body length too long",
                                   expert.group.MALFORMED, expert.severity.ERROR)
local e_trailer_form = ProtoExpert.new("quillsec.trailer.not_hex", "Trailer is not hex",
                                       expert.group.MALFORMED, expert.severity.WARN)
local e_trailer_digest = ProtoExpert.new("quillsec.trailer.mismatch", "Trailer digest mismatch",
                                         expert.group.CHECKSUM, expert.severity.WARN)
local e_header_short = ProtoExpert.new("quillsec.header.incomplete", "Header incomplete",
                                       expert.group.REASSEMBLE, expert.severity.WARN)
local e_frame_short = ProtoExpert.new("quillsec.frame.incomplete", "Frame incomplete",
                                      expert.group.REASSEMBLE, expert.severity.WARN)
local e_skipped = ProtoExpert.new("quillsec.skipped", "Bytes skipped",
                                  expert.group.UNDECODED, expert.severity.WARN)
local e_unchecked = ProtoExpert.new("quillsec.trailer.unchecked", "Trailer not checked",
                                    expert.group.CHECKSUM, expert.severity.NOTE)
quillsec.experts = { e_magic, e_body_len, e_trailer_form, e_trailer_digest, e_header_short,
                     e_frame_short, e_skipped, e_unchecked }

quillsec.prefs.ports = Pref.range("TCP ports", "",
    "TCP ports whose traffic is decoded as quillsec frames; frames toward these ports are requests",
    65535)
quillsec.prefs.check_trailer = Pref.bool("Check the trailer digest", true,
    "Compute the MD5 of every body and compare it with the trailer (slow for large bodies)")
quillsec.prefs.check_trailer_max = Pref.uint("Largest body to check", MAX_BODY,
    "Bodies of more bytes than this are not digested; an expert note says the check was skipped")

-- MD5 (RFC 1321) over a Lua string, as 32 lowercase hex characters.
--
-- Written for speed in plain Lua 5.2: every step is unrolled, a block's
-- sixteen words come from one Struct.unpack, and the working values are left
-- unreduced between steps. bit32 takes its arguments modulo 2^32 and the
-- values stay below 2^40 within a block, so sums are exact, -1 - x stands for
-- bnot(x), and the disjoint halves of F and G can be added instead of or-ed.
-- Most of the time goes into bit32 calls: three a step at most.
local band, bor, bxor = bit32.band, bit32.bor, bit32.bxor
local lrotate, rshift = bit32.lrotate, bit32.rshift
local schar, srep, sformat = string.char, string.rep, string.format
local unpack = Struct.unpack
local WORDS = "<" .. srep("I4", 16)

-- The 64-byte blocks of s from position first to last (1-based) into st.
local function md5_blocks(st, s, first, last)
  local band, bor, bxor, lrotate, unpack, WORDS = band, bor, bxor, lrotate, unpack, WORDS
  local h0, h1, h2, h3 = st[1], st[2], st[3], st[4]
  for i = first, last, 64 do
    local x0, x1, x2, x3, x4, x5, x6, x7, x8, x9, x10, x11, x12, x13, x14, x15 =
      unpack(WORDS, s, i)
    local a, b, c, d = h0, h1, h2, h3
    -- Round 1: F = (b & c) | (~b & d), its two halves added
    a = lrotate(a + band(b, c) + band(-1 - b, d) + x0 + 0xd76aa478, 7) + b
    d = lrotate(d + band(a, b) + band(-1 - a, c) + x1 + 0xe8c7b756, 12) + a
    c = lrotate(c + band(d, a) + band(-1 - d, b) + x2 + 0x242070db, 17) + d
    b = lrotate(b + band(c, d) + band(-1 - c, a) + x3 + 0xc1bdceee, 22) + c
    a = lrotate(a + band(b, c) + band(-1 - b, d) + x4 + 0xf57c0faf, 7) + b
    d = lrotate(d + band(a, b) + band(-1 - a, c) + x5 + 0x4787c62a, 12) + a
    c = lrotate(c + band(d, a) + band(-1 - d, b) + x6 + 0xa8304613, 17) + d
    b = lrotate(b + band(c, d) + band(-1 - c, a) + x7 + 0xfd469501, 22) + c
    a = lrotate(a + band(b, c) + band(-1 - b, d) + x8 + 0x698098d8, 7) + b
    d = lrotate(d + band(a, b) + band(-1 - a, c) + x9 + 0x8b44f7af, 12) + a
    c = lrotate(c + band(d, a) + band(-1 - d, b) + x10 + 0xffff5bb1, 17) + d
    b = lrotate(b + band(c, d) + band(-1 - c, a) + x11 + 0x895cd7be, 22) + c
    a = lrotate(a + band(b, c) + band(-1 - b, d) + x12 + 0x6b901122, 7) + b
    d = lrotate(d + band(a, b) + band(-1 - a, c) + x13 + 0xfd987193, 12) + a
    c = lrotate(c + band(d, a) + band(-1 - d, b) + x14 + 0xa679438e, 17) + d
    b = lrotate(b + band(c, d) + band(-1 - c, a) + x15 + 0x49b40821, 22) + c
    -- Round 2: G = (b & d) | (c & ~d), likewise
    a = lrotate(a + band(b, d) + band(c, -1 - d) + x1 + 0xf61e2562, 5) + b
    d = lrotate(d + band(a, c) + band(b, -1 - c) + x6 + 0xc040b340, 9) + a
    c = lrotate(c + band(d, b) + band(a, -1 - b) + x11 + 0x265e5a51, 14) + d
    b = lrotate(b + band(c, a) + band(d, -1 - a) + x0 + 0xe9b6c7aa, 20) + c
    a = lrotate(a + band(b, d) + band(c, -1 - d) + x5 + 0xd62f105d, 5) + b
    d = lrotate(d + band(a, c) + band(b, -1 - c) + x10 + 0x02441453, 9) + a
    c = lrotate(c + band(d, b) + band(a, -1 - b) + x15 + 0xd8a1e681, 14) + d
    b = lrotate(b + band(c, a) + band(d, -1 - a) + x4 + 0xe7d3fbc8, 20) + c
    a = lrotate(a + band(b, d) + band(c, -1 - d) + x9 + 0x21e1cde6, 5) + b
    d = lrotate(d + band(a, c) + band(b, -1 - c) + x14 + 0xc33707d6, 9) + a
    c = lrotate(c + band(d, b) + band(a, -1 - b) + x3 + 0xf4d50d87, 14) + d
    b = lrotate(b + band(c, a) + band(d, -1 - a) + x8 + 0x455a14ed, 20) + c
    a = lrotate(a + band(b, d) + band(c, -1 - d) + x13 + 0xa9e3e905, 5) + b
    d = lrotate(d + band(a, c) + band(b, -1 - c) + x2 + 0xfcefa3f8, 9) + a
    c = lrotate(c + band(d, b) + band(a, -1 - b) + x7 + 0x676f02d9, 14) + d
    b = lrotate(b + band(c, a) + band(d, -1 - a) + x12 + 0x8d2a4c8a, 20) + c
    -- Round 3: H = b ^ c ^ d
    a = lrotate(a + bxor(b, c, d) + x5 + 0xfffa3942, 4) + b
    d = lrotate(d + bxor(a, b, c) + x8 + 0x8771f681, 11) + a
    c = lrotate(c + bxor(d, a, b) + x11 + 0x6d9d6122, 16) + d
    b = lrotate(b + bxor(c, d, a) + x14 + 0xfde5380c, 23) + c
    a = lrotate(a + bxor(b, c, d) + x1 + 0xa4beea44, 4) + b
    d = lrotate(d + bxor(a, b, c) + x4 + 0x4bdecfa9, 11) + a
    c = lrotate(c + bxor(d, a, b) + x7 + 0xf6bb4b60, 16) + d
    b = lrotate(b + bxor(c, d, a) + x10 + 0xbebfbc70, 23) + c
    a = lrotate(a + bxor(b, c, d) + x13 + 0x289b7ec6, 4) + b
    d = lrotate(d + bxor(a, b, c) + x0 + 0xeaa127fa, 11) + a
    c = lrotate(c + bxor(d, a, b) + x3 + 0xd4ef3085, 16) + d
    b = lrotate(b + bxor(c, d, a) + x6 + 0x04881d05, 23) + c
    a = lrotate(a + bxor(b, c, d) + x9 + 0xd9d4d039, 4) + b
    d = lrotate(d + bxor(a, b, c) + x12 + 0xe6db99e5, 11) + a
    c = lrotate(c + bxor(d, a, b) + x15 + 0x1fa27cf8, 16) + d
    b = lrotate(b + bxor(c, d, a) + x2 + 0xc4ac5665, 23) + c
    -- Round 4: I = c ^ (b | ~d)
    a = lrotate(a + bxor(c, bor(b, -1 - d)) + x0 + 0xf4292244, 6) + b
    d = lrotate(d + bxor(b, bor(a, -1 - c)) + x7 + 0x432aff97, 10) + a
    c = lrotate(c + bxor(a, bor(d, -1 - b)) + x14 + 0xab9423a7, 15) + d
    b = lrotate(b + bxor(d, bor(c, -1 - a)) + x5 + 0xfc93a039, 21) + c
    a = lrotate(a + bxor(c, bor(b, -1 - d)) + x12 + 0x655b59c3, 6) + b
    d = lrotate(d + bxor(b, bor(a, -1 - c)) + x3 + 0x8f0ccc92, 10) + a
    c = lrotate(c + bxor(a, bor(d, -1 - b)) + x10 + 0xffeff47d, 15) + d
    b = lrotate(b + bxor(d, bor(c, -1 - a)) + x1 + 0x85845dd1, 21) + c
    a = lrotate(a + bxor(c, bor(b, -1 - d)) + x8 + 0x6fa87e4f, 6) + b
    d = lrotate(d + bxor(b, bor(a, -1 - c)) + x15 + 0xfe2ce6e0, 10) + a
    c = lrotate(c + bxor(a, bor(d, -1 - b)) + x6 + 0xa3014314, 15) + d
    b = lrotate(b + bxor(d, bor(c, -1 - a)) + x13 + 0x4e0811a1, 21) + c
    a = lrotate(a + bxor(c, bor(b, -1 - d)) + x4 + 0xf7537e82, 6) + b
    d = lrotate(d + bxor(b, bor(a, -1 - c)) + x11 + 0xbd3af235, 10) + a
    c = lrotate(c + bxor(a, bor(d, -1 - b)) + x2 + 0x2ad7d2bb, 15) + d
    b = lrotate(b + bxor(d, bor(c, -1 - a)) + x9 + 0xeb86d391, 21) + c
    h0, h1 = (h0 + a) % 0x100000000, (h1 + b) % 0x100000000
    h2, h3 = (h2 + c) % 0x100000000, (h3 + d) % 0x100000000
  end
  st[1], st[2], st[3], st[4] = h0, h1, h2, h3
end

local function le_bytes(v)
  return schar(band(v, 0xff), band(rshift(v, 8), 0xff), band(rshift(v, 16), 0xff),
               band(rshift(v, 24), 0xff))
end

local function md5_hex(s)
  local st = { 0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476 }
  local n = #s
  local full = n - n % 64
  if full > 0 then md5_blocks(st, s, 1, full) end
  -- The tail, the 0x80 byte, zeros up to 56 mod 64, and the length in bits.
  local bits = n * 8
  local tail = s:sub(full + 1) .. "\128" .. srep("\0", (55 - n % 64) % 64) ..
               le_bytes(bits % 0x100000000) .. le_bytes(math.floor(bits / 0x100000000))
  md5_blocks(st, tail, 1, #tail)
  local out = {}
  for k = 1, 4 do
    local v = st[k]
    out[k] = sformat("%02x%02x%02x%02x", band(v, 0xff), band(rshift(v, 8), 0xff),
                     band(rshift(v, 16), 0xff), band(rshift(v, 24), 0xff))
  end
  return table.concat(out)
end

-- Ports of the preference, as a set, for telling requests from replies.
local pref_ports = {}
local registered_ports = ""

local function parse_ports(text)
  local set = {}
  for part in text:gmatch("[^,%s]+") do
    local lo, hi = part:match("^(%d+)%-(%d+)$")
    lo = tonumber(lo or part)
    hi = tonumber(hi or part)
    if lo and hi then
      for p = lo, math.min(hi, 65535) do set[p] = true end
    end
  end
  return set
end

function quillsec.prefs_changed()
  local ports = quillsec.prefs.ports or ""
  if ports == registered_ports then return end
  local tcp_port = DissectorTable.get("tcp.port")
  if registered_ports ~= "" then tcp_port:remove(registered_ports, quillsec) end
  if ports ~= "" then tcp_port:add(ports, quillsec) end
  registered_ports = ports
  pref_ports = parse_ports(ports)
end

-- Per TCP conversation: whether the heuristic found it, and which endpoint
-- sent its first frame.
local tcp_stream = Field.new("tcp.stream")
local conversations = {}
-- Per one-way flow (source and destination address and port): whether its
-- last data ended inside a frame or in bytes that are not one, so that its
-- next segment does not start where a frame is due. Flows are told apart by
-- address rather than by TCP fields, which are empty when the first pass
-- builds no tree.
local flows = {}
-- Packets whose data does not start where a frame is due, found on the first
-- pass and kept for the passes after it.
local out_of_step = {}

function quillsec.init()
  conversations = {}
  flows = {}
  out_of_step = {}
end

local function conversation_of(pinfo)
  local key
  local streams = { tcp_stream() }
  if #streams > 0 then
    key = "tcp." .. tostring(streams[#streams].value)
  else
    key = tostring(pinfo.src) .. ":" .. pinfo.src_port .. "-" .. tostring(pinfo.dst) .. ":" ..
          pinfo.dst_port
  end
  local c = conversations[key]
  if not c then
    c = {}
    conversations[key] = c
  end
  return c
end

-- A request goes toward the preference's or Decode As port; without one,
-- the endpoint that sent the conversation's first frame makes the requests.
local function is_request(pinfo, conv)
  local sp, dp = pinfo.src_port, pinfo.dst_port
  local to_pref, from_pref = pref_ports[dp] == true, pref_ports[sp] == true
  if to_pref ~= from_pref then return to_pref end
  if not conv.heuristic and sp ~= dp then
    -- Called from the TCP port table: match_uint is the port that matched.
    local m = pinfo.match_uint
    if m == dp then return true end
    if m == sp then return false end
  end
  local src = tostring(pinfo.src)
  if not conv.first_src then
    conv.first_src, conv.first_port = src, sp
  end
  return conv.first_src == src and conv.first_port == sp
end

local function direction_of(pinfo)
  return is_request(pinfo, conversation_of(pinfo)) and "request" or "reply"
end

-- Where the next magic starts at or after offset from, or else where one cut
-- off by the end of the data may start, or else the end. Read in windows, so
-- that many short runs before frames cost no more than one long one.
local function next_magic(tvb, from)
  local n = tvb:len()
  local pos = from
  while n - pos >= 4 do
    local len = math.min(n - pos, 4096)
    local found = tvb:raw(pos, len):find(MAGIC_BYTES, 1, true)
    if found then return pos + found - 1 end
    pos = pos + len - 3 -- a magic may straddle two windows
  end
  for k = math.min(3, n - from), 1, -1 do
    if tvb:raw(n - k, k) == MAGIC_BYTES:sub(1, k) then return n - k end
  end
  return n
end

-- TCP hands the dissector its data in pieces: a frame, a header cut short,
-- a broken header with the bytes after it up to the next magic, or bytes
-- skipped up to the next magic. pdu_length measures the piece at an offset,
-- and TCP then calls dissect_piece on it; a wrong magic is shown as a broken
-- header only where a frame was due, not in the middle of skipped bytes.
local stream_in_step -- the data in hand starts where a frame is due
local piece_in_step -- the piece last measured starts where a frame is due
local ends_in_step -- the data in hand ends where a frame is due

-- The length of the piece at offset, or 0 for TCP to add the next segment;
-- and whether it is a frame (or a header cut short) rather than bytes to skip.
local function piece_length(tvb, offset, can_wait)
  local avail = tvb:len() - offset
  local head = tvb:raw(offset, math.min(avail, 4))
  if head == MAGIC_BYTES:sub(1, #head) then
    if avail < HEADER_LEN then return can_wait and 0 or HEADER_LEN, true end
    local body_len = tvb(offset + 24, 4):uint()
    if body_len <= MAX_BODY then return HEADER_LEN + body_len + TRAILER_LEN, true end
    return next_magic(tvb, offset + HEADER_LEN) - offset, false
  end
  local stop = next_magic(tvb, offset + 1)
  -- A broken header that a segment boundary cuts is shown whole, as a frame's would be.
  if piece_in_step and can_wait and avail < HEADER_LEN and stop == tvb:len() then return 0, true end
  return stop - offset, false
end

local function pdu_length(tvb, pinfo, offset)
  local can_wait = pinfo.can_desegment > 0
  piece_in_step = offset > 0 or stream_in_step
  local len, is_frame = piece_length(tvb, offset, can_wait)
  if len == 0 then
    ends_in_step = true
    return 0
  end
  local present, stop = tvb:len(), offset + len
  if is_frame then
    ends_in_step = stop <= present or can_wait
  else
    ends_in_step = stop < present
  end
  -- A piece that reaches bytes the capture did not keep takes them all, as
  -- nothing after them can be read.
  local total = tvb:reported_len()
  if total > present and stop >= present then
    ends_in_step = false
    len = math.max(len, total - offset)
  end
  return len
end

-- The first frame of a packet replaces TCP's Info text; later ones append.
local function show_info(pinfo, text)
  if tostring(pinfo.cols.protocol) ~= "quillsec" then
    pinfo.cols.protocol:set("quillsec")
    pinfo.cols.info:set(text)
  else
    pinfo.cols.info:append(", " .. text)
  end
end

local HEADER_FIELDS = { f.magic, f.version, f.seq, f.reserved, f.cmd, f.flag, f.body_len,
                        f.tranlen }

-- The header words that are present; returns the items of the magic and the body length.
local function add_header(item, tvb)
  local items = {}
  for k, field in ipairs(HEADER_FIELDS) do
    if 4 * k > tvb:len() then break end
    items[k] = item:add(field, tvb(4 * k - 4, 4))
  end
  if items[6] then
    items[6]:append_text(tvb(20, 4):uint() == AES_FLAG and " (AES)" or " (plain)")
  end
  return items[1], items[7]
end

local function skipped_text(count)
  return sformat("%s bytes skipped: not a frame", count)
end

-- Numbers go through %s (Lua prints whole numbers of up to 14 digits exactly): %d
-- refuses values above 2^31 where a C long has 32 bits, as on Windows.
local function show_frame(tvb, pinfo, tree, body_len)
  local present, len = tvb:len(), HEADER_LEN + body_len + TRAILER_LEN
  local direction = direction_of(pinfo)
  local item = tree:add(quillsec, tvb:range(0, present))
  add_header(item, tvb)
  local seq = tvb(8, 4):uint()
  local cmd = tvb(16, 4):uint()
  local body_text = tvb(20, 4):uint() == AES_FLAG and "AES" or "plain"
  local info = sformat("%s cmd=%s seq=%s len=%s %s", direction, cmd, seq, body_len, body_text)
  item:append_text(sformat(", %s, cmd %s, seq %s, %s body bytes %s", direction, cmd, seq,
                           body_len, body_text))
  local body_present = math.min(body_len, present - HEADER_LEN)
  if body_present > 0 then item:add(f.body, tvb(HEADER_LEN, body_present)) end

  if present < len then
    -- TCP reassembly is off, or the capture kept only the packet's start.
    local text = sformat("frame incomplete: %s of %s bytes present", present, len)
    item:add_proto_expert_info(e_frame_short, text)
    show_info(pinfo, info .. ", " .. text)
    return present
  end

  local trailer_range = tvb(HEADER_LEN + body_len, TRAILER_LEN)
  local trailer = trailer_range:raw()
  local trailer_item = item:add(f.trailer, trailer_range)
  local well_formed = trailer:find("^[0-9a-f]+$") ~= nil
  if not well_formed then
    trailer_item:add_proto_expert_info(e_trailer_form, "trailer is not 32 lowercase hex characters")
  end
  local limit = quillsec.prefs.check_trailer_max
  if quillsec.prefs.check_trailer and body_len > limit then
    trailer_item:add_proto_expert_info(e_unchecked, sformat(
        "trailer check skipped: body of %s bytes above the %s-byte limit", body_len, limit))
  elseif quillsec.prefs.check_trailer then
    local ok = well_formed and md5_hex(tvb:raw(HEADER_LEN, body_len)) == trailer
    item:add(f.trailer_ok, trailer_range, ok):set_generated()
    if well_formed and not ok then
      trailer_item:add_proto_expert_info(e_trailer_digest, "trailer digest mismatch")
    end
  end

  show_info(pinfo, info)
  return len
end

local function show_short_header(tvb, pinfo, tree)
  local present = tvb:len()
  local direction = direction_of(pinfo)
  local item = tree:add(quillsec, tvb:range(0, present))
  add_header(item, tvb)
  local text = sformat("header incomplete: %s of 32 bytes present", present)
  item:append_text(", " .. text)
  item:add_proto_expert_info(e_header_short, text)
  show_info(pinfo, direction .. " " .. text)
  return present
end

-- A wrong magic or an over-long body: the header alone, then the bytes up to the next magic.
local function show_broken_header(tvb, pinfo, tree)
  local present, len = tvb:len(), tvb:reported_len()
  local direction = direction_of(pinfo)
  local item = tree:add(quillsec, tvb:range(0, present))
  local magic_item, len_item = add_header(item, tvb)
  local magic = tvb(0, 4):uint()
  local body_len = tvb(24, 4):uint()
  local problems = {}
  if magic ~= MAGIC then
    problems[#problems + 1] = sformat("wrong magic 0x%08x", magic)
    magic_item:add_proto_expert_info(e_magic, problems[#problems])
  end
  if body_len > MAX_BODY then
    problems[#problems + 1] = sformat("body length %s above 0x100000", body_len)
    len_item:add_proto_expert_info(e_body_len, problems[#problems])
  end
  if len > HEADER_LEN then
    problems[#problems + 1] = skipped_text(len - HEADER_LEN)
    local skipped = item
    if present > HEADER_LEN then
      skipped = item:add(f.skipped, tvb(HEADER_LEN, present - HEADER_LEN))
    end
    skipped:add_proto_expert_info(e_skipped, problems[#problems])
  end
  item:append_text(", header only: " .. table.concat(problems, ", "))
  show_info(pinfo, direction .. " header, " .. table.concat(problems, ", "))
  return present
end

local function show_skipped(tvb, pinfo, tree)
  local present = tvb:len()
  local text = skipped_text(tvb:reported_len())
  local item = tree:add(quillsec, tvb:range(0, present))
  item:append_text(", " .. text)
  item:add(f.skipped, tvb:range(0, present)):add_proto_expert_info(e_skipped, text)
  show_info(pinfo, text)
  return present
end

local function dissect_piece(tvb, pinfo, tree)
  local present = tvb:len()
  local head = tvb:raw(0, math.min(present, 4))
  local magic_ok = head == MAGIC_BYTES:sub(1, #head)
  if magic_ok and present < HEADER_LEN then return show_short_header(tvb, pinfo, tree) end
  if magic_ok then
    local body_len = tvb(24, 4):uint()
    if body_len <= MAX_BODY then return show_frame(tvb, pinfo, tree, body_len) end
  end
  if magic_ok or (piece_in_step and present >= HEADER_LEN) then
    return show_broken_header(tvb, pinfo, tree)
  end
  return show_skipped(tvb, pinfo, tree)
end

-- Called directly by the heuristic too: going through the registered
-- handle would be a new dissector call, which takes away TCP's offer to
-- reassemble.
local function dissect_stream(tvb, pinfo, tree)
  local key = tostring(pinfo.src) .. ":" .. pinfo.src_port .. ">" .. tostring(pinfo.dst) .. ":" ..
              pinfo.dst_port
  local flow = flows[key]
  if not flow then
    flow = {}
    flows[key] = flow
  end
  if pinfo.visited then
    stream_in_step = not out_of_step[pinfo.number]
  else
    stream_in_step = not flow.out_of_step
    if not stream_in_step then out_of_step[pinfo.number] = true end
  end
  ends_in_step = true
  -- A minimum of one byte, so that skipped bytes before a frame may be fewer than a header.
  dissect_tcp_pdus(tvb, tree, 1, pdu_length, dissect_piece, true)
  if not pinfo.visited then flow.out_of_step = not ends_in_step end
  return tvb:len()
end
quillsec.dissector = dissect_stream

local function heuristic(tvb, pinfo, tree)
  if tvb:len() < 4 or tvb(0, 4):uint() ~= MAGIC then return false end
  conversation_of(pinfo).heuristic = true
  pinfo.conversation = quillsec
  dissect_stream(tvb, pinfo, tree)
  return true
end

DissectorTable.get("tcp.port"):add_for_decode_as(quillsec)
quillsec:register_heuristic("tcp", heuristic)
