// The texts of detail codes and send results, and the version macros against
// the running library.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <set>
#include <string>

#include "quillsec.h"

namespace {

// Walks 601 values around the known codes, so a text given to an unlisted code fails just as a
// listed code without one does. A new detail code has to be added to this set as well.
TEST(ErrorText, EveryDetailCodeHasItsOwnTextAndOthersAreUnknown) {
  const std::set<int> codes{0, 1, 4, 5, 6, 8, 9, 20, 51, 52, 53, 54, 55, 56, 57, 58, 59};
  std::set<std::string> texts;
  for (int code = -300; code <= 300; ++code) {
    const char *t = ssl_detail_error_text(code);
    ASSERT_NE(t, nullptr) << code;
    if (codes.count(code) != 0) {
      EXPECT_STRNE(t, "unknown detail code") << code;
      EXPECT_GT(std::strlen(t), 5u) << code;
      texts.insert(t);
    } else {
      EXPECT_STREQ(t, "unknown detail code") << code;
    }
  }
  // The set drops duplicates: 17 codes must leave 17 texts, and two codes with the same text would
  // leave 16.
  EXPECT_EQ(texts.size(), codes.size()) << "no two codes share a text";
  // The ends of int lie outside the loop; a lookup that negated the code or used it as an index
  // would go wrong here.
  EXPECT_STREQ(ssl_detail_error_text(INT_MIN), "unknown detail code");
  EXPECT_STREQ(ssl_detail_error_text(INT_MAX), "unknown detail code");
  // The texts the tool's messages are built from.
  EXPECT_STREQ(ssl_detail_error_text(4), "TCP connection failed");
  EXPECT_STREQ(ssl_detail_error_text(54), "TLS handshake failed");
  EXPECT_STREQ(ssl_detail_error_text(57), "peer certificate verification failed");
  EXPECT_STREQ(ssl_detail_error_text(58), "no pin matched");
  EXPECT_STREQ(ssl_detail_error_text(59), "name lookup failed");
}

// Sorts the values three ways: 13 results with a text of their own, four gaps in the numbering
// that read "unused result", and the rest, positive values included, which are unknown.
TEST(ErrorText, EverySendResultHasItsOwnTextUnusedAndUnknownOthers) {
  const std::set<int> results{0, -1, -2, -3, -5, -6, -10, -11, -12, -13, -14, -15, -16};
  const std::set<int> unused{-4, -7, -8, -9};
  std::set<std::string> texts;
  for (int r = -300; r <= 300; ++r) {
    const char *t = ssl_send_result_text(r);
    ASSERT_NE(t, nullptr) << r;
    if (results.count(r) != 0) {
      EXPECT_STRNE(t, "unknown result") << r;
      EXPECT_STRNE(t, "unused result") << r;
      texts.insert(t);
    } else if (unused.count(r) != 0) {
      EXPECT_STREQ(t, "unused result") << r;
    } else {
      EXPECT_STREQ(t, "unknown result") << r;
    }
  }
  EXPECT_EQ(texts.size(), results.size()) << "no two results share a text";
  EXPECT_STREQ(ssl_send_result_text(INT_MIN), "unknown result");
  EXPECT_STREQ(ssl_send_result_text(-13), "deadline passed");
  EXPECT_STREQ(ssl_send_result_text(-14), "peer certificate verification failed");
  EXPECT_STREQ(ssl_send_result_text(-15), "no pin matched");
  EXPECT_STREQ(ssl_send_result_text(-16), "cancelled");
}

// The numeric macros joined with dots, the string macro, the project's version and the running
// library's answer must all agree, so raising one without the others fails.
TEST(Version, MacrosMatchTheProjectAndTheRunningLibrary) {
  const std::string composed = std::to_string(QUILLSEC_VERSION_MAJOR) + "." +
                               std::to_string(QUILLSEC_VERSION_MINOR) + "." +
                               std::to_string(QUILLSEC_VERSION_PATCH);
  EXPECT_EQ(composed, QUILLSEC_VERSION_STRING);
  EXPECT_STREQ(QUILLSEC_VERSION_STRING, QUILLSEC_PROJECT_VERSION);
  ASSERT_NE(ssl_version(), nullptr);
  EXPECT_STREQ(ssl_version(), QUILLSEC_VERSION_STRING);
  // On two char pointers EXPECT_EQ compares addresses, not characters, so both calls must return
  // the same storage.
  EXPECT_EQ(ssl_version(), ssl_version()) << "one static string";
}

}  // namespace
