// ExceptionHandlerServer under a flood of malformed messages: thousands of random and
// truncated requests from several threads, after which a normal client still works.
#include "faultbay/util/win/exception_handler_server_win.h"

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>

#include "faultbay/util/test/exception_handler_server_test_util_win.h"

namespace faultbay {
namespace test {
namespace {

// Thousands of random and truncated messages from three threads at once, then a
// normal client.
TEST(ExceptionHandlerServerTest, SurvivesRandomAndTruncatedMessages) {
  RecordingDelegate delegate;
  ServerThread server(/*persistent=*/true, UniquePipeName(), &delegate);
  ASSERT_TRUE(server.Start());
  static ClientHandoff handoff;
  const uint64_t address = reinterpret_cast<uintptr_t>(&handoff);
  const std::string valid =
      Bytes(HandlerRequest::Register(GetCurrentProcessId(), address, address, address));

  constexpr int kThreads = 3;
  constexpr int kMessagesPerThread = 1000;
  std::atomic<int> answered{0};
  std::atomic<int> sent{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 random(1234 + t);
      for (int i = 0; i < kMessagesPerThread; ++i) {
        std::string message;
        switch (random() % 4) {
          case 0: {  // random bytes of a random length
            size_t length = random() % 80;
            for (size_t j = 0; j < length; ++j) message.push_back(static_cast<char>(random()));
            break;
          }
          case 1:  // a valid registration cut short
            message = valid.substr(0, random() % valid.size());
            break;
          case 2: {  // a known type with a random body (never our own pid: see below)
            message = valid;
            for (size_t j = 4; j < message.size(); ++j) message[j] = static_cast<char>(random());
            uint32_t type = random() % 3;
            memcpy(message.data(), &type, 4);
            if (type == 0) {
              uint32_t version = 1;
              memcpy(message.data() + 4, &version, 4);
              uint32_t pid = GetCurrentProcessId() + 1 + random() % 1000;
              memcpy(message.data() + 8, &pid, 4);
            }
            break;
          }
          case 3:  // a valid registration with trailing bytes
            message = valid + std::string(1 + random() % 600, static_cast<char>(random()));
            break;
        }
        ++sent;
        // A ping-typed message with a random body is a valid ping and is answered;
        // nothing else may be.
        std::optional<std::string> answer = RawExchange(server.pipe_name(), message);
        if (answer) {
          ++answered;
          uint32_t type = 0xFFFFFFFF;
          if (message.size() >= 4) memcpy(&type, message.data(), 4);
          EXPECT_EQ(message.size(), 36u);
          EXPECT_EQ(type, 2u);
          EXPECT_EQ(*answer, std::string(12, '\0'));
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(sent.load(), kThreads * kMessagesPerThread);
  EXPECT_EQ(server.server().ClientCountForTesting(), 0u);
  EXPECT_TRUE(delegate.calls().empty());

  EXPECT_TRUE(Ping(server.pipe_name()));
  auto child = SpawnClient(server.pipe_name(), "dump");
  ASSERT_TRUE(child);
  EXPECT_EQ(child->WaitForExit(30000), std::optional<uint32_t>(kChildOk));
  EXPECT_EQ(delegate.calls().size(), 1u);
}

}  // namespace
}  // namespace test
}  // namespace faultbay
