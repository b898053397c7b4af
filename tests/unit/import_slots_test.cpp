// The bound on spreadsheet imports running at once: slots, the waiting line and its order.
#include "app/services/import_slots.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace fenra {
namespace {

template <class Predicate>
void await(Predicate predicate) {
  for (int i = 0; i < 6000 && !predicate(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(predicate());
}

TEST(ImportSlots, WaitersGetTheirSlotInArrivalOrderAndAFullLineIsRefused) {
  ImportSlots slots(1, 3);
  auto held = slots.acquire();
  ASSERT_TRUE(held);
  EXPECT_EQ(slots.running(), 1u);

  std::mutex mutex;
  std::vector<int> order;
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; ++i) {
    waiters.emplace_back([&, i] {
      auto slot = slots.acquire();
      ASSERT_TRUE(slot);
      const std::lock_guard lock(mutex);
      order.push_back(i);
    });
    await([&] { return slots.waiting() == static_cast<std::size_t>(i + 1); });
  }
  EXPECT_FALSE(slots.acquire());  // the line is full: refused at once, not queued

  held->release();
  held->release();  // a second release frees nothing more
  for (auto& t : waiters) t.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(slots.running(), 0u);
  EXPECT_EQ(slots.waiting(), 0u);

  // Slots free when they go out of scope; a free slot never makes anyone wait.
  ImportSlots two(2, 0);
  {
    auto a = two.acquire();
    auto b = two.acquire();
    EXPECT_TRUE(a && b);
    EXPECT_FALSE(two.acquire());
  }
  EXPECT_TRUE(two.acquire());
}

}  // namespace
}  // namespace fenra
