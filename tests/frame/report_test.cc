// Per-call failure reasons: which reason a report keeps, reports of
// requests interleaved on one thread, the guard of an exported call and
// ssl_last_error_text, and the summary line's form.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "log.h"
#include "platform/platform.h"
#include "quillsec.h"
#include "support/log_capture.h"
#include "support/test_pki.h"

namespace quillsec {
namespace {

// The most specific reason wins: the highest rank, the first of equal rank;
// an ERROR line offers its message, a noted reason only its text.
TEST(CallReport, KeepsTheFirstReasonOfTheHighestRank) {
  using r = reason_rank;
  struct offer {
    r rank;
    const char *text;
  };
  const struct {
    std::vector<offer> offers;
    const char *kept;
  } cases[] = {
      {{}, ""},
      {{{r::line, "ssl_connect failed."}}, "ssl_connect failed."},
      {{{r::line, "SSL_connect failed. Error:TWCH"}, {r::line, "ssl_connect failed."}},
       "SSL_connect failed. Error:TWCH"},
      {{{r::line, "SSL_connect failed. Error:TWCH"},
        {r::cause, "the TLS handshake timed out"},
        {r::line, "ssl_connect failed."}},
       "the TLS handshake timed out"},
      {{{r::cause, "TLS handshake failed: certificate verify failed"},
        {r::verdict, "certificate verify failed: unable to get local issuer certificate"},
        {r::cause, "later cause"}},
       "certificate verify failed: unable to get local issuer certificate"},
      {{{r::verdict, "deadline passed during receive after 300 ms"},
        {r::verdict, "a second verdict"}},
       "deadline passed during receive after 300 ms"},
  };
  for (const auto &c : cases) {
    call_report report;
    for (const offer &o : c.offers) report.offer(o.rank, o.text, std::strlen(o.text));
    EXPECT_EQ(report.failed(), !c.offers.empty());
    EXPECT_STREQ(report.reason(), c.kept);
  }
}

TEST(CallReport, LongReasonIsCutOutsideAUtf8Sequence) {
  call_report report;
  // "é" is two bytes; the cut falls inside the last one that would fit.
  std::string text(reason_capacity - 2, 'a');
  text += "\xC3\xA9 and more";
  report.offer(reason_rank::line, text.data(), text.size());
  EXPECT_EQ(std::string(report.reason()), std::string(reason_capacity - 2, 'a'));
  report.reset();
  EXPECT_FALSE(report.failed());
  EXPECT_STREQ(report.reason(), "");
}

// Lines and noted reasons go to the report installed on the logging thread:
// a loop that steps two requests in turn keeps their reasons apart, and
// putting one back restores the one before.
TEST(CallReport, InterleavedRequestsEachKeepTheirOwnReason) {
  test::log_capture log;
  call_report a, b;
  {
    report_scope in(a);
    QS_LOG_ERROR("request", "first line of a");
  }
  {
    report_scope in(b);
    QS_REASON(cause, "b's cause %d", 2);
    {
      call_report inner;
      report_scope nested(inner);
      QS_LOG_VERDICT("request", "the nested one's");
      EXPECT_EQ(current_report(), &inner);
    }
    EXPECT_EQ(current_report(), &b);
  }
  {
    report_scope in(a);
    QS_REASON(cause, "a's cause");
    QS_LOG_INFO("request", "an INFO line offers nothing");
  }
  EXPECT_EQ(current_report(), nullptr);
  EXPECT_STREQ(a.reason(), "a's cause");
  EXPECT_STREQ(b.reason(), "b's cause 2");
  // Noted reasons are no lines; the lines themselves are unchanged.
  EXPECT_EQ(log.lines().size(), 3u) << log.dump();
  EXPECT_TRUE(log.has_error("request", "first line of a"));
  EXPECT_TRUE(log.has_error("request", "the nested one's"));

  call_report outer;
  b.give_to(outer);
  EXPECT_STREQ(outer.reason(), "b's cause 2");
  EXPECT_EQ(outer.rank(), reason_rank::cause);
}

TEST(CallReport, ReasonWithoutAReportIsDropped) {
  ASSERT_EQ(current_report(), nullptr);
  platform::set_last_error(1234);
  QS_REASON(verdict, "nobody listens");
  EXPECT_EQ(platform::last_error(), 1234);
}

// The last error text: the reason of the thread's last call, "" after a
// success; accessors leave it; each thread has its own.
TEST(LastErrorText, FollowsTheThreadsLastCall) {
  ssl_init();
  test::log_capture log;  // the lines, not the summaries, reach a callback
  char hex[33];
  int hex_len = 0;
  const auto *abc = reinterpret_cast<const unsigned char *>("abc");
  EXPECT_EQ(ssl_md5_digest(abc, 0, hex, &hex_len), -1);
  EXPECT_STREQ(ssl_last_error_text(), "ssl_md5_digest parameter error");
  EXPECT_EQ(log.lines().size(), 1u) << log.dump();

  int code = 0, ssl_error = 0, sys_error = 0;
  ssl_get_detail_error(&code, &ssl_error, &sys_error);
  EXPECT_NE(ssl_detail_error_text(code), nullptr);
  EXPECT_NE(ssl_send_result_text(-2), nullptr);
  EXPECT_NE(ssl_version(), nullptr);
  EXPECT_STREQ(ssl_last_error_text(), "ssl_md5_digest parameter error");

  std::thread([] {
    EXPECT_STREQ(ssl_last_error_text(), "");
    EXPECT_EQ(ssl_generate_key(nullptr, 1), -1);
    EXPECT_STREQ(ssl_last_error_text(), "ssl_generate_key parameter error");
  }).join();
  EXPECT_STREQ(ssl_last_error_text(), "ssl_md5_digest parameter error");

  EXPECT_EQ(ssl_md5_digest(abc, 3, hex, &hex_len), 0);
  EXPECT_STREQ(ssl_last_error_text(), "");
  ssl_uninit();
}

// Failures that log no line still have a reason (and so a summary line).
TEST(LastErrorText, FailuresWithoutALineHaveAReason) {
  ssl_init();
  test::log_capture log;
  test::test_pki pki;
  ASSERT_TRUE(pki.ok());
  unsigned char buf[256] = {};
  unsigned char *out = nullptr;
  int out_len = 0;
  const auto *text = reinterpret_cast<const unsigned char *>("QUJD=");  // five characters
  const auto *padded = reinterpret_cast<const unsigned char *>("QQ======");
  ssl_msg msg{1, buf, sizeof buf, 0};
  unsigned char not_a_frame[64];
  std::memset(not_a_frame, 'x', sizeof not_a_frame);
  ssl_rsa_ctx *no_key = ssl_create_rsa_ctx(nullptr, nullptr, 2);
  ssl_rsa_ctx *type3 = ssl_create_rsa_ctx(pki.key_path().c_str(), nullptr, 3);
  ssl_rsa_ctx *key = ssl_create_rsa_ctx(pki.key_path().c_str(), nullptr, 2);
  hssl_ctx server = ssl_create(1);
  const std::string missing = pki.dir().file("missing.pem");
  const struct {
    const char *name;
    std::function<int()> call;  // fails
    std::string reason;         // the start of it
  } cases[] = {
      {"generate_packet", [&] { return ssl_generate_packet(nullptr, &out_len, nullptr, 0, &msg); },
       "out, out_len or msg is null"},
      {"parse_packet", [&] { return ssl_parse_packet(not_a_frame, 20, nullptr, 0, &msg); },
       "20 bytes are less than a frame header"},
      {"disassemble_msg",
       [&] { return ssl_disassemble_msg(nullptr, not_a_frame, 64, buf, &out_len); },
       "no frame: magic 0x78787878, body length 2021161080"},
      {"base64_decodeEx", [&] { return ssl_base64_decodeEx(text, 5, &out, &out_len); },
       "5 Base64 characters are no whole number of 4-character groups"},
      {"base64_decodeEx padding", [&] { return ssl_base64_decodeEx(padded, 8, &out, &out_len); },
       "the text ends in more than two \"=\""},
      {"base64_encodeEx", [&] { return ssl_base64_encodeEx(text, 5, &out, &out_len, 2); },
       "mode 2 is neither 0 nor 1"},
      {"rsa_decrypt no key", [&] { return ssl_rsa_decrypt(no_key, buf, 16, &out, &out_len); },
       "the context has no key: its file could not be read"},
      {"rsa_decrypt junk", [&] { return ssl_rsa_decrypt(key, buf, 256, &out, &out_len); },
       "an RSA block does not decrypt"},
      {"rsa_encrypt", [&] { return ssl_rsa_encrypt(type3, buf, 16, &out, &out_len); },
       "the context's type 3 is neither"},
      {"set_cert missing",
       [&] { return ssl_set_cert(server, missing.c_str(), 1, pki.key_path().c_str(), 1); },
       missing + " cannot be used: "},
      {"set_cert other key",
       [&] {
         return ssl_set_cert(server, pki.cert_path().c_str(), 1, pki.other_key_path().c_str(), 1);
       },
       "the key does not belong to the certificate"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    log.clear();
    EXPECT_NE(c.call(), 0);
    EXPECT_EQ(std::string(ssl_last_error_text()).rfind(c.reason, 0), 0u) << ssl_last_error_text();
    EXPECT_TRUE(log.lines().empty()) << log.dump();
  }
  ssl_destory_rsa_ctx(no_key);
  ssl_destory_rsa_ctx(type3);
  ssl_destory_rsa_ctx(key);
  ssl_destroy(server);
  ssl_uninit();
}

// A callback that calls the library while a call fails: the inner call has
// its own report, and the outer call's reason is its own.
void failing_inside(const char *, void *) {
  unsigned char key[4];
  static thread_local bool busy = false;
  if (busy) return;
  busy = true;
  EXPECT_EQ(ssl_generate_key(key, 0), -1);
  EXPECT_STREQ(ssl_last_error_text(), "ssl_generate_key parameter error");
  busy = false;
}

TEST(LastErrorText, CallsFromACallbackHaveTheirOwnReason) {
  ssl_set_log_callback(failing_inside, nullptr);
  char hex[33];
  int hex_len = 0;
  EXPECT_EQ(ssl_md5_digest(nullptr, 3, hex, &hex_len), -1);
  ssl_set_log_callback(nullptr, nullptr);
  EXPECT_STREQ(ssl_last_error_text(), "ssl_md5_digest parameter error");
}

// The summary line, as the default sink gets it without a callback.
TEST(Summary, NamesTheCallThePeerTheResultAndTheReason) {
#if defined(_WIN32)
  GTEST_SKIP() << "Windows logs to the debug output channel (debug_output_test)";
#endif
  if (std::getenv("QUILLSEC_LOG") != nullptr) GTEST_SKIP() << "QUILLSEC_LOG is set";
  call_report why;
  const char *text = "Connection refused";
  why.offer(reason_rank::cause, text, std::strlen(text));
  call_report none;
  const struct {
    const char *host;
    const char *result;
    const call_report *report;
    const char *message;
  } cases[] = {
      {"127.0.0.1", "connecting failed", &why,
       "f 127.0.0.1:4443: connecting failed: Connection refused"},
      {"::1", "connecting failed", &why, "f [::1]:4443: connecting failed: Connection refused"},
      {nullptr, nullptr, &why, "f failed: Connection refused"},
      {nullptr, "bad", &none, "f: bad"},
  };
  for (const auto &c : cases) {
    ::testing::internal::CaptureStderr();
    write_summary("f", 7, c.host, 4443, c.result, *c.report);
    const std::string out = ::testing::internal::GetCapturedStderr();
    auto e = test::parse_log_line(out);
    ASSERT_TRUE(e.has_value()) << out;
    EXPECT_EQ(e->level, "ERROR");
    EXPECT_EQ(e->func, "f");
    EXPECT_EQ(e->line, 7);
    EXPECT_EQ(e->message, c.message);
  }
  // Never to a callback: it has had the call's own lines.
  test::log_capture log;
  write_summary("f", 7, nullptr, 0, nullptr, why);
  EXPECT_TRUE(log.lines().empty()) << log.dump();
}

}  // namespace
}  // namespace quillsec
