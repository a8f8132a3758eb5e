#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <thread>
#include <vector>

#include "ssl_thread_locking.h"

namespace quillsec {
namespace {

TEST(Sequence, StartsAtOneAndRises) {
  EXPECT_EQ(next_sequence(), 1);
  EXPECT_EQ(next_sequence(), 2);
  EXPECT_EQ(next_sequence(), 3);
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
  std::vector<std::vector<std::int32_t>> got(threads);
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      for (int i = 0; i < draws; ++i) got[t].push_back(next_sequence());
    });
  }
  for (auto &t : pool) t.join();
  std::vector<std::int32_t> all;
  for (const auto &g : got) {
    EXPECT_TRUE(std::is_sorted(g.begin(), g.end()));  // each thread sees them rise
    all.insert(all.end(), g.begin(), g.end());
  }
  std::sort(all.begin(), all.end());
  ASSERT_EQ(all.size(), static_cast<std::size_t>(threads * draws));
  for (std::size_t i = 0; i < all.size(); ++i) ASSERT_EQ(all[i], static_cast<std::int32_t>(i + 1));
}

}  // namespace
}  // namespace quillsec
