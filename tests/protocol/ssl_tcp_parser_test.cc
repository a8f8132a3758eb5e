// The body codec: modes, keys, digest, the outgoing frame and the decoders.
#include "protocol/ssl_tcp_parser.h"

#include <gtest/gtest.h>
#include <openssl/err.h>

#include <cstring>
#include <memory>
#include <string>

#include "reference_frame.h"
#include "support/log_capture.h"
#include "support/sequence.h"

namespace quillsec::test {
namespace {

const std::string key = "0123456789abcdef";

// The step of 13 is odd, so the bytes run through all 256 values before they repeat (5, 18, 31,
// ...). A block that is lost or moved therefore changes the comparison.
bytes pattern(std::size_t n) {
  bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<unsigned char>(i * 13 + 5);
  return b;
}

bytes span(const unsigned char *p, std::size_t n) {
  return bytes(p, p + n);
}

TEST(EncryptMsg, ModesKeysAndDigest) {
  struct row {
    int mode;
    const char *k;
    std::size_t len;
    bool encrypted;
  };
  // Of these modes only 1 encrypts; 0, 2 and -3 leave the body plain even with a key. Mode 0 also
  // takes a null or empty key. The encrypted lengths 5, 16 and 31 cover a short block, a full one
  // that gains a whole block of padding, and a last block with a single padding byte.
  const row rows[] = {
      {0, nullptr, 5, false},     {0, "", 5, false},          {0, key.c_str(), 5, false},
      {2, key.c_str(), 5, false}, {-3, "x", 7, false},        {1, key.c_str(), 5, true},
      {1, key.c_str(), 16, true}, {1, key.c_str(), 31, true},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(::testing::Message() << "mode " << r.mode << " len " << r.len);
    const bytes body = pattern(r.len);
    ssl_tcp_parser p;
    ASSERT_EQ(p.EncryptMsg(r.k, body.data(), static_cast<int>(r.len), r.mode), 0);
    // The reference is called for encrypted rows only, since a null key cannot be made into a
    // std::string.
    const bytes want = r.encrypted ? reference_encrypt(r.k, body) : body;
    // -1 is the signed reading of 0xFFFFFFFF, the value of header word 5 that marks an encrypted
    // body.
    EXPECT_EQ(p.flag(), r.encrypted ? -1 : 0);
    ASSERT_EQ(p.body_length(), static_cast<int>(want.size()));
    EXPECT_EQ(span(p.body(), want.size()), want);
    // The digest covers the body as sent, so for mode 1 it is taken over the ciphertext.
    const std::string hex = reference_md5_hex(want);
    EXPECT_EQ(span(p.digest(), 32), bytes(hex.begin(), hex.end()));
  }
}

TEST(EncryptMsg, EncryptedLengthsAreWholeBlocksWithPadding) {
  for (int len : {1, 5, 15, 16, 17, 32}) {
    const bytes body = pattern(static_cast<std::size_t>(len));
    ssl_tcp_parser p;
    ASSERT_EQ(p.EncryptMsg(key.c_str(), body.data(), len, 1), 0);
    // A full last block still gains a block of padding: 15 bytes become 16, but 16 become 32.
    EXPECT_EQ(p.body_length(), (len / 16 + 1) * 16) << len;
  }
}

TEST(EncryptMsg, FailuresAndTheirLines) {
  const bytes body = pattern(5);
  struct row {
    const unsigned char *body;
    int len, mode;
    const char *k, *line;
  };
  // The body and its length are judged before the key: the first row has no key either, yet its
  // line names the length. The last row shows that mode 2 needs a key, although it does not
  // encrypt with it; mode 0 does not.
  const row rows[] = {
      {nullptr, 5, 0, nullptr, "EncryptMsg parameter error. len:5"},
      {body.data(), 0, 1, key.c_str(), "EncryptMsg parameter error. len:0"},
      {body.data(), -9, 0, nullptr, "EncryptMsg parameter error. len:-9"},
      {body.data(), 5, 1, "", "key parameter error. key:"},
      {body.data(), 5, 1, nullptr, "key parameter error. key:NULL"},
      {body.data(), 5, 2, nullptr, "key parameter error. key:NULL"},
  };
  for (const row &r : rows) {
    log_capture log;
    ssl_tcp_parser p;
    EXPECT_EQ(p.EncryptMsg(r.k, r.body, r.len, r.mode), -1);
    const auto e = log.entries();
    ASSERT_EQ(e.size(), 1u) << log.dump();
    EXPECT_EQ(e[0].level, "ERROR");
    EXPECT_EQ(e[0].func, "ssl_tcp_parser::EncryptMsg");
    EXPECT_EQ(e[0].message, r.line);
  }
}

// A key string shorter than 16 bytes counts zero-padded; nothing past its
// NUL is read (the key sits at the very end of its allocation, so a read
// past it is an AddressSanitizer error).
TEST(EncryptMsg, ShortKeysAreZeroPaddedAndNotReadPastTheirEnd) {
  const bytes body = pattern(40);
  for (const std::string k : {"a", "short key", "fifteen bytes.."}) {
    auto exact = std::make_unique<char[]>(k.size() + 1);
    std::memcpy(exact.get(), k.c_str(), k.size() + 1);
    ssl_tcp_parser p;
    ASSERT_EQ(p.EncryptMsg(exact.get(), body.data(), 40, 1), 0);
    std::string padded = k;
    padded.resize(16, '\0');
    // The same as the explicit zero-padded key, byte for byte.
    EXPECT_EQ(span(p.body(), 48), reference_encrypt(padded, body)) << k;
  }
  // Past 16 bytes only the first 16 count.
  ssl_tcp_parser a, b;
  // The two keys differ only after their sixteenth character.
  ASSERT_EQ(a.EncryptMsg("0123456789abcdefGHIJ", body.data(), 40, 1), 0);
  ASSERT_EQ(b.EncryptMsg("0123456789abcdefKL", body.data(), 40, 1), 0);
  EXPECT_EQ(span(a.body(), 48), span(b.body(), 48));
}

TEST(EncryptMsg, FrameInTheRecordEqualsTheWrittenFrame) {
  for (int mode : {0, 1}) {
    const bytes body = pattern(100);
    ssl_tcp_parser p;
    ASSERT_EQ(p.EncryptMsg(key.c_str(), body.data(), 100, mode), 0);
    // The expected sequence number is worked out from this draw, so it is made right before
    // BuildHeader.
    const std::uint32_t before = draw_sequence();
    p.BuildHeader(0xAB, 4);
    // 100 bytes make a frame of 32 + 100 + 32 = 164 bytes in mode 0, and of 32 + 112 + 32 = 176 in
    // mode 1.
    bytes written(static_cast<std::size_t>(p.frame_length()));
    p.WriteFrame(written.data());
    const unsigned char *f = p.Frame();
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(span(f, written.size()), written);
    reference_message m;
    m.sequence = sequence_after(before);
    m.command = 0xAB;
    m.encrypted = mode == 1;
    m.tranlen = 4;
    m.body = body;
    EXPECT_EQ(written, reference_encode(key, m));
    // The record keeps its header words in the byte order of the wire, so they can be compared as
    // raw bytes.
    EXPECT_EQ(std::memcmp(written.data(), p.header().word, 32), 0);
  }
}

TEST(DecryptMsg, DecodesPlainAndEncryptedBodiesIntoTheRecord) {
  const bytes body = pattern(50);
  const bytes cipher = reference_encrypt(key, body);
  ssl_tcp_parser p;
  ASSERT_EQ(p.DecryptMsg(nullptr, body.data(), 50, false), 0);
  EXPECT_EQ(p.flag(), 0);
  EXPECT_EQ(span(p.decoded_body(), 50), body);
  // The same parser is used again without a release, and the new result takes the place of the
  // plain one. The 50 bytes arrive as 64 of ciphertext, and decoded_length counts them without the
  // padding.
  ASSERT_EQ(p.DecryptMsg(key.c_str(), cipher.data(), static_cast<int>(cipher.size()), true), 0);
  EXPECT_EQ(p.flag(), -1);
  ASSERT_EQ(p.decoded_length(), 50);
  EXPECT_EQ(span(p.decoded_body(), 50), body);
  p.release();
  EXPECT_EQ(p.decoded_body(), nullptr);
}

TEST(DecryptMsg, FailuresAndTheirLines) {
  const bytes body = pattern(50);
  const bytes cipher = reference_encrypt(key, body);
  // A wrong key can by chance decrypt to a last block that looks validly padded, about once in 256
  // keys. The reference decoder confirms that this key and body do fail, or the rows below would
  // expect an error that cannot come.
  ASSERT_FALSE(reference_decrypt("another key", cipher).has_value());
  // An empty body encrypts to one block of padding and decodes to 0 bytes. That counts as a
  // failure too, but it is the one row that logs nothing.
  const bytes only_padding = reference_encrypt(key, bytes{});
  // Bodies above 2048 bytes are checked by their last block first.
  const bytes big = reference_encrypt(key, pattern(5000));
  ASSERT_FALSE(reference_decrypt("another key", big).has_value());
  bytes big_bad_tail = big;
  // 5000 bytes encrypt to 5008, so this is byte 4988, the thirteenth of the last block but one.
  // CBC carries the flipped bit into the thirteenth byte of the last block, 5004, which is one of
  // the eight padding bytes 5000 to 5007.
  big_bad_tail[big.size() - 20] ^= 1;  // garbles the last block's padding
  ASSERT_FALSE(reference_decrypt(key, big_bad_tail).has_value());
  struct row {
    const unsigned char *body;
    int len;
    bool encrypted;
    const char *k, *func, *line;  // line nullptr: no line
  };
  // A missing key is refused in DecryptMsg itself, before any decryption. The lengths 63, 8 and
  // 5000 are not whole blocks, and they end in the same line as a wrong key.
  const row rows[] = {
      {nullptr, 5, false, nullptr, "ssl_tcp_parser::DecryptMsg",
       "DecryptMsg parameter error len:5"},
      {body.data(), 0, true, key.c_str(), "ssl_tcp_parser::DecryptMsg",
       "DecryptMsg parameter error len:0"},
      {cipher.data(), 64, true, nullptr, "ssl_tcp_parser::DecryptMsg",
       "key parameter error key:NULL"},
      {cipher.data(), 64, true, "", "ssl_tcp_parser::DecryptMsg", "key parameter error key:"},
      {cipher.data(), 64, true, "another key", "ssl_aes_decrypt", "EVP_DecryptFinal_ex error"},
      {cipher.data(), 63, true, key.c_str(), "ssl_aes_decrypt", "EVP_DecryptFinal_ex error"},
      {cipher.data(), 8, true, key.c_str(), "ssl_aes_decrypt", "EVP_DecryptFinal_ex error"},
      {only_padding.data(), 16, true, key.c_str(), nullptr, nullptr},
      {big.data(), 5008, true, "another key", "ssl_aes_decrypt", "EVP_DecryptFinal_ex error"},
      {big.data(), 5000, true, key.c_str(), "ssl_aes_decrypt", "EVP_DecryptFinal_ex error"},
      {big_bad_tail.data(), 5008, true, key.c_str(), "ssl_aes_decrypt",
       "EVP_DecryptFinal_ex error"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(::testing::Message() << "len " << r.len << " " << (r.line ? r.line : "-"));
    // Both entry points must fail alike: the same result, the same line and no decoded body left
    // in the parser.
    for (bool into : {false, true}) {
      ERR_clear_error();  // the reference decoder's failures above left entries
      log_capture log;
      ssl_tcp_parser p;
      // The filler shows that a failed decode writes nothing to the caller's buffer, not even the
      // blocks that decrypted well.
      bytes out(6000, 0xEE);
      const int got = into ? p.DecryptMsgInto(r.k, r.body, r.len, r.encrypted, out.data(), 6000)
                           : p.DecryptMsg(r.k, r.body, r.len, r.encrypted);
      EXPECT_EQ(got, -1);
      EXPECT_EQ(ERR_peek_error(), 0u);  // OpenSSL's queue left as it was: empty
      EXPECT_EQ(out, bytes(6000, 0xEE));
      EXPECT_EQ(p.decoded_body(), nullptr);
      const auto e = log.entries();
      if (r.line == nullptr) {
        EXPECT_TRUE(e.empty()) << log.dump();
        continue;
      }
      ASSERT_EQ(e.size(), 1u) << log.dump();
      EXPECT_EQ(e[0].func, r.func);
      EXPECT_EQ(e[0].message, r.line);
    }
  }
}

TEST(DecryptMsgInto, StoresOnlyWhatFits) {
  const bytes body = pattern(40);
  const bytes cipher = reference_encrypt(key, body);
  for (bool encrypted : {false, true}) {
    const bytes &in = encrypted ? cipher : body;
    const int len = static_cast<int>(in.size());
    log_capture log;
    ssl_tcp_parser p;
    bytes out(48, 0xEE);
    // A limit one byte short is refused without a log line or a partial write, and decoded_length
    // still tells how much room is needed.
    EXPECT_EQ(p.DecryptMsgInto(key.c_str(), in.data(), len, encrypted, out.data(), 39),
              ssl_tcp_parser::decoded_too_long);
    EXPECT_EQ(p.decoded_length(), 40);
    EXPECT_EQ(out, bytes(48, 0xEE));
    EXPECT_TRUE(log.lines().empty());
    EXPECT_EQ(p.DecryptMsgInto(key.c_str(), in.data(), len, encrypted, out.data(), 40), 0);
    EXPECT_EQ(span(out.data(), 40), body);
    // The ciphertext is 48 bytes, so its last block decrypts to 8 bytes of body and 8 of padding.
    // The padding must not reach the buffer past the limit of 40.
    EXPECT_EQ(out[40], 0xEE);
  }
}

TEST(DecryptMsgInto, DecodesOverItsOwnInput) {
  // The two lengths lie on either side of 2048, so both ways of decrypting are run in place.
  for (std::size_t len : {100u, 3000u}) {
    const bytes body = pattern(len);
    const bytes cipher = reference_encrypt(key, body);
    // The output starts before, at or after the input, by less than a block and by more than one.
    // A decoder that wrote over ciphertext it had yet to read would garble the body.
    for (std::ptrdiff_t shift : {-20, -1, 0, 1, 20}) {
      // The input starts at 50, so even the shifts of -20 and 20 stay inside the buffer: for 3000
      // bytes the output ends at 3070 of 3200 at the latest.
      bytes buf(len + 200, 0);
      std::memcpy(buf.data() + 50, cipher.data(), cipher.size());
      ssl_tcp_parser p;
      ASSERT_EQ(p.DecryptMsgInto(key.c_str(), buf.data() + 50, static_cast<int>(cipher.size()),
                                 true, buf.data() + 50 + shift, static_cast<std::int64_t>(len)),
                0)
          << shift;
      EXPECT_EQ(span(buf.data() + 50 + shift, len), body) << len << " " << shift;
    }
  }
}

// Lengths up to 2047 encrypt to 2048 bytes at most, and those from 2048 on to 2064 or more. Each
// side holds at least 16 lengths in a row, hence each padding length from 1 to 16.
TEST(DecryptMsg, LargeAndSmallBodiesOfEveryPaddingLength) {
  // Both ways of decrypting (one pass, and last block first) around the
  // size where they meet, with every padding length.
  for (std::size_t len = 2016; len <= 2064; ++len) {
    const bytes body = pattern(len);
    const bytes cipher = reference_encrypt(key, body);
    ssl_tcp_parser p;
    ASSERT_EQ(p.DecryptMsg(key.c_str(), cipher.data(), static_cast<int>(cipher.size()), true), 0)
        << len;
    ASSERT_EQ(p.decoded_length(), static_cast<int>(len));
    EXPECT_EQ(span(p.decoded_body(), len), body) << len;
  }
}

TEST(ReadHeader, KeepsTheHeaderAndTrailer) {
  reference_message m;
  m.command = 0x1234;
  m.body = pattern(9);
  m.tranlen = 2;
  bytes f = reference_encode(key, m);
  ssl_tcp_parser p;
  const decoded_header &h = p.ReadHeader(f.data());
  EXPECT_TRUE(h.acceptable());
  EXPECT_EQ(h.command, 0x1234u);
  EXPECT_EQ(h.body_length, 9u);
  // Word 7 holds the body length less the sender's tranlen: 9 - 2 = 7.
  EXPECT_EQ(h.tranlen, 7u);
  p.KeepTrailer(f.data());
  // The trailer starts at 32 + 9 = 41 and fills the rest of the frame.
  EXPECT_EQ(span(p.received_trailer().digest, 32), bytes(f.end() - 32, f.end()));
  // The result of ReadHeader is a reference to the parser's own record and not a copy, so it must
  // not outlive the parser.
  EXPECT_EQ(&p.received_header(), &h);
}

}  // namespace
}  // namespace quillsec::test
