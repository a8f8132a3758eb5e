#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <thread>
#include <vector>

#include "ssl_thread_locking.h"
#include "support/sequence.h"

namespace quillsec {
namespace {

using test::draw_sequence;
using test::sequence_after;

// Other cases of this program have drawn numbers already; the first number
// is seen only in a fresh process (the program started again for this case).
TEST(Sequence, StartsAtOneInAFreshProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::_Exit(next_sequence() == 1 && next_sequence() == 2 ? 0 : 1),
              ::testing::ExitedWithCode(0), "");
}

TEST(Sequence, RisesByOne) {
  const std::uint32_t first = draw_sequence();
  EXPECT_EQ(draw_sequence(), sequence_after(first));
  EXPECT_EQ(draw_sequence(), sequence_after(first, 2));
}

TEST(Sequence, WrapsToZeroAfterTheLargestSignedValue) {
  constexpr std::int32_t max = std::numeric_limits<std::int32_t>::max();
  testing::set_sequence(max - 1);
  EXPECT_EQ(next_sequence(), max);
  EXPECT_EQ(next_sequence(), 0);
  EXPECT_EQ(next_sequence(), 1);
}

TEST(Sequence, ThreadsDrawDistinctContiguousNumbers) {
  constexpr int threads = 8, draws = 2000;
  const std::uint32_t first = draw_sequence();
  std::vector<std::vector<std::int32_t>> got(threads);
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      for (int i = 0; i < draws; ++i) got[t].push_back(next_sequence());
    });
  }
  for (auto &t : pool) t.join();
  // Distances from the first number, which stay in order across a wrap.
  std::vector<std::uint32_t> all;
  for (const auto &g : got) {
    std::vector<std::uint32_t> steps;
    for (std::int32_t n : g) steps.push_back((static_cast<std::uint32_t>(n) - first) & 0x7FFFFFFFu);
    EXPECT_TRUE(std::is_sorted(steps.begin(), steps.end()));  // each thread sees them rise
    all.insert(all.end(), steps.begin(), steps.end());
  }
  std::sort(all.begin(), all.end());
  ASSERT_EQ(all.size(), static_cast<std::size_t>(threads * draws));
  for (std::size_t i = 0; i < all.size(); ++i) ASSERT_EQ(all[i], i + 1);
}

}  // namespace
}  // namespace quillsec
