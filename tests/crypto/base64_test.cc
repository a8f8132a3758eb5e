// The Base64 functions: the line and one-line forms against the openssl
// command, decoding, filtering, padding and the failure paths.
#include <gtest/gtest.h>
#include <openssl/err.h>

#include <array>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "quillsec.h"
#include "support/log_capture.h"
#include "support/run_command.h"

namespace {

using quillsec::test::log_capture;
using quillsec::test::run_command;

using coder = int (*)(const unsigned char *, int, unsigned char **, int *);

// These two adapters fix the mode argument, so that both modes fit the coder type and can share
// tables and loops with the other functions.
int encode_ex0(const unsigned char *in, int len, unsigned char **out, int *out_len) {
  return ssl_base64_encodeEx(in, len, out, out_len, 0);
}
int encode_ex1(const unsigned char *in, int len, unsigned char **out, int *out_len) {
  return ssl_base64_encodeEx(in, len, out, out_len, 1);
}

// Holds what one call returned. The -7 values show whether the call wrote its outputs, and the
// destructor releases the buffer even when an assertion leaves the test early. str() takes the
// length from len, so decoded zero bytes are kept.
struct result {
  int rc = -7;
  unsigned char *buf = nullptr;
  int len = -7;
  ~result() { ssl_free_buffer(buf); }
  std::string str() const {
    return buf ? std::string(reinterpret_cast<const char *>(buf), static_cast<std::size_t>(len))
               : "";
  }
};

// Needs a fresh result each time: a second call on the same one would overwrite buf and lose the
// first buffer.
void run(coder fn, const std::string &in, result &r) {
  r.rc = fn(reinterpret_cast<const unsigned char *>(in.data()), static_cast<int>(in.size()), &r.buf,
            &r.len);
}

// Repeatable binary input: bytes(3) is 11, 48, 85. As 37 is odd, the values, taken modulo 256,
// repeat only after 256 bytes, so the 1000-byte cases contain every byte value.
std::string bytes(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += static_cast<char>(i * 37 + 11);
  return s;
}

// Starts from -9 so that a slot the getter did not write stands out from both 0 and the 9 that
// tests store beforehand.
std::array<int, 3> detail() {
  std::array<int, 3> d{-9, -9, -9};
  ssl_get_detail_error(&d[0], &d[1], &d[2]);
  return d;
}

TEST(Base64Encode, LineFormMatchesTheOpensslCommand) {
  // The reported length is four characters per started group of three bytes, plus one line feed
  // per started line of 64 characters. For 1000 bytes that is 334 groups, 1336 characters and 21
  // line feeds, 1357 in all.
  const struct {
    int n, reported;
  } cases[] = {{1, 5}, {3, 5}, {47, 65}, {48, 65}, {49, 70}, {96, 130}, {1000, 1357}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.n);
    const std::string in = bytes(c.n);
    result r;
    run(ssl_base64_encode, in, r);
    // Fatal, unlike the checks after it, because the next lines read through r.buf.
    ASSERT_EQ(r.rc, 0);
    EXPECT_EQ(r.len, c.reported);
    // The terminator lies just past the reported length and is not counted in it.
    EXPECT_EQ(r.buf[r.len], '\0');
    const auto theirs = run_command({"openssl", "base64"}, in);
    ASSERT_EQ(theirs.exit_code, 0) << theirs.err;
    EXPECT_EQ(r.str(), theirs.out);
    // Mode 1 of the Ex form is exactly this.
    result ex;
    run(encode_ex1, in, ex);
    EXPECT_EQ(ex.rc, 0);
    EXPECT_EQ(ex.str(), r.str());
  }
  // 49 bytes: a line feed after character 64 and after the last.
  result r;
  run(ssl_base64_encode, bytes(49), r);
  // 49 bytes give 68 characters: 64 at indexes 0 to 63, the line feed at 64, four more at 65 to
  // 68, and the last line feed at 69.
  EXPECT_EQ(r.buf[64], '\n');
  EXPECT_EQ(r.buf[69], '\n');
}

TEST(Base64Encode, OneLineFormMatchesTheOpensslCommand) {
  // Without line feeds only the groups count: 49 bytes make 17 groups and so 68 characters,
  // against 70 in the line form.
  const struct {
    int n, reported;
  } cases[] = {{1, 4}, {2, 4}, {3, 4}, {4, 8}, {48, 64}, {49, 68}, {1000, 1336}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.n);
    const std::string in = bytes(c.n);
    result r;
    run(encode_ex0, in, r);
    ASSERT_EQ(r.rc, 0);
    EXPECT_EQ(r.len, c.reported);
    EXPECT_EQ(r.buf[r.len], '\0');
    EXPECT_EQ(r.str().find('\n'), std::string::npos);
    const auto theirs = run_command({"openssl", "base64", "-A"}, in);
    ASSERT_EQ(theirs.exit_code, 0) << theirs.err;
    EXPECT_EQ(r.str(), theirs.out);
  }
}

TEST(Base64Encode, UnknownModeWritesNothingAndLogsNothing) {
  for (int mode : {2, -1, INT_MAX}) {
    log_capture log;
    // The output pointer starts at a local byte, so any write to it is noticed. A result object
    // would not do here, as its destructor would pass that byte's address to ssl_free_buffer.
    unsigned char sentinel = 0;
    unsigned char *out = &sentinel;
    int out_len = -7;
    EXPECT_EQ(ssl_base64_encodeEx(reinterpret_cast<const unsigned char *>("abc"), 3, &out, &out_len,
                                  mode),
              -1);
    EXPECT_EQ(out, &sentinel);
    EXPECT_EQ(out_len, -7);
    EXPECT_TRUE(log.lines().empty()) << log.dump();
  }
}

TEST(Base64Encode, OversizedResultIsRefusedNotWrapped) {
  // 4 * ((INT_MAX + 2) / 3) characters do not fit a signed 32-bit length;
  // the call is refused before the input is read.
  const unsigned char in[1] = {0};
  // For INT_MAX the formula gives 4 * 715827883 = 2863311532, above the limit of 2147483647. The
  // array holds a single byte, so a call that went on to encode would read far beyond it.
  for (coder fn : {coder{ssl_base64_encode}, coder{encode_ex0}}) {
    log_capture log;
    unsigned char *out = nullptr;
    int out_len = -7;
    EXPECT_EQ(fn(in, INT_MAX, &out, &out_len), -1);
    EXPECT_EQ(out, nullptr);
    // Unlike a parameter error, this failure does write the outputs: a null pointer and a length
    // of 0.
    EXPECT_EQ(out_len, 0);
    EXPECT_EQ(log.entries().size(), 1u);
    EXPECT_EQ(log.entries().at(0).message, "Failed to allocate memory");
  }
}

TEST(Base64, ParameterErrors) {
  ssl_init();
  const struct {
    coder fn;
    const char *func;
  } fns[] = {{ssl_base64_encode, "ssl_base64_encode"},
             {ssl_base64_decode, "ssl_base64_decode"},
             {encode_ex0, "ssl_base64_encodeEx"},
             {ssl_base64_decodeEx, "ssl_base64_decodeEx"}};
  // Valid Base64 text for "ABC", so that the decoders can fail only because of the argument under
  // test.
  const unsigned char in[4] = {'Q', 'U', 'J', 'D'};
  for (const auto &f : fns) {
    SCOPED_TRACE(f.func);
    const std::string text = std::string(f.func) + " parameter error";
    struct {
      const unsigned char *in;
      int len;
      bool null_out, null_len;
    } cases[] = {{nullptr, 4, false, false},  {in, 0, false, false}, {in, -1, false, false},
                 {in, INT_MIN, false, false}, {in, 4, true, false},  {in, 4, false, true}};
    for (const auto &c : cases) {
      // Stored before each call to tell a function that resets the detail error from one that
      // leaves it alone. Of the four, only ssl_base64_decode turns it into zeros.
      SetLastDetailError(9, 9, 9);
      log_capture log;
      unsigned char sentinel = 0;
      unsigned char *out = &sentinel;
      int out_len = -7;
      EXPECT_EQ(f.fn(c.in, c.len, c.null_out ? nullptr : &out, c.null_len ? nullptr : &out_len),
                -1);
      EXPECT_EQ(out, &sentinel);
      EXPECT_EQ(out_len, -7);
      EXPECT_EQ(log.count("ERROR", f.func, text), 1) << log.dump();
      const bool records = f.fn == ssl_base64_decode;
      EXPECT_EQ(detail(), (records ? std::array{0, 0, 0} : std::array{9, 9, 9}));
    }
  }
  ssl_uninit();
}

TEST(Base64Decode, DecodesTheOpensslCommandsText) {
  // The lengths cover two, one and no padding characters, exactly one full line (48 bytes), and
  // text that runs over several lines.
  for (int n : {1, 2, 3, 48, 49, 1000}) {
    SCOPED_TRACE(n);
    const std::string in = bytes(n);
    const auto lines = run_command({"openssl", "base64"}, in);
    ASSERT_EQ(lines.exit_code, 0);
    for (coder fn : {ssl_base64_decode, ssl_base64_decodeEx}) {
      result r;
      run(fn, lines.out, r);
      ASSERT_EQ(r.rc, 0);
      EXPECT_EQ(r.str(), in);
      EXPECT_EQ(r.buf[r.len], 0);
    }
  }
}

TEST(Base64Decode, StreamingFailuresRecordTheDetailError) {
  ssl_init();
  const struct {
    const char *text;
    const char *line;  // nullptr: no line
  } cases[] = {
      {"QUJDRA", "EVP_DecodeFinal error"},  // ends in the middle of a group
      {"QU!D", "EVP_DecodeUpdate error"},   // a character outside the alphabet
      {"\n\n", nullptr},                    // nothing to decode
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    // Nonzero beforehand, so that the zeros expected below prove that the failing call recorded
    // something.
    SetLastDetailError(9, 9, 9);
    log_capture log;
    result r;
    run(ssl_base64_decode, c.text, r);
    EXPECT_EQ(r.rc, -1);
    EXPECT_EQ(r.buf, nullptr);
    EXPECT_EQ(r.len, 0);
    if (c.line != nullptr) {
      EXPECT_EQ(log.count("ERROR", "ssl_base64_decode", c.line), 1) << log.dump();
    } else {
      EXPECT_TRUE(log.lines().empty()) << log.dump();
    }
    const auto d = detail();
    EXPECT_EQ(d[0], 0);
    EXPECT_EQ(d[1], 0);
    // The third value is left unchecked for the EVP_DecodeUpdate case; the other two cases must
    // set it to 0.
    if (c.line == nullptr || std::string(c.line) == "EVP_DecodeFinal error") {
      EXPECT_EQ(d[2], 0);
    }
    // The failed call must leave no entry behind in this thread's OpenSSL error queue, where later
    // code could take it for its own.
    EXPECT_EQ(ERR_peek_error(), 0u);
  }
  // Stray bits after the padding still leave a zero byte after "A".
  {
    // Q is 16 and R is 17, so the twelve bits are 010000 010001. The first eight make 65, which is
    // "A", and the remaining 0001 must not show up in the buffer.
    result r;
    run(ssl_base64_decode, "QR==", r);
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.str(), "A");
    EXPECT_EQ(r.buf[1], 0);
    EXPECT_EQ(r.buf[2], 0);
  }
  // Success leaves the detail error as it was.
  SetLastDetailError(9, 9, 9);
  result r;
  run(ssl_base64_decode, "QUJD\n", r);
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.str(), "ABC");
  EXPECT_EQ(detail(), (std::array{9, 9, 9}));
  ssl_uninit();
}

TEST(Base64DecodeEx, PaddingAndForeignCharacters) {
  // Characters outside the alphabet are dropped before the length is judged, so "Q U\r\nI ="
  // counts as "QUI=". The case with an explicit size of 10 keeps its embedded zero byte and the
  // literal's own terminator; "-" and "_" are dropped as well, which leaves "QQ==".
  const struct {
    std::string text;
    int rc;
    std::string decoded;
  } cases[] = {
      {"QUJD", 0, "ABC"},
      {"QUI=", 0, "AB"},
      {"QQ==", 0, "A"},
      {"QR==", 0, "A"},  // stray bits after the padding: still a zero byte after "A"
      {"Q U\r\nI =", 0, "AB"},
      {std::string("Q\0Q-=_=\x80\xff", 10), 0, "A"},
      {"QUJDREVG\nR0g=\n", 0, "ABCDEFGH"},
      {"QUJ", -1, ""},      // not a multiple of four characters
      {"!!!! --", -1, ""},  // no Base64 character at all
      // More than two trailing "=" is refused rather than reported with a
      // length of 0 or less, or one that counts undecoded bytes.
      {"Q===", -1, ""},
      {"====", -1, ""},
      {"QUJDQ===", -1, ""},
      {"QUJD========", -1, ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    log_capture log;
    result r;
    run(ssl_base64_decodeEx, c.text, r);
    EXPECT_EQ(r.rc, c.rc);
    // Checked for the failing cases too: this form returns -1 without a log line, where
    // ssl_base64_decode logs its OpenSSL failures.
    EXPECT_TRUE(log.lines().empty()) << log.dump();
    if (c.rc == 0) {
      EXPECT_EQ(r.str(), c.decoded);
      EXPECT_EQ(r.buf[r.len], 0);
    } else {
      // A refused text must replace the preset length of -7 by 0 and hand out no buffer.
      EXPECT_EQ(r.buf, nullptr);
      EXPECT_EQ(r.len, 0);
    }
  }
}

}  // namespace
