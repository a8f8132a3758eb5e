// The default log sink as a program that links the library sees it: run as a
// child process at each QUILLSEC_LOG value, its standard error read back.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "support/log_capture.h"
#include "support/run_command.h"

namespace quillsec {
namespace {

// The levels of the lines on the child's standard error, in order; every
// line must have the library's layout.
std::vector<std::string> levels(const std::string &err) {
  std::vector<std::string> out;
  std::istringstream in(err);
  std::string line;
  while (std::getline(in, line)) {
    auto e = test::parse_log_line(line + "\n");
    EXPECT_TRUE(e.has_value()) << line;
    if (e) out.push_back(e->level);
  }
  return out;
}

TEST(LogSink, QuillsecLogChoosesWhatTheDefaultSinkWrites) {
#if defined(_WIN32)
  GTEST_SKIP() << "Windows logs to the debug output channel (debug_output_test), not standard "
                  "error";
#endif
  using v = std::vector<std::string>;
  const v all{"ERROR", "INFO", "INFO", "ERROR", "INFO"};
  const v errors{"ERROR", "ERROR"};
  const struct {
    const char *value;  // "-": unset
    bool callback;
    v expected;
  } cases[] = {
      {"-", false, errors},
      {"error", false, errors},
      {"", false, errors},
      {"verbose", false, errors},  // an unknown value is the default
      {"all", false, all},
      {"ALL", false, all},
      {"off", false, {}},
      // A callback gets every line whatever the variable says.
      {"off", true, all},
      {"-", true, all},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "QUILLSEC_LOG=" << c.value << (c.callback ? " callback" : ""));
    std::vector<std::string> argv{QUILLSEC_LOG_CHILD, c.value};
    if (c.callback) argv.push_back("callback");
    const test::command_result r = test::run_command(argv);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "") << "nothing on standard output";
    EXPECT_EQ(levels(r.err), c.expected) << r.err;
  }
}

}  // namespace
}  // namespace quillsec
