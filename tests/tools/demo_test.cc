// quillsec demo end to end: two device peers, four requests, nothing left
// behind.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "tools/tool_support.h"

namespace quillsec::test {
namespace {

TEST(ToolDemo, FourExchangesSucceedAndItsFolderIsRemoved) {
  command_result r = run_tool({"demo"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  for (const char *line :
       {"TCP, mode 0 (plain)", "TCP, mode 1 (AES)", "TLS, mode 0 (plain)", "TLS, mode 1 (AES)"}) {
    std::size_t at = r.out.find(line);
    ASSERT_NE(at, std::string::npos) << line << "\n" << r.out;
    const std::string row = r.out.substr(at, r.out.find('\n', at) - at);
    EXPECT_NE(row.find("result 0 ok"), std::string::npos) << row;
    EXPECT_TRUE(std::regex_search(row, std::regex(R"(request 50 bytes \(frame 1(14|28)\)  )"
                                                  R"(reply 50 bytes \(frame 1(14|28)\))")))
        << row;
  }
  std::smatch m;
  ASSERT_TRUE(std::regex_search(r.out, m, std::regex("4 of 4 exchanges succeeded; removed (\\S+)")))
      << r.out;
  EXPECT_FALSE(std::filesystem::exists(m[1].str())) << m[1];
  EXPECT_TRUE(r.err.empty()) << r.err;

  // -v shows the library at work: the client's send and receive lines.
  command_result v = run_tool({"demo", "-v", "--body", "short"});
  ASSERT_EQ(v.exit_code, 0) << v.err;
  EXPECT_NE(v.err.find("Send len: 69"), std::string::npos) << v.err;
  EXPECT_NE(v.err.find("Recv len:69"), std::string::npos) << v.err;
}

}  // namespace
}  // namespace quillsec::test
