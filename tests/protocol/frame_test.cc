// The header builder and reader against the byte table of the frame.
#include "protocol/frame.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "platform/platform.h"
#include "ssl_thread_locking.h"
#include "support/sequence.h"

namespace quillsec {
namespace {

using bytes = std::vector<unsigned char>;

// Copies the words as they lie in memory, with no byte swap, so the tests see the bytes that would
// be sent.
bytes header_bytes(const msg_header &h) {
  bytes b(header_size);
  std::memcpy(b.data(), h.word, header_size);
  return b;
}

// The offset counts bytes, not words: word 7 is at 28. Each byte is widened to unsigned 32 bits
// first, since shifting a promoted int of 0x80 or more by 24 would reach the sign bit.
std::uint32_t be_word(const bytes &b, int offset) {
  return std::uint32_t{b[offset]} << 24 | std::uint32_t{b[offset + 1]} << 16 |
         std::uint32_t{b[offset + 2]} << 8 | std::uint32_t{b[offset + 3]};
}

TEST(FrameHeader, HasTheTableBytes) {
  // The counter is shared by the whole process, so its value depends on the tests run before.
  // Drawing one number gives a known starting point.
  const std::uint32_t first = test::draw_sequence();
  const bytes got = header_bytes(build_header(-1, 16, 0x01020304u, 5));
  bytes want = {0x9E, 0xBA, 0xAC, 0xE9, 0x01, 0x00, 0x00, 0x00,   // magic, version
                0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00,   // sequence 1, reserved
                0x01, 0x02, 0x03, 0x04, 0xFF, 0xFF, 0xFF, 0xFF,   // command, flag
                0x00, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 0x0B};  // length 16, tranlen 11
  // The sequence word is the number after the one drawn above.
  const std::uint32_t seq = test::sequence_after(first);
  for (int i = 0; i < 4; ++i) want[8 + i] = static_cast<unsigned char>(seq >> (24 - 8 * i));
  EXPECT_EQ(got, want);
}

TEST(FrameHeader, SequenceRisesAndWraps) {
  const std::uint32_t first = test::draw_sequence();
  EXPECT_EQ(be_word(header_bytes(build_header(0, 5, 0, 0)), 8), test::sequence_after(first));
  EXPECT_EQ(be_word(header_bytes(build_header(0, 5, 0, 0)), 8), test::sequence_after(first, 2));
  // With the counter at 0x7FFFFFFE the next three headers carry 0x7FFFFFFF, 0 and 1. The number
  // wraps to 0 and does not go on to 0x80000000.
  testing::set_sequence(std::numeric_limits<std::int32_t>::max() - 1);
  EXPECT_EQ(be_word(header_bytes(build_header(0, 5, 0, 0)), 8), 0x7FFFFFFFu);
  EXPECT_EQ(be_word(header_bytes(build_header(0, 5, 0, 0)), 8), 0u);
  EXPECT_EQ(be_word(header_bytes(build_header(0, 5, 0, 0)), 8), 1u);
}

TEST(FrameHeader, Word7IsLengthMinusTranlenWrappingOrZero) {
  struct row {
    std::int32_t len, tranlen;
    std::uint32_t want;
  };
  constexpr std::int32_t min = std::numeric_limits<std::int32_t>::min();
  constexpr std::int32_t max = std::numeric_limits<std::int32_t>::max();
  const row rows[] = {
      {16, 5, 11},             // the encrypted 5-byte body
      {16, 0, 0},              // tranlen 0 gives 0, whatever the length
      {5, 5, 0},               //
      {5, 6, 0xFFFFFFFFu},     // -1
      {max, -1, 0x80000000u},  // overflows a signed difference: wraps
      {0, min, 0x80000000u},   //
      {min, 1, 0x7FFFFFFFu},   //
  };
  for (const row &r : rows) {
    const bytes b = header_bytes(build_header(0, r.len, 7, r.tranlen));
    // The difference is taken modulo 2^32: 0x7FFFFFFF - (-1) gives 0x80000000, and 5 - 6 gives
    // 0xFFFFFFFF. Only a tranlen of 0 skips the subtraction.
    EXPECT_EQ(be_word(b, 28), r.want) << r.len << " - " << r.tranlen;
    EXPECT_EQ(be_word(b, 24), static_cast<std::uint32_t>(r.len));
  }
}

TEST(FrameHeader, ReaderDecodesEveryWordButReserved) {
  // There are 33 bytes: the last, 0x55, lies past the 32-byte header and must not show up in any
  // field.
  const bytes b = {0x9E, 0xBA, 0xAC, 0xE9, 0x11, 0x22, 0x33, 0x44, 0x7F, 0xFF, 0xFF,
                   0xFF, 0xAA, 0xBB, 0xCC, 0xDD, 0xDE, 0xAD, 0xBE, 0xEF, 0x12, 0x34,
                   0x56, 0x78, 0x00, 0x10, 0x00, 0x00, 0x80, 0x00, 0x00, 0x01, 0x55};
  // Read from an odd address: the reader makes no alignment assumption.
  bytes shifted(1);
  shifted.insert(shifted.end(), b.begin(), b.end());
  const decoded_header h = read_header(shifted.data() + 1);
  EXPECT_EQ(h.magic, frame_magic);
  EXPECT_EQ(h.version, 0x11223344u);
  EXPECT_EQ(h.sequence, 0x7FFFFFFFu);
  // The frame holds 0xAABBCCDD in this word, but the reader reports 0 in its place.
  EXPECT_EQ(h.reserved, 0u);
  EXPECT_EQ(h.command, 0xDEADBEEFu);
  EXPECT_EQ(h.flag, 0x12345678u);
  EXPECT_EQ(h.body_length, 0x100000u);
  EXPECT_EQ(h.tranlen, 0x80000001u);
  EXPECT_TRUE(h.acceptable());  // any version, sequence, reserved word
  EXPECT_FALSE(h.encrypted());
}

TEST(FrameHeader, ReaderChecksMagicAndLengthOnly) {
  // The two answers are independent. The last row has a wrong magic and still counts as encrypted,
  // because that depends on the flag being all ones.
  struct row {
    std::uint32_t magic, flag, length;
    bool acceptable, encrypted;
  };
  const row rows[] = {
      {frame_magic, 0, 0, true, false},  // an empty body passes the header checks
      {frame_magic, 0xFFFFFFFFu, 0x100000u, true, true},
      {frame_magic, 0xFFFFFFFEu, 0x100001u, false, false},
      {frame_magic, 1, 0x80000000u, false, false},  // top bit set
      {frame_magic, 0, 0xFFFFFFFFu, false, false},
      {0xE9ACBA9Eu, 0, 5, false, false},  // magic in the wrong byte order
      {0, 0xFFFFFFFFu, 5, false, true},
  };
  for (const row &r : rows) {
    msg_header h = build_header(0, 0, 0, 0);
    // The words of msg_header are kept in network order, so values put in by hand must be
    // converted first.
    h.word[0] = platform::host_to_net32(r.magic);
    h.word[5] = platform::host_to_net32(r.flag);
    h.word[6] = platform::host_to_net32(r.length);
    // The temporary vector is gone after this statement, so d must hold decoded values and not
    // point into the bytes.
    const decoded_header d = read_header(header_bytes(h).data());
    EXPECT_EQ(d.acceptable(), r.acceptable) << std::hex << r.magic << " " << r.length;
    EXPECT_EQ(d.encrypted(), r.encrypted) << std::hex << r.flag;
  }
}

TEST(FrameLayout, WritesHeaderBodyTrailerAndReadsTheTrailerBack) {
  const msg_header h = build_header(0, 5, 9, 0);
  const unsigned char body[5] = {'h', 'e', 'l', 'l', 'o'};
  unsigned char digest[32];
  for (int i = 0; i < 32; ++i) digest[i] = static_cast<unsigned char>('a' + i % 6);
  // One extra byte of 0xEE stands behind the frame to show a write past its end.
  bytes frame(frame_length(5) + 1, 0xEE);
  write_frame(frame.data(), h, body, 5, digest);
  // 32 bytes of header, 5 of body and 32 of trailer.
  EXPECT_EQ(frame_length(5), 69);
  EXPECT_EQ(bytes(frame.begin(), frame.begin() + 32), header_bytes(h));
  EXPECT_EQ(bytes(frame.begin() + 32, frame.begin() + 37), bytes(body, body + 5));
  EXPECT_EQ(bytes(frame.begin() + 37, frame.begin() + 69), bytes(digest, digest + 32));
  EXPECT_EQ(frame[69], 0xEE);  // nothing past the frame
  EXPECT_EQ(std::memcmp(read_trailer(frame.data(), 5).digest, digest, 32), 0);
}

TEST(FrameLayout, BuildsInPlaceOverItsOwnBody) {
  // The body sits at the start of the buffer the frame is written to.
  bytes buf(frame_length(40));
  for (int i = 0; i < 40; ++i) buf[i] = static_cast<unsigned char>(i);
  // The expected body is saved now, since write_frame overwrites the buffer it came from.
  const bytes body(buf.begin(), buf.begin() + 40);
  const unsigned char digest[32] = {};
  // The body moves from bytes 0-39 to 32-71, and the two ranges share eight bytes. It must be
  // moved with overlap in mind and before the header is written, or its first 32 bytes are lost.
  write_frame(buf.data(), build_header(0, 40, 0, 0), buf.data(), 40, digest);
  EXPECT_EQ(bytes(buf.begin() + 32, buf.begin() + 72), body);
}

}  // namespace
}  // namespace quillsec
