// The four packet functions against the independent frame encoder and
// decoder, with every result code and its lines.
#include <gtest/gtest.h>
#include <openssl/err.h>

#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/mman.h>
#endif

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "support/run_command.h"

#include "quillsec.h"
#include "reference_frame.h"
#include "support/log_capture.h"
#include "support/sequence.h"

namespace quillsec::test {
namespace {

const std::string key = "0123456789abcdef";  // 16 bytes
// Also 16 bytes long, so using it passes the key checks and fails only in the decryption.
const std::string other_key = "fedcba9876543210";

bytes text(const std::string &s) {
  return bytes(s.begin(), s.end());
}

// The i / 256 term keeps the bytes from repeating every 256: with seed 1, byte 0 is 7 but byte 256
// is 8. A block copied to or from the wrong place therefore shows up in a comparison.
bytes pattern(std::size_t n, unsigned seed = 1) {
  bytes b(n);
  for (std::size_t i = 0; i < n; ++i)
    b[i] = static_cast<unsigned char>(i * 31 + seed * 7 + i / 256);
  return b;
}

// ssl_assemble_msg into a buffer with room to spare; the frame is cut to
// the reported length. Fails the test on a non-zero result.
bytes assemble(std::uint32_t cmd, const char *k, const bytes &body, int tranlen, int mode) {
  // A frame adds 64 bytes of header and trailer and, when encrypted, at most 16 of padding, so 80
  // extra bytes always hold it.
  bytes out(body.size() + 80, 0xEE);
  int len = -1;
  EXPECT_EQ(ssl_assemble_msg(cmd, k, body.data(), static_cast<int>(body.size()), tranlen,
                             out.data(), &len, mode),
            0);
  // If the call fails and leaves len at -1, the result is an empty vector instead of a huge size.
  out.resize(static_cast<std::size_t>(len < 0 ? 0 : len));
  return out;
}

// Takes the body by value to have a writable copy for ssl_msg to point to. Unlike in assemble, len
// goes in as the capacity of the buffer and comes back as the frame length.
bytes generate(std::uint32_t cmd, const char *k, bytes body, int tranlen, int mode) {
  ssl_msg msg{cmd, body.data(), static_cast<int>(body.size()), tranlen};
  bytes out(body.size() + 80, 0xEE);
  int len = static_cast<int>(out.size());
  EXPECT_EQ(ssl_generate_packet(out.data(), &len, k, mode, &msg), 0);
  out.resize(static_cast<std::size_t>(len));
  return out;
}

// The frame with its sequence number replaced, to compare frames of two
// builders.
bytes with_sequence(bytes f, std::uint32_t seq) {
  // at() throws on a frame shorter than 12 bytes, which fails the test instead of writing outside
  // the vector.
  f.at(8) = static_cast<unsigned char>(seq >> 24);
  f.at(9) = static_cast<unsigned char>(seq >> 16);
  f.at(10) = static_cast<unsigned char>(seq >> 8);
  f.at(11) = static_cast<unsigned char>(seq);
  return f;
}

// The index counts 32-bit words, so word 6, the body length, starts at byte 24. Only the header is
// changed; the trailer is left as it was.
void set_word(bytes &f, int index, std::uint32_t w) {
  const std::size_t o = 4 * static_cast<std::size_t>(index);
  f.at(o) = static_cast<unsigned char>(w >> 24);
  f.at(o + 1) = static_cast<unsigned char>(w >> 16);
  f.at(o + 2) = static_cast<unsigned char>(w >> 8);
  f.at(o + 3) = static_cast<unsigned char>(w);
}

// ---- Exact bytes ------------------------------------------------------------

TEST(PacketBytes, FiveBytePlainFrameIs69Bytes) {
  const std::uint32_t first = draw_sequence();
  const bytes f = assemble(0x0102, nullptr, text("hello"), 0, 0);
  ASSERT_EQ(f.size(), 69u);
  const bytes head = {0x9E, 0xBA, 0xAC, 0xE9, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                      0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x02, 0x00, 0x00,
                      0x00, 0x00, 0x00, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00, 0x00};
  // The table has sequence 1; the frame has the number after the one drawn.
  EXPECT_EQ(bytes(f.begin(), f.begin() + 32), with_sequence(head, sequence_after(first)));
  EXPECT_EQ(bytes(f.begin() + 32, f.begin() + 37), text("hello"));
  EXPECT_EQ(bytes(f.begin() + 37, f.end()),
            text("5d41402abc4b2a76b9719d911017c592"));  // MD5("hello")
}

TEST(PacketBytes, FiveByteEncryptedFrameIs80Bytes) {
  const bytes f = assemble(7, key.c_str(), text("hello"), 5, 1);
  ASSERT_EQ(f.size(), 80u);  // 32 + 16 + 32
  // All ones in word 5 mark the body as encrypted. Words 6 and 7 then count the padded ciphertext:
  // 5 bytes become 16, and 16 - 5 is 11.
  EXPECT_EQ(be32(f, 20), 0xFFFFFFFFu);
  EXPECT_EQ(be32(f, 24), 16u);
  EXPECT_EQ(be32(f, 28), 11u);  // 16 - 5
  const bytes cipher(f.begin() + 32, f.begin() + 48);
  EXPECT_EQ(cipher, reference_encrypt(key, text("hello")));
  // The digest is taken over the ciphertext, not over the plain text.
  EXPECT_EQ(bytes(f.begin() + 48, f.end()), text(reference_md5_hex(cipher)));
}

TEST(PacketBytes, BothBuildersAgreeWithTheReferenceEncoder) {
  struct row {
    std::string key;
    // A std::string cannot hold a null pointer, so this flag separates a missing key from an empty
    // one.
    bool null_key;
    int mode;
    std::size_t len;
    int tranlen;
  };
  const row rows[] = {
      {"", true, 0, 1, 0},
      {"", false, 0, 100, 3},
      {key, false, 0, 1000, -7},
      {key, false, 2, 5, 5},  // mode 2: plain, key checked
      {key, false, 1, 1, 0},
      {key, false, 1, 15, 1},
      {key, false, 1, 16, 16},
      {key, false, 1, 17, 0},
      {key, false, 1, 4096, 4000},
      {"k", false, 1, 33, 0},                    // short key, zero-padded
      {"0123456789abcdefXYZ", false, 1, 64, 0},  // only 16 bytes count
      {key, false, -1, 9, 0},                    // any other mode: plain
  };
  // From here the expected number is computed, not read from the frames. Each build must draw
  // exactly one number, or every later comparison fails.
  std::uint32_t seq = draw_sequence();
  for (const row &r : rows) {
    SCOPED_TRACE(::testing::Message() << "mode " << r.mode << " len " << r.len << " key " << r.key);
    const char *k = r.null_key ? nullptr : r.key.c_str();
    reference_message m;
    m.command = 0xC0DE0000u + static_cast<std::uint32_t>(r.len);
    m.encrypted = r.mode == 1;
    m.tranlen = r.tranlen;
    m.body = pattern(r.len);
    // The sequence steps forward before each builder is called, because the two frames of a row
    // carry consecutive numbers.
    m.sequence = seq = sequence_after(seq);
    EXPECT_EQ(assemble(m.command, k, m.body, r.tranlen, r.mode), reference_encode(r.key, m));
    m.sequence = seq = sequence_after(seq);
    EXPECT_EQ(generate(m.command, k, m.body, r.tranlen, r.mode), reference_encode(r.key, m));
  }
}

TEST(PacketBytes, EncryptedBodyMatchesTheOpensslCommand) {
  test::temp_dir dir;
  const bytes body = pattern(1000, 3);
  test::write_file(dir.path() / "plain",
                   std::string_view(reinterpret_cast<const char *>(body.data()), body.size()));
  // The -K argument is the 16 characters of key written in hex. The output can only match the
  // library's body if the key, the initial vector and the padding all agree.
  const test::command_result r = test::run_command(
      {"openssl", "enc", "-aes-128-cbc", "-K", "30313233343536373839616263646566", "-iv",
       "01020304050607080000000000000000", "-in", dir.file("plain"), "-out", dir.file("cipher")});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string c = test::read_file(dir.path() / "cipher");
  const bytes cipher(c.begin(), c.end());

  const bytes f = assemble(1, key.c_str(), body, 0, 1);
  EXPECT_EQ(bytes(f.begin() + 32, f.end() - 32), cipher);

  // A frame around the command's ciphertext (trailer left as 'x': it is
  // never compared) reads back.
  ASSERT_EQ(f.size(), cipher.size() + 64);
  // Takes the header and size of the library's frame; the 1000-byte body pads to 1008, so the
  // frame has 1072 bytes. The command's output then replaces the body.
  bytes frame = f;
  std::copy(cipher.begin(), cipher.end(), frame.begin() + 32);
  std::fill(frame.end() - 32, frame.end(), 'x');
  // Exactly the size of the plain text, not of the 1008-byte ciphertext, so the reader may not
  // write padding to it.
  bytes out(body.size(), 0);
  int out_len = 0;
  ASSERT_EQ(ssl_disassemble_msg(key.c_str(), frame.data(), static_cast<int>(frame.size()),
                                out.data(), &out_len),
            0);
  EXPECT_EQ(out, body);
}

TEST(PacketBytes, BuildersPutNoUpperLimitOnTheBodyButReadersReject) {
  // 0x100001 is one byte more than the longest body the readers accept.
  const bytes body = pattern(0x100001);
  const bytes f = assemble(1, nullptr, body, 0, 0);
  ASSERT_EQ(f.size(), 0x100001u + 64);
  EXPECT_EQ(be32(f, 24), 0x100001u);
  log_capture log;
  bytes out(body.size());
  int out_len = 0;
  EXPECT_EQ(
      ssl_disassemble_msg(nullptr, f.data(), static_cast<int>(f.size()), out.data(), &out_len), -8);
  ssl_msg msg{0, out.data(), static_cast<int>(out.size()), 0};
  // The same oversized length gives -1 and a log line here, but -8 from ssl_disassemble_msg.
  EXPECT_EQ(ssl_parse_packet(f.data(), static_cast<int>(f.size()), nullptr, 0, &msg), -1);
  EXPECT_TRUE(log.has_error("ssl_parse_packet", "Response message wrong.")) << log.dump();
}

// ---- Reading ----------------------------------------------------------------

TEST(PacketRead, ReadersDecodeReferenceFrames) {
  struct row {
    bool encrypted;
    std::size_t len;
    std::uint32_t version, sequence, reserved;
    bool bad_trailer;
  };
  const row rows[] = {
      {false, 1, 0x01000000u, 1, 0, false},          {false, 300, 0, 0xFFFFFFFFu, 5, true},
      {true, 1, 0x02000000u, 0x7FFFFFFFu, 0, false}, {true, 16, 0x01000000u, 9, 0xABCDu, true},
      {true, 70000, 0x01000000u, 3, 0, false},       {false, 0x100000, 0x01000000u, 4, 0, false},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(::testing::Message() << "encrypted " << r.encrypted << " len " << r.len);
    reference_message m;
    m.command = 0xFEEDu;
    m.encrypted = r.encrypted;
    m.tranlen = 3;
    m.body = pattern(r.len, 5);
    bytes f = reference_encode(key, m);
    // These three words are changed after encoding. The digest covers only the body, so the frame
    // stays consistent, and the readers must accept any value here.
    set_word(f, 1, r.version);
    set_word(f, 2, r.sequence);
    set_word(f, 3, r.reserved);
    // Damages the last byte of the trailer. Both readers must still return 0, as neither compares
    // the digest.
    if (r.bad_trailer) f[f.size() - 1] ^= 0x55;
    // Kept to check what ssl_parse_packet reports as tranlen. The 1-byte plain frame has 1 - 3,
    // stored as 0xFFFFFFFE, which must come back as -2.
    const std::uint32_t word7 = be32(f, 28);

    bytes out(r.len, 0);
    int out_len = 0;
    ASSERT_EQ(ssl_disassemble_msg(key.c_str(), f.data(), static_cast<int>(f.size()), out.data(),
                                  &out_len),
              0);
    EXPECT_EQ(out_len, static_cast<int>(r.len));
    EXPECT_EQ(out, m.body);

    bytes buf(r.len, 0);
    // The length goes in as the capacity of buf and comes back as the length of the body.
    ssl_msg msg{0, buf.data(), static_cast<int>(buf.size()), 0};
    // The fourth argument is 99 here and 0 in the other tests, with the same outcome.
    ASSERT_EQ(ssl_parse_packet(f.data(), static_cast<int>(f.size()), key.c_str(), 99, &msg), 0);
    EXPECT_EQ(msg.cmd, 0xFEEDu);
    EXPECT_EQ(msg.len, static_cast<int>(r.len));
    EXPECT_EQ(msg.tranlen, static_cast<int>(word7));
    EXPECT_EQ(buf, m.body);
  }
}

TEST(PacketRead, ReferenceDecoderReadsLibraryFrames) {
  for (int mode : {0, 1}) {
    const bytes body = pattern(777, 9);
    const bytes f = generate(42, key.c_str(), body, 100, mode);
    const auto d = reference_decode(key, f);
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(d->body, body);
    EXPECT_EQ(d->word[4], 42u);
    // Word 7 follows the length on the wire: 777 - 100 = 677 for the plain frame, and 784 - 100 =
    // 684 for the encrypted one, whose body is padded to 784.
    EXPECT_EQ(d->word[7], d->word[6] - 100u);
    EXPECT_EQ(d->trailer, text(reference_md5_hex(bytes(f.begin() + 32, f.end() - 32))));
  }
}

TEST(PacketRead, RoundTripsWithinAndAcrossThePairs) {
  for (int mode : {0, 1, 2}) {
    for (std::size_t len : {1u, 16u, 1025u}) {
      SCOPED_TRACE(::testing::Message() << "mode " << mode << " len " << len);
      const bytes body = pattern(len, static_cast<unsigned>(mode));
      const bytes a = assemble(5, key.c_str(), body, 2, mode);
      const bytes g = generate(5, key.c_str(), body, 2, mode);
      // Equal but for the sequence number.
      EXPECT_EQ(with_sequence(a, 0), with_sequence(g, 0));
      // Nothing else draws a number between the two builds, so they must be neighbours.
      EXPECT_EQ(be32(g, 8), be32(a, 8) + 1);
      for (const bytes *f : {&a, &g}) {
        bytes out(len, 0);
        int out_len = 0;
        ASSERT_EQ(ssl_disassemble_msg(key.c_str(), f->data(), static_cast<int>(f->size()),
                                      out.data(), &out_len),
                  0);
        EXPECT_EQ(out, body);
        bytes buf(len, 0);
        ssl_msg msg{0, buf.data(), static_cast<int>(len), 0};
        ASSERT_EQ(ssl_parse_packet(f->data(), static_cast<int>(f->size()), key.c_str(), 0, &msg),
                  0);
        EXPECT_EQ(buf, body);
        EXPECT_EQ(msg.cmd, 5u);
        // What comes back is word 7, not the 2 given to the builder. A 16-byte body gives 14 when
        // plain, and 30 when encrypted, because its ciphertext is 32 bytes long.
        EXPECT_EQ(msg.tranlen, static_cast<int>(be32(*f, 24)) - 2);
      }
    }
  }
}

TEST(PacketRead, DisassemblesInPlace) {
  for (int mode : {0, 1}) {
    const bytes body = pattern(200, 4);
    bytes f = assemble(1, key.c_str(), body, 0, mode);
    int out_len = 0;
    // Input and output are the same buffer, so the body moves 32 bytes down over the header. The
    // header fields must have been read before that.
    ASSERT_EQ(
        ssl_disassemble_msg(key.c_str(), f.data(), static_cast<int>(f.size()), f.data(), &out_len),
        0);
    EXPECT_EQ(bytes(f.begin(), f.begin() + out_len), body);
    // The body's own place in the frame works too.
    bytes g = assemble(1, key.c_str(), body, 0, mode);
    // The output starts eight bytes after the body's start at 32, so a plain copy from front to
    // back would overwrite bytes not read yet. From offset 40 the plain frame still has 224 bytes,
    // enough for the 200 of the body.
    ASSERT_EQ(ssl_disassemble_msg(key.c_str(), g.data(), static_cast<int>(g.size()), g.data() + 40,
                                  &out_len),
              0);
    EXPECT_EQ(bytes(g.begin() + 40, g.begin() + 40 + out_len), body);
  }
}

TEST(PacketBytes, BuildsOverItsOwnBody) {
  // The body placed where the frame goes: at its start, at the body's own
  // offset, and a little after it. Both builders give the reference frame.
  for (int mode : {0, 1}) {
    for (std::size_t len : {5u, 100u, 3000u}) {
      // At 0 the header lands on the body, at 32 a plain body is already in place, and at 40 it
      // must move eight bytes down. Writing the header or trailer too early would damage the body
      // in some of these cases.
      for (std::size_t at : {0u, 32u, 40u}) {
        SCOPED_TRACE(::testing::Message() << "mode " << mode << " len " << len << " at " << at);
        reference_message m;
        m.command = 3;
        m.encrypted = mode == 1;
        m.body = pattern(len, 9);
        // Leaves room for the largest frame and for the body at its starting offset.
        const std::size_t room = len + 80 + at;
        for (bool gen : {false, true}) {
          bytes buf(room, 0xEE);
          std::copy(m.body.begin(), m.body.end(), buf.begin() + static_cast<std::ptrdiff_t>(at));
          // ssl_generate_packet reads this as the capacity; ssl_assemble_msg only uses it to
          // return the length.
          int n = static_cast<int>(room);
          if (gen) {
            const ssl_msg msg{3, buf.data() + at, static_cast<int>(len), 0};
            ASSERT_EQ(ssl_generate_packet(buf.data(), &n, key.c_str(), mode, &msg), 0);
          } else {
            ASSERT_EQ(ssl_assemble_msg(3, key.c_str(), buf.data() + at, static_cast<int>(len), 0,
                                       buf.data(), &n, mode),
                      0);
          }
          buf.resize(static_cast<std::size_t>(n));
          // The number is taken from the frame itself, so this comparison covers everything except
          // the sequence.
          m.sequence = be32(buf, 8);
          EXPECT_EQ(buf, reference_encode(key, m)) << (gen ? "generate" : "assemble");
        }
      }
    }
  }
}

// ---- Results and lines ------------------------------------------------------

TEST(GeneratePacket, NullArgumentsFailWithoutALine) {
  log_capture log;
  bytes body = text("abc"), out(100);
  ssl_msg msg{1, body.data(), 3, 0};
  int len = 100;
  EXPECT_EQ(ssl_generate_packet(nullptr, &len, nullptr, 0, &msg), -1);
  EXPECT_EQ(ssl_generate_packet(out.data(), nullptr, nullptr, 0, &msg), -1);
  EXPECT_EQ(ssl_generate_packet(out.data(), &len, nullptr, 0, nullptr), -1);
  EXPECT_TRUE(log.lines().empty()) << log.dump();
  EXPECT_EQ(len, 100);
}

TEST(GeneratePacket, EncodingFailuresReturnMinus2AfterTheCodecLine) {
  struct row {
    const char *k;
    int mode;
    bool null_body;
    int len;
    const char *func, *line;
  };
  // Mode 0 needs no key, so the first three rows fail on the body alone. Mode 2 checks the key
  // although it encrypts nothing, and a null key is logged as NULL.
  const row rows[] = {
      {nullptr, 0, true, 5, "ssl_tcp_parser::EncryptMsg", "EncryptMsg parameter error. len:5"},
      {nullptr, 0, false, 0, "ssl_tcp_parser::EncryptMsg", "EncryptMsg parameter error. len:0"},
      {nullptr, 0, false, -4, "ssl_tcp_parser::EncryptMsg", "EncryptMsg parameter error. len:-4"},
      {"", 1, false, 5, "ssl_tcp_parser::EncryptMsg", "key parameter error. key:"},
      {nullptr, 2, false, 5, "ssl_tcp_parser::EncryptMsg", "key parameter error. key:NULL"},
  };
  for (const row &r : rows) {
    log_capture log;
    bytes body = text("hello"), out(200, 0xEE);
    ssl_msg msg{1, r.null_body ? nullptr : body.data(), r.len, 0};
    int len = 200;
    EXPECT_EQ(ssl_generate_packet(out.data(), &len, r.k, r.mode, &msg), -2) << r.line;
    EXPECT_EQ(len, 200);
    EXPECT_EQ(out, bytes(200, 0xEE));
    const auto e = log.entries();
    // Exactly two lines in this order: the codec gives the reason, then the packet function
    // reports that it failed.
    ASSERT_EQ(e.size(), 2u) << log.dump();
    EXPECT_EQ(e[0].func, r.func);
    EXPECT_EQ(e[0].message, r.line);
    EXPECT_EQ(e[1].func, "ssl_generate_packet");
    EXPECT_EQ(e[1].message, "EncryptMsg failed.");
  }
}

TEST(GeneratePacket, CapacityOneShortFailsAndExactSucceeds) {
  for (int mode : {0, 1}) {
    bytes body = pattern(20);
    ssl_msg msg{1, body.data(), 20, 0};
    // The 20-byte body pads to 32 when encrypted, so the frames have 96 and 84 bytes.
    const int frame = mode == 1 ? 32 + 64 : 20 + 64;
    bytes out(200, 0xEE);
    log_capture log;
    int len = frame - 1;
    EXPECT_EQ(ssl_generate_packet(out.data(), &len, key.c_str(), mode, &msg), -2);
    // The length is left as the caller set it. It does not tell how much room would have been
    // enough.
    EXPECT_EQ(len, frame - 1);
    EXPECT_EQ(out, bytes(200, 0xEE));
    EXPECT_TRUE(log.has_error("ssl_generate_packet", "out buffer is not enough")) << log.dump();
    len = frame;
    EXPECT_EQ(ssl_generate_packet(out.data(), &len, key.c_str(), mode, &msg), 0);
    EXPECT_EQ(len, frame);
    EXPECT_EQ(out[frame], 0xEE);  // nothing past the frame
  }
}

TEST(GeneratePacket, SequenceIsDrawnBeforeTheCapacityCheck) {
  bytes body = pattern(8);
  ssl_msg msg{1, body.data(), 8, 0};
  bytes out(100);
  int len = 10;
  const std::uint32_t first = draw_sequence();
  // This build fails for lack of room but still uses up a number, so the next frame is two after
  // the first drawn, not one.
  EXPECT_EQ(ssl_generate_packet(out.data(), &len, nullptr, 0, &msg), -2);
  len = 100;
  EXPECT_EQ(ssl_generate_packet(out.data(), &len, nullptr, 0, &msg), 0);
  EXPECT_EQ(be32(out, 8), sequence_after(first, 2));
}

// A body far larger than the output buffer is refused before any of it is
// read or encrypted: here it lies in memory that cannot be read at all, so a
// function that touched it would crash.
TEST(GeneratePacket, BodyTooLargeForTheBufferIsRefusedBeforeItIsRead) {
  // 2 GiB, enough to cover the longest body in the table, 0x7FFFFFFF bytes.
  constexpr std::size_t size = std::size_t{1} << 31;
#if defined(_WIN32)
  // The address range is reserved but no memory is committed to it, so any access faults and the
  // size costs nothing.
  void *region = VirtualAlloc(nullptr, size, MEM_RESERVE, PAGE_NOACCESS);
#else
  void *region = mmap(nullptr, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  // mmap reports failure with MAP_FAILED, which is not null. Turning it into null lets one check
  // serve both platforms.
  if (region == MAP_FAILED) region = nullptr;
#endif
  ASSERT_NE(region, nullptr);
  struct row {
    int mode;
    int len;
    int result;
    const char *line;
  } rows[] = {
      {0, 1 << 30, -2, "out buffer is not enough"},
      {1, 1 << 30, -2, "out buffer is not enough"},
      {1, 0x7FFFFFFF, -1, "Failed to allocate memory"},  // no 32-bit frame length
  };
  // A body of 2^30 bytes has a frame length that fits in an int, so it is refused for capacity
  // with -2. A body of 0x7FFFFFFF bytes would pad to 0x80000000, which does not fit, and gives -1
  // with the other line.
  for (const row &r : rows) {
    SCOPED_TRACE(std::to_string(r.mode) + " " + std::to_string(r.len));
    ssl_msg msg{1, static_cast<unsigned char *>(region), r.len, 0};
    bytes out(4096, 0xEE);
    int len = 4096;
    log_capture log;
    EXPECT_EQ(ssl_generate_packet(out.data(), &len, key.c_str(), r.mode, &msg), r.result);
    EXPECT_EQ(len, 4096);
    EXPECT_EQ(out, bytes(4096, 0xEE));
    EXPECT_TRUE(log.has_error("ssl_generate_packet", r.line)) << log.dump();
    // A single line means that the codec reported nothing of its own.
    EXPECT_EQ(log.entries().size(), 1u) << log.dump();
  }
#if defined(_WIN32)
  // MEM_RELEASE requires a size of 0 and gives back the whole reservation, while munmap needs the
  // full size.
  VirtualFree(region, 0, MEM_RELEASE);
#else
  munmap(region, size);
#endif
}

TEST(ParsePacket, ArgumentAndHeaderFailures) {
  const bytes good = assemble(1, nullptr, text("hello"), 0, 0);
  bytes buf(10, 0xEE);
  struct row {
    std::string what;
    bytes frame;
    int in_len;  // -100: the frame's size
    bool null_in, null_msg, null_buf;
    const char *line;  // nullptr: no line at all
  };
  bytes bad_magic = good, long_body = good, top_bit = good;
  bad_magic[0] = 0x9F;
  set_word(long_body, 6, 0x100001u);
  // Read as a signed number this length is negative and would pass a check against the upper limit
  // alone.
  set_word(top_bit, 6, 0x80000005u);
  // The first three failures leave no line, while a null buffer inside msg does. An input of 32
  // bytes passes the minimum for a header and fails only against the full 69 bytes of the frame.
  const row rows[] = {
      {"null in", good, -100, true, false, false, nullptr},
      {"31 bytes", good, 31, false, false, false, nullptr},
      {"null msg", good, -100, false, true, false, nullptr},
      {"null buf", good, -100, false, false, true, "ssl_parse_packet parameter error"},
      {"magic", bad_magic, -100, false, false, false, "Response message wrong."},
      {"length", long_body, -100, false, false, false, "Response message wrong."},
      {"top bit", top_bit, -100, false, false, false, "Response message wrong."},
      {"short", good, 68, false, false, false,
       "input buffer length too small. inLen: 68, msgTotalLen: 69"},
      {"header only", good, 32, false, false, false,
       "input buffer length too small. inLen: 32, msgTotalLen: 69"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    log_capture log;
    // The values 77, 10 and 88 are markers: after a failure the command, length and tranlen must
    // still hold them.
    ssl_msg msg{77, r.null_buf ? nullptr : buf.data(), 10, 88};
    const int in_len = r.in_len == -100 ? static_cast<int>(r.frame.size()) : r.in_len;
    EXPECT_EQ(ssl_parse_packet(r.null_in ? nullptr : r.frame.data(), in_len, nullptr, 0,
                               r.null_msg ? nullptr : &msg),
              -1);
    EXPECT_EQ(msg.cmd, 77u);
    EXPECT_EQ(msg.len, 10);
    EXPECT_EQ(msg.tranlen, 88);
    EXPECT_EQ(buf, bytes(10, 0xEE));
    if (r.line == nullptr) {
      EXPECT_TRUE(log.lines().empty()) << log.dump();
    } else {
      const auto e = log.entries();
      ASSERT_EQ(e.size(), 1u) << log.dump();
      EXPECT_EQ(e[0].func, "ssl_parse_packet");
      EXPECT_EQ(e[0].message, r.line);
    }
  }
}

// Decoding failures of both readers: -3 after the codec's or cipher's line,
// and the caller's buffer and lengths untouched.
TEST(PacketRead, DecodingFailuresLeaveTheCallerAlone) {
  reference_message m;
  m.encrypted = true;
  m.body = pattern(40, 2);
  const bytes enc = reference_encode(key, m);
  // A wrong key can by chance decrypt to valid padding, roughly once in 256 cases. The reference
  // decoder confirms that this key and body do fail, and this must be checked again if either is
  // changed.
  ASSERT_FALSE(reference_decode(other_key, enc).has_value());  // wrong key: bad padding
  reference_message large = m;  // decrypted from its last block backwards
  large.body = pattern(5000, 3);
  const bytes large_enc = reference_encode(key, large);
  ASSERT_FALSE(reference_decode(other_key, large_enc).has_value());
  bytes uneven = enc;  // 47-byte "encrypted" body
  // The 40-byte body has 48 bytes of ciphertext. A length of 47 is no multiple of the 16-byte
  // block, yet the frame is still long enough to reach the decryption.
  set_word(uneven, 6, 47);
  bytes empty_body = assemble(1, nullptr, text("x"), 0, 0);
  set_word(empty_body, 6, 0);
  // A length of 0 passes the header check, and 64 bytes is the full size of such a frame, so the
  // failure must come from the codec.
  empty_body.resize(64);
  struct row {
    std::string what;
    const bytes *frame;
    const char *k;
    const char *func, *line;
  };
  const row rows[] = {
      {"wrong key", &enc, other_key.c_str(), "ssl_aes_decrypt", "EVP_DecryptFinal_ex error"},
      {"wrong key, large body", &large_enc, other_key.c_str(), "ssl_aes_decrypt",
       "EVP_DecryptFinal_ex error"},
      {"uneven", &uneven, key.c_str(), "ssl_aes_decrypt", "EVP_DecryptFinal_ex error"},
      {"null key", &enc, nullptr, "ssl_tcp_parser::DecryptMsg", "key parameter error key:NULL"},
      {"empty key", &enc, "", "ssl_tcp_parser::DecryptMsg", "key parameter error key:"},
      {"empty body", &empty_body, nullptr, "ssl_tcp_parser::DecryptMsg",
       "DecryptMsg parameter error len:0"},
  };
  // An entry the host program left in OpenSSL's error queue stays the only
  // one there.
  ERR_clear_error();
  ERR_raise(ERR_LIB_USER, 42);
  const unsigned long host_entry = ERR_peek_last_error();
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    const int in_len = static_cast<int>(r.frame->size());
    {
      log_capture log;
      const bytes untouched(static_cast<std::size_t>(in_len), 0xEE);  // room for any body
      bytes out = untouched;
      int out_len = -5;
      EXPECT_EQ(ssl_disassemble_msg(r.k, r.frame->data(), in_len, out.data(), &out_len), -3);
      // The failed decryption may add its own entries to OpenSSL's queue. The reader has to remove
      // those without clearing the one the host left.
      EXPECT_EQ(ERR_peek_last_error(), host_entry);
      // The whole buffer is compared, so a reader that decrypts straight into it and fails at the
      // padding would be caught.
      EXPECT_EQ(out, untouched);
      EXPECT_EQ(out_len, -5);
      const auto e = log.entries();
      ASSERT_EQ(e.size(), 2u) << log.dump();
      EXPECT_EQ(e[0].func, r.func);
      EXPECT_EQ(e[0].message, r.line);
      EXPECT_EQ(e[1].func, "ssl_disassemble_msg");
      EXPECT_EQ(e[1].message, "DecryptMsg failed.");
    }
    {
      log_capture log;
      const bytes untouched(static_cast<std::size_t>(in_len), 0xEE);
      bytes buf = untouched;
      ssl_msg msg{9, buf.data(), in_len, 8};
      EXPECT_EQ(ssl_parse_packet(r.frame->data(), in_len, r.k, 0, &msg), -3);
      EXPECT_EQ(ERR_peek_last_error(), host_entry);
      EXPECT_EQ(buf, untouched);
      EXPECT_EQ(msg.cmd, 9u);
      EXPECT_EQ(msg.len, in_len);
      EXPECT_EQ(msg.tranlen, 8);
      const auto e = log.entries();
      ASSERT_EQ(e.size(), 2u) << log.dump();
      EXPECT_EQ(e[0].message, r.line);
      EXPECT_EQ(e[1].func, "ssl_parse_packet");
      EXPECT_EQ(e[1].message, "DecryptMsg failed.");
    }
  }
  // Taking out the host's entry must leave the queue empty, which shows that no other entry was
  // added on either side of it.
  EXPECT_EQ(ERR_get_error(), host_entry);
  EXPECT_EQ(ERR_peek_error(), 0u);
}

TEST(PacketRead, OnlyPaddingDecryptsToNothingAndFailsWithoutACipherLine) {
  reference_message m;
  m.encrypted = true;
  bytes f = reference_encode(key, m);  // empty plaintext: one block of padding
  // Even an empty text is padded to a full block: 32 + 16 + 32 bytes.
  ASSERT_EQ(f.size(), 80u);
  log_capture log;
  bytes out(16, 0xEE);
  int out_len = -5;
  EXPECT_EQ(ssl_disassemble_msg(key.c_str(), f.data(), 80, out.data(), &out_len), -3);
  EXPECT_EQ(out, bytes(16, 0xEE));
  const auto e = log.entries();
  // The decryption itself succeeds and gives zero bytes, so the cipher has nothing to report. Only
  // the reader's own line remains.
  ASSERT_EQ(e.size(), 1u) << log.dump();
  EXPECT_EQ(e[0].message, "DecryptMsg failed.");
}

TEST(ParsePacket, ReplyCapacityExactSucceedsOneLessFails) {
  for (int mode : {0, 1}) {
    const bytes body = pattern(33);
    const bytes f = assemble(3, key.c_str(), body, 1, mode);
    bytes buf(40, 0xEE);
    log_capture log;
    // One byte less than the 33-byte body needs.
    ssl_msg msg{0, buf.data(), 32, 0};
    EXPECT_EQ(ssl_parse_packet(f.data(), static_cast<int>(f.size()), key.c_str(), 0, &msg), -2);
    EXPECT_EQ(msg.len, 32);
    EXPECT_EQ(msg.cmd, 0u);
    EXPECT_EQ(buf, bytes(40, 0xEE));
    EXPECT_TRUE(log.has_error("ssl_parse_packet", "MSG buffer is not enough")) << log.dump();
    // The capacity is compared with the decoded length. In encrypted mode the ciphertext is 48
    // bytes, yet a buffer of 33 must do.
    msg.len = 33;
    EXPECT_EQ(ssl_parse_packet(f.data(), static_cast<int>(f.size()), key.c_str(), 0, &msg), 0);
    EXPECT_EQ(msg.len, 33);
    EXPECT_EQ(bytes(buf.begin(), buf.begin() + 33), body);
    // The byte after the body stays as it was, so no padding spills into the caller's buffer.
    EXPECT_EQ(buf[33], 0xEE);
  }
}

TEST(AssembleMsg, ParameterAndEncodingFailures) {
  bytes body = text("hello"), out(100, 0xEE);
  int len = 7;
  struct row {
    const unsigned char *body;
    int body_len;
    unsigned char *out;
    int *out_len;
  };
  // Each row breaks one argument and keeps the others valid, so every check is reached on its own.
  const row bad[] = {{nullptr, 5, out.data(), &len},
                     {body.data(), 0, out.data(), &len},
                     {body.data(), -1, out.data(), &len},
                     {body.data(), 5, nullptr, &len},
                     {body.data(), 5, out.data(), nullptr}};
  for (const row &r : bad) {
    log_capture log;
    EXPECT_EQ(ssl_assemble_msg(1, key.c_str(), r.body, r.body_len, 0, r.out, r.out_len, 1), -1);
    const auto e = log.entries();
    ASSERT_EQ(e.size(), 1u) << log.dump();
    EXPECT_EQ(e[0].func, "ssl_assemble_msg");
    EXPECT_EQ(e[0].message, "tcp_send_wait parameter error");
  }
  log_capture log;
  // An empty key is not a parameter error of this function: the codec refuses it, which gives -2
  // and two lines instead of -1 and one.
  EXPECT_EQ(ssl_assemble_msg(1, "", body.data(), 5, 0, out.data(), &len, 1), -2);
  EXPECT_TRUE(log.has_error("ssl_tcp_parser::EncryptMsg", "key parameter error. key:"));
  EXPECT_TRUE(log.has_error("ssl_assemble_msg", "EncryptMsg failed.")) << log.dump();
  EXPECT_EQ(len, 7);
  EXPECT_EQ(out, bytes(100, 0xEE));
}

TEST(DisassembleMsg, ArgumentHeaderAndLengthFailures) {
  const bytes good = assemble(1, nullptr, text("hello"), 0, 0);
  bytes out(100, 0xEE);
  int len = 7;
  {
    log_capture log;
    // Unlike ssl_parse_packet, this reader logs a line for a null input and for one shorter than a
    // header.
    EXPECT_EQ(ssl_disassemble_msg(nullptr, nullptr, 69, out.data(), &len), -1);
    EXPECT_EQ(ssl_disassemble_msg(nullptr, good.data(), 31, out.data(), &len), -1);
    EXPECT_EQ(ssl_disassemble_msg(nullptr, good.data(), 69, nullptr, &len), -1);
    EXPECT_EQ(ssl_disassemble_msg(nullptr, good.data(), 69, out.data(), nullptr), -1);
    EXPECT_EQ(log.count("ERROR", "ssl_disassemble_msg", "tcp_send_wait parameter error"), 4)
        << log.dump();
    EXPECT_EQ(log.lines().size(), 4u);
  }
  {
    log_capture log;
    bytes bad = good;
    bad[3] = 0;
    EXPECT_EQ(ssl_disassemble_msg(nullptr, bad.data(), 69, out.data(), &len), -8);
    // The assignment first restores the good frame, so the top bit of the length is the only thing
    // wrong in this second case.
    set_word(bad = good, 6, 0x80000000u);
    EXPECT_EQ(ssl_disassemble_msg(nullptr, bad.data(), 69, out.data(), &len), -8);
    EXPECT_TRUE(log.lines().empty()) << log.dump();
  }
  {
    log_capture log;
    bytes empty = good;
    set_word(empty, 6, 0);
    // An empty body needs 64 bytes in all, so 63 is one short. The length is checked against the
    // frame before the empty body itself is refused.
    EXPECT_EQ(ssl_disassemble_msg(nullptr, empty.data(), 63, out.data(), &len), -9);
    EXPECT_EQ(ssl_disassemble_msg(nullptr, good.data(), 68, out.data(), &len), -9);
    EXPECT_TRUE(log.has_error("ssl_disassemble_msg",
                              "input buffer length too small. inLen: 63, msgTotalLen: 64"));
    EXPECT_TRUE(log.has_error("ssl_disassemble_msg",
                              "input buffer length too small. inLen: 68, msgTotalLen: 69"))
        << log.dump();
  }
  // Checked once for all the blocks above: no failure may touch the caller's length or buffer.
  EXPECT_EQ(len, 7);
  EXPECT_EQ(out, bytes(100, 0xEE));
}

TEST(PacketThreads, ConcurrentBuildersDrawDistinctSequenceNumbers) {
  constexpr int threads = 4, frames = 200;
  const std::uint32_t first = draw_sequence();
  // Sized before the threads start, so each thread appends only to its own inner vector and no
  // lock is needed.
  std::vector<std::vector<std::uint32_t>> seen(threads);
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      const bytes body = pattern(100, static_cast<unsigned>(t));
      for (int i = 0; i < frames; ++i) {
        // Even threads use one builder and odd threads the other, so both draw from the shared
        // counter at the same time.
        const bytes f = t % 2 == 0 ? assemble(1, key.c_str(), body, 0, 1)
                                   : generate(1, key.c_str(), body, 0, 1);
        const auto d = reference_decode(key, f);
        if (!d || d->body != body) ADD_FAILURE() << "thread " << t << " frame " << i;
        // The mask makes the distance right across the wrap as well: with first at 0x7FFFFFFF, the
        // next number is 0 and its distance comes out as 1.
        seen[t].push_back((be32(f, 8) - first) & 0x7FFFFFFFu);  // distance from first
      }
    });
  }
  // All threads must have ended before their vectors are read.
  for (auto &t : pool) t.join();
  std::vector<std::uint32_t> all;
  for (const auto &s : seen) all.insert(all.end(), s.begin(), s.end());
  std::sort(all.begin(), all.end());
  ASSERT_EQ(all.size(), static_cast<std::size_t>(threads * frames));
  // The sorted distances must be exactly 1 to 800. A number drawn twice or skipped breaks the run
  // at that place.
  for (std::size_t i = 0; i < all.size(); ++i) ASSERT_EQ(all[i], i + 1);
}

}  // namespace
}  // namespace quillsec::test
