/*
 * Checks that run_on_thread_with_stack runs its callable on a thread other than the caller's, with
 * a stack of about the requested size. It also checks that when no thread can be made, it returns
 * the system's error text and never calls the callable.
 */
#include "platform/thread.h"

#include <pthread.h>

#include <cstddef>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

TEST(RunOnThreadWithStack, RunsTheWorkOnAnotherThreadWithTheRequestedStack) {
  constexpr std::size_t EIGHT_MIB = 8 * 1024 * 1024;
  std::thread::id worker;
  std::size_t stack = 0;
  const auto status = qv::platform::run_on_thread_with_stack(EIGHT_MIB, [&] {
    worker = std::this_thread::get_id();
    pthread_attr_t attributes;
    // If the thread's attributes cannot be read, stack stays 0 and the lower-bound check below
    // fails.
    if (pthread_getattr_np(pthread_self(), &attributes) == 0) {
      pthread_attr_getstacksize(&attributes, &stack);
      pthread_attr_destroy(&attributes);
    }
  });
  ASSERT_TRUE(status.has_value()) << status.error().message;
  EXPECT_NE(worker, std::thread::id());
  EXPECT_NE(worker, std::this_thread::get_id());
  EXPECT_GE(stack, EIGHT_MIB);
  // The reported size may be above the request, but by less than 1 MiB.
  EXPECT_LT(stack, EIGHT_MIB + 1024 * 1024);
}

TEST(RunOnThreadWithStack, ReportsTheSystemErrorWhenNoThreadCanBeMade) {
  struct Case {
    std::size_t stack;
    std::string message;
  };
  // Below the system's minimum stack; and more memory than any machine can map.
  const Case cases[] = {
      {1, "Invalid argument (os error 22)"},
      {std::size_t{1} << 50, "Resource temporarily unavailable (os error 11)"},
  };
  for (const Case& c : cases) {
    bool ran = false;
    const auto status = qv::platform::run_on_thread_with_stack(c.stack, [&] { ran = true; });
    ASSERT_FALSE(status.has_value()) << c.stack;
    EXPECT_EQ(status.error().message, c.message);
    // The callable sets ran, so false shows the work never started.
    EXPECT_FALSE(ran);
  }
}

}  // namespace
