// Linked into every test program: after each case, the library's
// process-wide state goes back to what a fresh process has (log lines to the
// default sink, not initialised, the platform's slot creator), so a case that
// stops early or forgets its ssl_uninit does not change the next one. A
// fixture would have to be named by every test; a listener covers them all.
#include <gtest/gtest.h>

#include "quillsec.h"
#include "ssl_thread_locking.h"

namespace quillsec::test {
namespace {

void drop_line(const char *, void *) {}

class state_guard : public ::testing::EmptyTestEventListener {
  void OnTestEnd(const ::testing::TestInfo &) override {
    testing::set_slot_creator(nullptr);
    // The closing lines of a leftover init count are not the next case's.
    ssl_set_log_callback(drop_line, nullptr);
    for (int i = 0; i < 10000 && initialised(); ++i) ssl_uninit();
    ssl_set_log_callback(nullptr, nullptr);
  }
};

// Registered before main runs; the listener list owns and deletes it.
const bool registered = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new state_guard);
  return true;
}();

}  // namespace
}  // namespace quillsec::test
