/*
 * Checks that a call gets a single answer however many copies of its resolver exist, and that
 * payloads keep their form. The resolver tests gather callback deliveries in a vector that
 * outlives the resolvers. Counting them afterwards exposes both a lost and a doubled answer.
 */
#include "vrex_framework/Invoke.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

using namespace vrex::framework;

TEST(InvokeResolver, AnswersExactlyOnceWhenThreadsRace) {
    std::mutex mutex;
    std::vector<InvokeResponse> delivered;
    InvokeResolver resolver([&](InvokeResponse response) {
        std::lock_guard lock(mutex);
        delivered.push_back(std::move(response));
    });
    std::atomic<int> winners{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([resolver, i, &winners]() mutable {
            // Even i resolves and odd i rejects, so four of each compete and success and failure
            // share one answer.
            const bool won = i % 2 == 0 ? resolver.resolve(std::to_string(i)) : resolver.reject("no " + std::to_string(i));
            if (won) ++winners;
        });
    }
    // Joining first lets the checks below read delivered without the mutex.
    for (auto& t : threads) t.join();
    EXPECT_EQ(winners.load(), 1);
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_TRUE(resolver.answered());
}

TEST(InvokeResolver, LastCopyDroppedUnansweredRejectsTheCall) {
    std::vector<InvokeResponse> delivered;
    {
        InvokeResolver resolver([&](InvokeResponse response) { delivered.push_back(std::move(response)); });
        InvokeResolver copy = resolver;
        (void)copy;
    }
    // Two handles were dropped, yet one rejection is expected; ASSERT also guards the indexing of
    // delivered[0].
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_FALSE(delivered[0].ok);
    EXPECT_EQ(delivered[0].body, InvokeResolver::kUnansweredText);
}

TEST(InvokeResolver, AnsweredCallIsNotRejectedAgainOnDestruction) {
    std::vector<InvokeResponse> delivered;
    {
        InvokeResolver resolver([&](InvokeResponse response) { delivered.push_back(std::move(response)); });
        resolver.resolve("null");
    }
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_TRUE(delivered[0].ok);
    EXPECT_EQ(delivered[0].body, "null");
}

TEST(InvokePayload, KeepsJsonTextUnparsedAndBytesApart) {
    const auto json = InvokePayload::fromJson(R"({"width":1920.0})");
    EXPECT_EQ(json.kind, InvokePayload::Kind::Json);
    // Parsing and reprinting could turn 1920.0 into 1920, so the text is compared exactly.
    EXPECT_EQ(json.json, R"({"width":1920.0})");
    const auto bytes = InvokePayload::fromBytes({1, 2, 3});
    EXPECT_EQ(bytes.kind, InvokePayload::Kind::Bytes);
    EXPECT_EQ(bytes.bytes.size(), 3u);
    EXPECT_EQ(commandNotFoundText("x"), "Command x not found");
}
