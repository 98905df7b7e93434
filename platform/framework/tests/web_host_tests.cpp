#include "vrex_framework/WebHost.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <future>
#include <regex>
#include <thread>

using namespace vrex::framework;
using namespace std::chrono_literals;

TEST(WebHost, ACommandStillPendingWhenTheProgramClosesIsAnswered503) {
    std::vector<InvokeResolver> held;  // never answered while the program runs
    std::promise<std::string> listening;
    WebHost host(WebHost::Options{0, "", [&](const std::string& url) { listening.set_value(url); }});
    Builder builder;
    builder.invokeHandler([&](AppHandle&, InvokeRequest& request) {
        held.push_back(request.resolver);
        return true;
    });
    std::thread loop([&] { builder.run(AppConfig{}, host); });

    const std::string url = listening.get_future().get();
    std::smatch parts;
    ASSERT_TRUE(std::regex_match(url, parts, std::regex(R"(http://127\.0\.0\.1:(\d+)(/[0-9a-f]{32}/))")));
    httplib::Client client("127.0.0.1", std::stoi(parts[1]));
    client.set_read_timeout(20, 0);
    auto reply = std::async(std::launch::async, [&] {
        return client.Post((parts[2].str() + "__vrex/ipc/hang").c_str(), "{}", "application/json");
    });
    ASSERT_EQ(reply.wait_for(300ms), std::future_status::timeout);

    const auto closing = std::chrono::steady_clock::now();
    host.exit(0);
    const auto result = reply.get();
    loop.join();
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 503);
    EXPECT_LT(std::chrono::steady_clock::now() - closing, 5s);
}
