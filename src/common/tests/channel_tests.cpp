#include "common/channel.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <set>
#include <thread>
#include <vector>

namespace zanthore {
namespace {

using namespace std::chrono_literals;

TEST(Channel, ManySendersOnThreadsOneReceiverEachSendersOrderKept) {
  auto [sender, receiver] = Channel<std::pair<int, int>>::open();
  constexpr int kThreads = 4;
  constexpr int kItems = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, copy = sender] {
      for (int i = 0; i < kItems; ++i) ASSERT_TRUE(copy.send({t, i}).ok());
    });
  }
  sender = {};  // only the threads' copies remain
  std::vector<int> next(kThreads, 0);
  int received = 0;
  for (;;) {
    auto item = receiver.receive_for(5s);
    if (item.status == ReceiveStatus::Disconnected) break;
    ASSERT_EQ(item.status, ReceiveStatus::Item);
    auto [thread, index] = *item.item;
    EXPECT_EQ(index, next[thread]++);
    ++received;
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(received, kThreads * kItems);
}

TEST(Channel, SendAfterTheReceiverIsGoneFailsWithTheFixedTextAndDropsTheItem) {
  auto token = std::make_shared<int>(7);
  std::weak_ptr<int> watch = token;
  auto [sender, receiver] = Channel<std::shared_ptr<int>>::open();
  ASSERT_TRUE(sender.send(std::move(token)).ok());
  { auto gone = std::move(receiver); }
  // What was still queued went with the receiver.
  EXPECT_TRUE(watch.expired());

  auto refused = sender.send(std::make_shared<int>(8));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "sending on a closed channel");
  EXPECT_EQ(Channel<int>::Sender().send(1).error(), "sending on a closed channel");
}

// The hook of a receiver that waits elsewhere runs once per item, when the item is there to be
// taken, and not for a refused send.
TEST(Channel, TheSendHookRunsOncePerItemQueued) {
  int hooked = 0;
  int found = 0;
  std::optional<Channel<int>::Receiver> receiver;
  auto opened = Channel<int>::open([&] {
    ++hooked;
    if (receiver && receiver->try_receive()) ++found;
  });
  auto sender = std::move(opened.first);
  receiver.emplace(std::move(opened.second));
  ASSERT_TRUE(sender.send(1).ok());
  ASSERT_TRUE(sender.send(2).ok());
  EXPECT_EQ(hooked, 2);
  EXPECT_EQ(found, 2);
  receiver.reset();
  EXPECT_FALSE(sender.send(3).ok());
  EXPECT_EQ(hooked, 2);
}

TEST(Channel, ReceiveTellsEmptyAndTimedOutFromAllSendersGone) {
  auto [sender, receiver] = Channel<int>::open();
  EXPECT_EQ(receiver.try_receive().status, ReceiveStatus::Empty);
  EXPECT_EQ(receiver.receive_for(20ms).status, ReceiveStatus::TimedOut);

  ASSERT_TRUE(sender.send(1).ok());
  ASSERT_TRUE(sender.send(2).ok());
  sender = {};
  // Items sent before the last sender went still arrive first.
  EXPECT_EQ(*receiver.try_receive().item, 1);
  EXPECT_EQ(*receiver.receive_for(0ms).item, 2);
  EXPECT_EQ(receiver.try_receive().status, ReceiveStatus::Disconnected);
  EXPECT_EQ(receiver.receive_for(1s).status, ReceiveStatus::Disconnected);
}

TEST(Channel, WaitingReceiverWakesForAnItemAndForTheLastSenderLeaving) {
  auto [sender, receiver] = Channel<int>::open();
  std::thread later([copy = sender] {
    std::this_thread::sleep_for(30ms);
    ASSERT_TRUE(copy.send(5).ok());
  });
  sender = {};
  const auto start = std::chrono::steady_clock::now();
  auto first = receiver.receive_for(10s);
  EXPECT_EQ(*first.item, 5);
  later.join();
  EXPECT_EQ(receiver.receive_for(10s).status, ReceiveStatus::Disconnected);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

}  // namespace
}  // namespace zanthore
