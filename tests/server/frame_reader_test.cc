// The server's frame reader against frames of the independent codec, whole
// and in pieces, and against each way a frame is refused.
#include "server/frame_reader.h"

#include <gtest/gtest.h>

#include <string>

#include "client/test_peer.h"

namespace quillsec::test {
namespace {

using status = frame_reader::status;

// The announced length is separate from the body, so a test can claim a size that the bytes do not
// have.
bytes frame_of(const bytes &body, std::uint32_t length, std::optional<std::string> trailer = {}) {
  const std::uint32_t w[8] = {0x9EBAACE9u, 0x01000000u, 9, 0, 42, 0, length, 3};
  return encode_frame(w, body, std::move(trailer));
}

TEST(FrameReader, TakesOneFrameAtATimeWholeOrInPieces) {
  const bytes one = frame_of(to_bytes("first body"), 10);
  bytes stream = one;
  const bytes two = frame_of(to_bytes("second"), 6);
  stream.insert(stream.end(), two.begin(), two.end());
  // The two frames take 74 and 70 bytes. Pieces of 1 and 7 split the header, 32 ends exactly with
  // the first header, and the last size offers both frames in one call.
  for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{32}, stream.size()}) {
    SCOPED_TRACE(piece);
    frame_reader r;
    std::size_t at = 0;
    std::vector<std::string> bodies;
    while (at < stream.size()) {
      const std::size_t n = std::min(piece, stream.size() - at);
      const std::size_t taken = r.feed(stream.data() + at, n);
      at += taken;
      if (r.state() == status::need_more) {
        // A reader that wants more has taken all it was given; it leaves bytes over only once a
        // frame has ended.
        ASSERT_EQ(taken, n);
        EXPECT_TRUE(r.started());
        continue;
      }
      ASSERT_EQ(r.state(), status::complete);
      // A complete frame blocks the reader until reset, so the bytes of the next frame stay with
      // the caller, who offers them again.
      EXPECT_EQ(r.feed(stream.data() + at, stream.size() - at), 0u);
      EXPECT_EQ(r.header().command, 42u);
      EXPECT_EQ(r.header().tranlen, 3u);
      // The body is copied out before reset, after which body() is null.
      bodies.emplace_back(reinterpret_cast<const char *>(r.body()),
                          static_cast<std::size_t>(r.body_length()));
      r.reset();
      EXPECT_FALSE(r.started());
      EXPECT_EQ(r.body(), nullptr);
    }
    EXPECT_EQ(bodies, (std::vector<std::string>{"first body", "second"}));
    // The first frame ended exactly where the second began.
    EXPECT_EQ(at, stream.size());
  }
}

TEST(FrameReader, RefusesWhatNoReaderAccepts) {
  bytes magic = frame_of(to_bytes("abc"), 3);
  magic[0] = 0x47;
  // A count of 32 means the header alone was enough to refuse the frame, while a bad trailer shows
  // only after all 32 + 3 + 32 = 67 bytes. The length with its top bit set must be too long, not
  // negative. The longest body allowed, 0x100000, gives 0x100040 bytes with header and trailer.
  struct {
    const char *what;
    bytes frame;
    status expected;
    std::size_t taken;
  } cases[] = {
      {"magic", magic, status::bad_magic, 32},
      {"one byte too long", frame_of(to_bytes("abc"), 0x100001), status::too_long, 32},
      {"top bit", frame_of(to_bytes("abc"), 0x80000003u), status::too_long, 32},
      {"no body", frame_of({}, 0), status::empty_body, 32},
      {"trailer", frame_of(to_bytes("abc"), 3, std::string(32, '0')), status::bad_trailer, 67},
      {"uppercase trailer", frame_of(to_bytes("abc"), 3, "900150983CD24FB0D6963F7D28E17F72"),
       status::bad_trailer, 67},
      {"longest body", frame_of(bytes(0x100000, 'b'), 0x100000), status::complete, 0x100040},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    frame_reader r;
    EXPECT_EQ(r.feed(c.frame.data(), c.frame.size()), c.taken);
    EXPECT_EQ(r.state(), c.expected);
    EXPECT_EQ(r.failed(), c.expected != status::complete);
    // A refusal is as final as a complete frame: without a reset nothing more is taken.
    EXPECT_EQ(r.feed(c.frame.data(), c.frame.size()), 0u);
  }
}

}  // namespace
}  // namespace quillsec::test
