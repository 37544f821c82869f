/*
 * Checks when exit callbacks run and which registry receives them. Each test with a registry
 * creates it in an inner scope, registers callbacks through the static RegisterCallback, and
 * inspects the effects after the scope has ended, since the destructor is what runs them. The
 * tests share the process-wide current pointer, so they rely on no registry being left over from
 * elsewhere.
 */
#include "quasar/app/exit_callback_registry.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace quasar {
namespace {

TEST(ExitCallbackRegistryTest, RunsCallbacksLastRegisteredFirst) {
  std::string order;
  {
    ExitCallbackRegistry registry;
    EXPECT_EQ(ExitCallbackRegistry::Current(), &registry);
    for (char c : std::string("abc")) {
      ASSERT_TRUE(ExitCallbackRegistry::RegisterCallback([&order, c] { order += c; }));
    }
    EXPECT_EQ(order, "");
  }
  EXPECT_EQ(order, "cba");
  EXPECT_EQ(ExitCallbackRegistry::Current(), nullptr);
}

TEST(ExitCallbackRegistryTest, WithoutRegistryNothingIsRegistered) {
  bool ran = false;
  EXPECT_FALSE(ExitCallbackRegistry::RegisterCallback([&ran] { ran = true; }));
  EXPECT_FALSE(ran);
}

TEST(ExitCallbackRegistryTest, NestedRegistryRestoresThePreviousOne) {
  std::string order;
  {
    ExitCallbackRegistry outer;
    ASSERT_TRUE(ExitCallbackRegistry::RegisterCallback([&order] { order += "outer "; }));
    {
      // Now current, so the next registration goes here; its destructor makes outer current again.
      ExitCallbackRegistry inner;
      ASSERT_TRUE(ExitCallbackRegistry::RegisterCallback([&order] { order += "inner "; }));
    }
    EXPECT_EQ(order, "inner ");
    EXPECT_EQ(ExitCallbackRegistry::Current(), &outer);
  }
  EXPECT_EQ(order, "inner outer ");
}

TEST(ExitCallbackRegistryTest, RegistrationFromManyThreads) {
  // A plain int is enough: the threads only register, and the increments all run later on this
  // thread, in the registry's destructor. 8 threads times 100 callbacks gives 800.
  int count = 0;
  {
    ExitCallbackRegistry registry;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&count] {
        for (int i = 0; i < 100; ++i) {
          (void)ExitCallbackRegistry::RegisterCallback([&count] { ++count; });
        }
      });
    }
    for (std::thread& thread : threads) thread.join();
  }
  EXPECT_EQ(count, 800);
}

TEST(ExitCallbackRegistryTest, CallbackRegisteringAnotherDoesNotRunIt) {
  int late_runs = 0;
  {
    ExitCallbackRegistry registry;
    // Registers from inside the destructor's run, when the stack has already been swapped out.
    ASSERT_TRUE(ExitCallbackRegistry::RegisterCallback([&late_runs] {
      (void)ExitCallbackRegistry::RegisterCallback([&late_runs] { ++late_runs; });
    }));
  }
  EXPECT_EQ(late_runs, 0);
}

}  // namespace
}  // namespace quasar
