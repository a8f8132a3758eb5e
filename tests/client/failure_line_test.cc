// What a failed call writes to the default sink, and what
// ssl_last_error_text says, as a program sees it: failure_child runs one
// failing call of each family (a crypto call, a TLS handshake, a refused
// port, a silent TLS peer, a wrong CA, a name that does not resolve) at each
// QUILLSEC_LOG value, against real peers of this process, and its standard
// error is read back.
#include <gtest/gtest.h>

#include <cerrno>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "client/test_peer.h"
#include "platform/platform.h"
#include "support/log_capture.h"
#include "support/loopback.h"
#include "support/run_command.h"
#include "support/tls_server.h"
#include "support/trust_pki.h"

namespace quillsec::test {
namespace {

struct child_run {
  int exit_code = -1;
  std::string err;
  std::map<std::string, std::string> said;  // "result", "reason", "kept", "cleared"
  std::vector<log_entry> lines;             // standard error, parsed
};

child_run run_child(const std::string &value, bool callback, std::vector<std::string> args) {
  std::vector<std::string> argv{FAILURE_CHILD, value};
  if (callback) argv.push_back("callback");
  argv.insert(argv.end(), args.begin(), args.end());
  const command_result r = run_command(argv);
  child_run out;
  out.exit_code = r.exit_code;
  out.err = r.err;
  std::istringstream o(r.out);
  std::string line;
  while (std::getline(o, line)) {
    const std::size_t sp = line.find(' ');
    out.said[line.substr(0, sp)] = sp == std::string::npos ? "" : line.substr(sp + 1);
  }
  std::istringstream e(r.err);
  while (std::getline(e, line)) {
    auto entry = parse_log_line(line + "\n");
    EXPECT_TRUE(entry.has_value()) << "not a log line: " << line;
    if (entry) out.lines.push_back(*entry);
  }
  return out;
}

// One failing call, with what its summary and reason must be.
struct scenario {
  std::vector<std::string> args;
  std::string func;    // the exported function that failed
  std::string peer;    // "host:port" in the summary, or ""
  std::string result;  // the result in words, "" for "failed"
  std::string reason;  // exact, or the start of it when prefix
  bool prefix = false;
};

std::string summary_of(const scenario &s, const std::string &reason) {
  if (s.peer.empty() && s.result.empty()) return s.func + " failed: " + reason;
  return s.func + (s.peer.empty() ? "" : " " + s.peer) + ": " + s.result + ": " + reason;
}

class failure_line : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
#if defined(_WIN32)
    return;
#endif
    if (!trust_pki::shared().ok()) return;
    tls_server_options tls13;
    tls13.cert_chain = trust_pki::shared().ip_leaf().chain;
    tls13.key = trust_pki::shared().ip_leaf().key;
    tls13.min_version = TLS1_3_VERSION;  // the TLS 1.2 client of ssl_create(0) is refused
    tls13_only = new tls_frame_server(tls13);
    tls_server_options o;
    o.cert_chain = trust_pki::shared().ip_leaf().chain;
    o.key = trust_pki::shared().ip_leaf().key;
    verified = new tls_frame_server(o);
    silent = new loopback_listener;  // accepts in the kernel, never answers
    plain = new test_peer(peer_options{});
    {
      loopback_listener gone;
      closed_port = gone.port();
    }
  }
  static void TearDownTestSuite() {
    delete tls13_only;
    delete verified;
    delete silent;
    delete plain;
  }
  void SetUp() override {
#if defined(_WIN32)
    GTEST_SKIP() << "Windows logs to the debug output channel (debug_output_test), not standard "
                    "error";
#endif
    ASSERT_TRUE(trust_pki::shared().ok());
  }

  static std::vector<scenario> scenarios() {
    char refused[256];
    platform::error_text(ECONNREFUSED, refused, sizeof refused);
    const std::string at = "127.0.0.1:";
    const std::string connect_failed = "connecting or the TLS handshake failed";
    return {
        {{"crypto"}, "ssl_aes_encrypt", "", "", "ssl_aes_encrypt parameter error"},
        {{"tls", std::to_string(tls13_only->port())},
         "ssl_connect",
         "",
         "",
         "TLS handshake failed: tlsv1 alert protocol version"},
        {{"refused", std::to_string(closed_port)},
         "ssl_tcp_send_msg",
         at + std::to_string(closed_port),
         connect_failed,
         refused},
        {{"silent", std::to_string(silent->port())},
         "ssl_tcp_send_msg",
         at + std::to_string(silent->port()),
         connect_failed,
         "the TLS handshake timed out"},
        {{"wrong_ca", std::to_string(verified->port()), trust_pki::shared().other_root_cert()},
         "ssl_client_send_msg",
         at + std::to_string(verified->port()),
         "peer certificate verification failed",
         "certificate verify failed: unable to get local issuer certificate"},
        {{"name"},
         "ssl_client_send_msg",
         "nowhere.test:4443",
         connect_failed,
         std::string("cannot resolve host nowhere.test: ") +
             platform::resolve_error_text(platform::resolve_error_memory())},
    };
  }

  static tls_frame_server *tls13_only, *verified;
  static loopback_listener *silent;
  static test_peer *plain;
  static int closed_port;
};

tls_frame_server *failure_line::tls13_only = nullptr;
tls_frame_server *failure_line::verified = nullptr;
loopback_listener *failure_line::silent = nullptr;
test_peer *failure_line::plain = nullptr;
int failure_line::closed_port = 0;

// ssl_last_error_text gives the reason after the failure and after an
// accessor, and "" after a success.
void expect_reason(const child_run &r, const scenario &s) {
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.said.at("result"), "0");
  const std::string &reason = r.said.at("reason");
  if (s.prefix) {
    EXPECT_EQ(reason.rfind(s.reason, 0), 0u) << reason;
  } else {
    EXPECT_EQ(reason, s.reason);
  }
  EXPECT_EQ(r.said.at("kept"), reason);
  EXPECT_EQ(r.said.at("cleared"), "");
}

// Without QUILLSEC_LOG (or with a value it does not know), a failed call is
// one ERROR line naming the call, its peer, its result and its reason; the
// successful calls around it write nothing.
TEST_F(failure_line, DefaultSinkWritesOneLinePerFailedCall) {
  for (const std::string value : {"-", "", "verbose"}) {
    for (const scenario &s : scenarios()) {
      SCOPED_TRACE("QUILLSEC_LOG=" + value + " " + s.args[0]);
      const child_run r = run_child(value, false, s.args);
      expect_reason(r, s);
      ASSERT_EQ(r.lines.size(), 1u) << r.err;
      EXPECT_EQ(r.lines[0].level, "ERROR");
      EXPECT_EQ(r.lines[0].func, s.func);
      EXPECT_EQ(r.lines[0].message, summary_of(s, r.said.at("reason"))) << r.err;
    }
  }
}

// "error" gives the call's ERROR lines as they happen, "all" every line,
// "off" nothing, and a callback every line: none of them the summary. The
// reason is the same whatever the setting.
TEST_F(failure_line, OtherSettingsKeepTheLinesAndTheReason) {
  for (const scenario &s : scenarios()) {
    struct setting {
      std::string value;
      bool callback;
    };
    for (const setting &how : {setting{"error", false}, setting{"all", false},
                               setting{"off", false}, setting{"-", true}, setting{"off", true}}) {
      SCOPED_TRACE("QUILLSEC_LOG=" + how.value + (how.callback ? " callback " : " ") + s.args[0]);
      const child_run r = run_child(how.value, how.callback, s.args);
      expect_reason(r, s);
      const bool every_line = how.value == "all" || how.callback;
      int errors = 0, infos = 0;
      for (const log_entry &e : r.lines) {
        (e.level == "ERROR" ? errors : infos) += 1;
        EXPECT_NE(e.message, summary_of(s, r.said.at("reason"))) << r.err;
      }
      if (how.value == "off" && !how.callback) {
        EXPECT_EQ(r.err, "");
        continue;
      }
      EXPECT_GE(errors, 1) << r.err;
      // ssl_init and ssl_uninit log INFO lines.
      if (every_line) {
        EXPECT_GE(infos, 2) << r.err;
      } else {
        EXPECT_EQ(infos, 0) << r.err;
      }
    }
  }
}

// A name whose first address (::1) refuses and whose second (127.0.0.1)
// answers: the call succeeds, the refused attempt is an INFO line naming
// the address, and by default nothing is written.
TEST_F(failure_line, AddressThatALaterOneRecoversFromIsAnInfoLine) {
  const std::string port = std::to_string(plain->port());
  for (const std::string value : {"-", "error", "all"}) {
    SCOPED_TRACE("QUILLSEC_LOG=" + value);
    const child_run r = run_child(value, false, {"dual", port});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.said.at("result"), "0") << r.err;
    EXPECT_EQ(r.said.at("reason"), "");
    bool named = false;
    for (const log_entry &e : r.lines) {
      EXPECT_EQ(e.level, "INFO") << r.err;
      named = named || e.message.rfind(
                           "connect server or dev failed. ip:::1 port:" + port + " errid:", 0) == 0;
    }
    EXPECT_EQ(named, value == "all") << r.err;
    if (value != "all") {
      EXPECT_EQ(r.err, "");
    }
  }
}

}  // namespace
}  // namespace quillsec::test
