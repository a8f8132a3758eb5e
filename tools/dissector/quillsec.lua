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
-- Install: copy this file into the personal Lua plugins folder,
-- ~/.local/lib/wireshark/plugins/ (Wireshark shows the folder under
-- About > Folders; tshark -G folders prints it).

local quillsec = Proto("quillsec", "quillsec frame")

local MAGIC = 0x9EBAACE9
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

local e_magic = ProtoExpert.new("quillsec.magic.wrong", "Wrong magic",
                                expert.group.MALFORMED, expert.severity.ERROR)
local e_body_len = ProtoExpert.new("quillsec.body_len.too_long", "Body length too long",
                                   expert.group.MALFORMED, expert.severity.ERROR)
local e_trailer_form = ProtoExpert.new("quillsec.trailer.not_hex", "Trailer is not hex",
                                       expert.group.MALFORMED, expert.severity.WARN)
local e_trailer_digest = ProtoExpert.new("quillsec.trailer.mismatch", "Trailer digest mismatch",
                                         expert.group.CHECKSUM, expert.severity.WARN)
quillsec.experts = { e_magic, e_body_len, e_trailer_form, e_trailer_digest }

quillsec.prefs.ports = Pref.range("TCP ports", "",
    "TCP ports whose traffic is decoded as quillsec frames; frames toward these ports are requests",
    65535)
quillsec.prefs.check_trailer = Pref.bool("Check the trailer digest", true,
    "Compute the MD5 of every body and compare it with the trailer (slow for large bodies)")

-- MD5 (RFC 1321) over a Lua string, as 32 lowercase hex characters.
local band, bor, bxor, bnot = bit32.band, bit32.bor, bit32.bxor, bit32.bnot
local lrotate, rshift = bit32.lrotate, bit32.rshift
local sbyte, schar, srep, sformat = string.byte, string.char, string.rep, string.format

local MD5_K = {
  0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee,
  0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
  0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be,
  0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
  0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa,
  0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
  0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed,
  0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
  0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c,
  0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
  0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05,
  0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
  0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039,
  0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
  0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1,
  0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
}
local MD5_S = { 7, 12, 17, 22, 5, 9, 14, 20, 4, 11, 16, 23, 6, 10, 15, 21 }

-- One 64-byte block of s starting at position i (1-based) into the state.
local function md5_block(st, s, i)
  local x = {}
  for j = 0, 15 do
    local b0, b1, b2, b3 = sbyte(s, i + 4 * j, i + 4 * j + 3)
    x[j] = b0 + b1 * 0x100 + b2 * 0x10000 + b3 * 0x1000000
  end
  local a, b, c, d = st[1], st[2], st[3], st[4]
  for j = 0, 63 do
    local fn, g
    if j < 16 then
      fn, g = bor(band(b, c), band(bnot(b), d)), j
    elseif j < 32 then
      fn, g = bor(band(d, b), band(bnot(d), c)), (5 * j + 1) % 16
    elseif j < 48 then
      fn, g = bxor(b, c, d), (3 * j + 5) % 16
    else
      fn, g = bxor(c, bor(b, bnot(d))), (7 * j) % 16
    end
    local shift = MD5_S[4 * math.floor(j / 16) + j % 4 + 1]
    a, d, c, b = d, c, b, band(b + lrotate(a + fn + MD5_K[j + 1] + x[g], shift), 0xffffffff)
  end
  st[1] = band(st[1] + a, 0xffffffff)
  st[2] = band(st[2] + b, 0xffffffff)
  st[3] = band(st[3] + c, 0xffffffff)
  st[4] = band(st[4] + d, 0xffffffff)
end

local function le_bytes(v)
  return schar(band(v, 0xff), band(rshift(v, 8), 0xff), band(rshift(v, 16), 0xff),
               band(rshift(v, 24), 0xff))
end

local function md5_hex(s)
  local st = { 0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476 }
  local n = #s
  local full = n - n % 64
  for i = 1, full, 64 do md5_block(st, s, i) end
  -- The tail, the 0x80 byte, zeros up to 56 mod 64, and the length in bits.
  local bits = n * 8
  local tail = s:sub(full + 1) .. "\128" .. srep("\0", (55 - n % 64) % 64) ..
               le_bytes(bits % 0x100000000) .. le_bytes(math.floor(bits / 0x100000000))
  for i = 1, #tail, 64 do md5_block(st, tail, i) end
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

function quillsec.init()
  conversations = {}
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

local function pdu_length(tvb, pinfo, offset)
  local magic = tvb(offset, 4):uint()
  local body_len = tvb(offset + 24, 4):uint()
  if magic ~= MAGIC or body_len > MAX_BODY then return HEADER_LEN end
  return HEADER_LEN + body_len + TRAILER_LEN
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

-- Numbers go through %s (Lua prints whole numbers of up to 14 digits exactly): %d
-- refuses values above 2^31 where a C long has 32 bits, as on Windows.
local function dissect_frame(tvb, pinfo, tree)
  local magic = tvb(0, 4):uint()
  local body_len = tvb(24, 4):uint()
  local header_only = magic ~= MAGIC or body_len > MAX_BODY
  local len = header_only and HEADER_LEN or HEADER_LEN + body_len + TRAILER_LEN
  local direction = is_request(pinfo, conversation_of(pinfo)) and "request" or "reply"
  local encrypted = tvb(20, 4):uint() == AES_FLAG

  local item = tree:add(quillsec, tvb(0, len))
  local magic_item = item:add(f.magic, tvb(0, 4))
  item:add(f.version, tvb(4, 4))
  item:add(f.seq, tvb(8, 4))
  item:add(f.reserved, tvb(12, 4))
  item:add(f.cmd, tvb(16, 4))
  item:add(f.flag, tvb(20, 4)):append_text(encrypted and " (AES)" or " (plain)")
  local len_item = item:add(f.body_len, tvb(24, 4))
  item:add(f.tranlen, tvb(28, 4))

  if header_only then
    local problems = {}
    if magic ~= MAGIC then
      problems[#problems + 1] = sformat("wrong magic 0x%08x", magic)
      magic_item:add_proto_expert_info(e_magic, problems[#problems])
    end
    if body_len > MAX_BODY then
      problems[#problems + 1] = sformat("body length %s above 0x100000", body_len)
      len_item:add_proto_expert_info(e_body_len, problems[#problems])
    end
    item:append_text(", header only: " .. table.concat(problems, ", "))
    show_info(pinfo, direction .. " header, " .. table.concat(problems, ", "))
    return len
  end

  local seq = tvb(8, 4):uint()
  local cmd = tvb(16, 4):uint()
  local body_text = encrypted and "AES" or "plain"
  item:append_text(sformat(", %s, cmd %s, seq %s, %s body bytes %s", direction, cmd, seq,
                           body_len, body_text))
  if body_len > 0 then item:add(f.body, tvb(HEADER_LEN, body_len)) end

  local trailer_range = tvb(HEADER_LEN + body_len, TRAILER_LEN)
  local trailer = trailer_range:raw()
  local trailer_item = item:add(f.trailer, trailer_range)
  local well_formed = trailer:find("^[0-9a-f]+$") ~= nil
  if not well_formed then
    trailer_item:add_proto_expert_info(e_trailer_form, "trailer is not 32 lowercase hex characters")
  end
  if quillsec.prefs.check_trailer then
    local ok = well_formed and md5_hex(tvb:raw(HEADER_LEN, body_len)) == trailer
    item:add(f.trailer_ok, trailer_range, ok):set_generated()
    if well_formed and not ok then
      trailer_item:add_proto_expert_info(e_trailer_digest, "trailer digest mismatch")
    end
  end

  show_info(pinfo, sformat("%s cmd=%s seq=%s len=%s %s", direction, cmd, seq, body_len, body_text))
  return len
end

-- Called directly by the heuristic too: going through the registered
-- handle would be a new dissector call, which takes away TCP's offer to
-- reassemble.
local function dissect_stream(tvb, pinfo, tree)
  dissect_tcp_pdus(tvb, tree, HEADER_LEN, pdu_length, dissect_frame, true)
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
