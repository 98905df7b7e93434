// The stand-in of the cloud service, driven over HTTP as the program and its page drive it.
#include "cloud_standin.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <fstream>

#include "UpdateTestKit.h"
#include "vrex_framework/Updater.h"
#include "vrex_testing/ChildProcess.h"

namespace cloud_standin {
namespace {

using nlohmann::json;

// Builds the configuration the tests share. The numbers asserted further down, such as a total of
// 13 and a first project id of 11 on page two, come from here, so a change to the accounts or
// projects has to be carried into those tests.
Config testConfig() {
    Config config;
    config.accounts.push_back({"op@example.com", "secret", "10001", "Operator", "operator"});
    // This account has no user id, so the login test can check that the answer leaves the userId
    // key out instead of sending a null.
    config.accounts.push_back({"noid@example.com", "secret", std::nullopt, "No Id", "noid"});
    // Thirteen projects make a page size of 10 give one full page, one page of 3 and then an empty
    // one. Ids start at 1 and follow list order, which lets a test tell a page by its first id.
    for (int i = 1; i <= 13; ++i) {
        config.projects.push_back(json{{"projectId", i},
                                       {"projectName", "P" + std::to_string(i)},
                                       {"status", i % 2},
                                       {"createTime", "2024-01-01 10:00:00"}});
    }
    config.mqtt = MqttCredentials{"mqtt://127.0.0.1:1883", "vrex-user", "vrex-secret"};
    return config;
}

class Standin : public ::testing::Test {
protected:
    // Makes a new client on each call, so a test can change the time-outs of one client without
    // touching another. The 10 second read time-out bounds how long a test hangs when no answer
    // comes.
    httplib::Client api() const {
        httplib::Client client(standin_.apiUrl());
        client.set_read_timeout(10, 0);
        return client;
    }
    httplib::Headers bearer(const std::string& token) const { return {{"Authorization", "Bearer " + token}}; }

    // Logs in over HTTP, as a real caller would, and returns the bare token without the "Bearer "
    // prefix; bearer() adds that. The password is fixed, so it works for accounts of testConfig()
    // that use the same one.
    std::string login(const std::string& email = "op@example.com") {
        auto client = api();
        auto res =
            client.Post("/api/auth/login", json{{"email", email}, {"password", "secret"}}.dump(), "application/json");
        return json::parse(res->body)["data"]["token"].get<std::string>();
    }

    CloudStandin standin_{testConfig()};
};

// The outcome of a login is read from the "code" member of the JSON body, not from the HTTP
// status. Refusals therefore still have a body that parses, and the checks go through the parsed
// answer.
TEST_F(Standin, LoginGivesATokenAndTheAccountOrTheServicesRefusal) {
    auto client = api();
    auto res = client.Post("/api/auth/login", R"({"email":"op@example.com","password":"secret"})", "application/json");
    ASSERT_TRUE(res);
    json answer = json::parse(res->body);
    EXPECT_EQ(answer["code"], 200);
    EXPECT_FALSE(answer["data"]["token"].get<std::string>().empty());
    EXPECT_EQ(answer["data"]["user"]["userId"], "10001");
    EXPECT_EQ(answer["data"]["user"]["email"], "op@example.com");

    res = client.Post("/api/auth/login", R"({"email":"noid@example.com","password":"secret"})", "application/json");
    EXPECT_FALSE(json::parse(res->body)["data"]["user"].contains("userId"));

    // A wrong password and an unknown address must give the same message, so both bodies run
    // through the same checks. The text is compared whole, byte for byte.
    for (const char* body :
         {R"({"email":"op@example.com","password":"wrong"})", R"({"email":"x@example.com","password":"secret"})"}) {
        res = client.Post("/api/auth/login", body, "application/json");
        answer = json::parse(res->body);
        EXPECT_NE(answer["code"], 200);
        EXPECT_EQ(answer["msg"], "用户不存在或者Passworderror");
    }
    // A body that is not JSON is told apart from a refused login by its own code, 400.
    res = client.Post("/api/auth/login", "not json", "application/json");
    EXPECT_EQ(json::parse(res->body)["code"], 400);
}

// Checks the paging arithmetic: page numbers start at 1, and "total" counts the whole list, not
// the entries on the page.
TEST_F(Standin, ProjectListPagesWithTheTotal) {
    const std::string token = login();
    auto client = api();
    // Sends the paging values in the query string while the filter goes in the JSON body, and
    // returns the parsed answer, so the checks below differ in their query alone.
    auto page = [&](const std::string& query) {
        auto res = client.Post("/api/project/list" + query, bearer(token), R"({"projectId":"","projectName":""})",
                               "application/json");
        return json::parse(res->body);
    };
    json answer = page("?pageNum=1&pageSize=10");
    EXPECT_EQ(answer["total"], 13);
    EXPECT_EQ(answer["data"].size(), 10u);
    answer = page("?pageNum=2&pageSize=10");
    // Page 2 skips (2 - 1) * 10 = 10 projects and holds the 3 left, ids 11 to 13. The size is an
    // ASSERT because the next line reads entry 0.
    ASSERT_EQ(answer["data"].size(), 3u);
    EXPECT_EQ(answer["data"][0]["projectId"], 11);
    // A page past the end is a valid request with an empty list, whereas page 0 and a page number
    // that is not a number are errors with code 400.
    EXPECT_TRUE(page("?pageNum=3&pageSize=10")["data"].empty());
    EXPECT_EQ(page("?pageNum=0&pageSize=10")["code"], 400);
    EXPECT_EQ(page("?pageNum=x")["code"], 400);
}

// Runs three refusals over several routes, then shows that the same token passes when sent
// properly, so the refusals can't come from a bad token.
TEST_F(Standin, ApiRoutesNeedAValidBearerToken) {
    const std::string token = login();
    auto client = api();
    const std::string routes[] = {"/api/project/list", "/api/common/oss/upload-url",
                                  "/api/project/device-location/add"};
    // The three calls send no header, an unknown token, and a valid token without the "Bearer "
    // prefix. The last shows that these routes insist on the prefix; the update route tested
    // further down takes both forms.
    for (const auto& route : routes) {
        EXPECT_EQ(client.Post(route, "[]", "application/json")->status, 401) << route;
        EXPECT_EQ(client.Post(route, bearer("forged"), "[]", "application/json")->status, 401) << route;
        EXPECT_EQ(client.Post(route, {{"Authorization", token}}, "[]", "application/json")->status, 401) << route;
    }
    EXPECT_EQ(client.Get("/api/common/mqtt/token?clientId=pc", bearer(token))->status, 200);
    // Ends the life of a token that worked one line earlier, so the 401 that follows can come from
    // nothing but the expiry. It shows both as the HTTP status and as the code in the body.
    standin_.expireTokens();
    auto expired = client.Get("/api/common/mqtt/token?clientId=pc", bearer(token));
    EXPECT_EQ(expired->status, 401);
    EXPECT_EQ(json::parse(expired->body)["code"], 401);
}

TEST_F(Standin, MqttCredentialsAreTheConfiguredOnes) {
    const std::string token = login();
    auto client = api();
    json answer = json::parse(client.Get("/api/common/mqtt/token?clientId=pc-camera-1", bearer(token))->body);
    // The whole data object is compared, so an extra or renamed member fails too. The configured
    // password travels under the key "token".
    EXPECT_EQ(answer["data"],
              (json{{"brokerUrl", "mqtt://127.0.0.1:1883"}, {"username", "vrex-user"}, {"token", "vrex-secret"}}));
    // Without a clientId the call is refused through the code in the body, even though the bearer
    // token is valid.
    EXPECT_EQ(json::parse(client.Get("/api/common/mqtt/token", bearer(token))->body)["code"], 400);

    // With times set to 1 the fault is used up by the first matching call: that one gets the
    // emptied token, and the second gets the configured value again.
    Fault empty;
    empty.route = "/api/common/mqtt/token";
    empty.kind = FaultKind::EmptyMqttToken;
    empty.times = 1;
    standin_.addFault(empty);
    EXPECT_EQ(json::parse(client.Get("/api/common/mqtt/token?clientId=pc", bearer(token))->body)["data"]["token"], "");
    EXPECT_EQ(json::parse(client.Get("/api/common/mqtt/token?clientId=pc", bearer(token))->body)["data"]["token"],
              "vrex-secret");
}

// Follows an upload as a client does it: ask the API for a signed URL, PUT the bytes to the store,
// then read them back. Every altered form of the URL is tried before the good one, so the store
// can be checked for being still empty.
TEST_F(Standin, TheStoreTakesOnlyPutsItSignedAndServesTheBytesBack) {
    const std::string token = login();
    auto client = api();
    json answer = json::parse(
        client.Post("/api/common/oss/upload-url", bearer(token), R"(["vrex/a b/v.mp4"])", "application/json")->body);
    const std::string url = answer["data"][0]["url"];
    ASSERT_EQ(answer["data"][0]["fileName"], "vrex/a b/v.mp4");
    // The object name has a space in it to check the escaping: it becomes %20 in the URL, while
    // the slashes between the parts stay as they are.
    ASSERT_TRUE(url.starts_with(standin_.storeUrl() + "/vrex/a%20b/v.mp4?expires="));
    // Cuts off the scheme, host and port, since the store's client is already bound to them and
    // takes a path with its query.
    const std::string target = url.substr(standin_.storeUrl().size());

    httplib::Client store(standin_.storeUrl());
    const std::string query = target.substr(target.find('?'));
    // Takes the query apart by position: "signature=" is 10 characters long and "expires=" is 8.
    // For "?expires=170&signature=ab" the expiry starts at 9 and has 12 - 1 - 8 = 3 characters,
    // giving "170".
    const std::string signature = query.substr(query.find("signature=") + 10);
    const std::string expires = query.substr(query.find("expires=") + 8, query.find('&') - query.find("expires=") - 8);
    // Each entry breaks one thing and keeps the rest valid, so a 403 points at that one check.
    // Moving the expiry by a second under the old signature shows that the signature covers the
    // time, and using the query with another name shows that it covers the object.
    const std::string refused[] = {
        target + "0",                     // altered signature
        "/vrex/a%20b/other.mp4" + query,  // another name
        "/vrex/a%20b/v.mp4?expires=" + std::to_string(std::stoll(expires) + 1) + "&signature=" + signature,
        "/vrex/a%20b/v.mp4",  // no signature
        standin_.presignedPutUrl("vrex/a b/v.mp4", std::chrono::seconds(-1))
            .substr(standin_.storeUrl().size()),  // expired
    };
    for (const auto& path : refused)
        EXPECT_EQ(store.Put(path, "bytes", "application/octet-stream")->status, 403) << path;
    // A refused PUT must leave nothing behind, so this has to stand before the first accepted one.
    EXPECT_TRUE(standin_.objects().empty());

    // The explicit length of 6 is needed because the data starts with a zero byte; without it the
    // string would end there. It also checks that the store keeps binary data whole.
    ASSERT_EQ(store.Put(target, std::string("\x00video", 6), "application/octet-stream")->status, 200);
    // Reading needs no signature: the plain path without a query is enough for GET and HEAD. The
    // content type sent with the PUT comes back as well.
    auto got = store.Get("/vrex/a%20b/v.mp4");
    ASSERT_EQ(got->status, 200);
    EXPECT_EQ(got->body, std::string("\x00video", 6));
    EXPECT_EQ(got->get_header_value("Content-Type"), "application/octet-stream");
    EXPECT_EQ(store.Head("/vrex/a%20b/v.mp4")->status, 200);
    EXPECT_EQ(store.Get("/nothing")->status, 404);
    // The PUTs of this test ran one after another, so the peak count stays at 1.
    EXPECT_EQ(standin_.peakPuts(), 1);
}

// The "path" of a store fault narrows it to objects whose name contains that text. The fault sent
// here has no "times", so it goes on until it is cleared.
TEST_F(Standin, AStoreFaultWithAPathRefusesOnlyThePutsOfObjectsNamedSo) {
    auto client = api();
    ASSERT_EQ(client
                  .Post("/__control/faults",
                        R"({"route":"/store","kind":"status","status":403,"body":"refused","path":"/cam-b/"})",
                        "application/json")
                  ->status,
              200);
    httplib::Client store(standin_.storeUrl());
    // Signs a new URL for each PUT with a minute to spare, so a 403 in this test comes from the
    // fault and not from the signature check.
    const auto put = [&](const std::string& name) {
        const std::string url = standin_.presignedPutUrl(name, std::chrono::seconds(60));
        return store.Put(url.substr(standin_.storeUrl().size()), "bytes", "video/mp4");
    };
    // Every PUT of cam-b's objects is refused, with the fault's answer; cam-a's are taken.
    for (int round = 0; round < 2; ++round) {
        const auto refused = put("vrex/u/p/capture/cam-b/1/L/video.mp4");
        EXPECT_EQ(refused->status, 403);
        EXPECT_EQ(refused->body, "refused");
        EXPECT_EQ(put("vrex/u/p/capture/cam-a/1/L/video.mp4")->status, 200);
    }
    // The slashes in "/cam-b/" matter: "/cam-bb/" does not contain that text, so this PUT is
    // taken.
    EXPECT_EQ(put("vrex/u/p/capture/cam-bb/1/L/video.mp4")->status, 200) << "a longer name is another camera";
    // A refused PUT stores no object under its name, while the ones let through are there to be
    // found.
    EXPECT_FALSE(standin_.object("vrex/u/p/capture/cam-b/1/L/video.mp4"));
    EXPECT_TRUE(standin_.object("vrex/u/p/capture/cam-a/1/L/video.mp4"));

    // Cleared, the store takes cam-b's too; a fault naming another path leaves them alone.
    ASSERT_EQ(client.Delete("/__control/faults")->status, 204);
    EXPECT_EQ(put("vrex/u/p/capture/cam-b/1/L/video.mp4")->status, 200);
    // This fault stays active, but the name in the PUT below lacks its path text, so the store
    // answers as usual.
    Fault other;
    other.route = "/store";
    other.path = "/elsewhere/";
    other.status = 500;
    standin_.addFault(other);
    EXPECT_EQ(put("vrex/u/p/capture/cam-b/1/L/thumb.jpg")->status, 200);
    EXPECT_EQ(parseFault(json{{"route", "/store"}, {"kind", "status"}, {"path", "x"}}).path, "x");
}

// Checks the browser's cross-origin rules from both sides: an allowed origin is echoed back
// exactly, and a refused one gets no allow header at all, which is what makes a browser block the
// call.
TEST_F(Standin, ThePagesOriginsMayCallAndOthersMayNot) {
    auto client = api();
    // The port of the loopback origin is an arbitrary one, so the match can't be against one fixed
    // origin string.
    for (const char* origin : {"zanthore://app", "http://127.0.0.1:41234"}) {
        auto res =
            client.Options("/api/auth/login", {{"Origin", origin},
                                               {"Access-Control-Request-Method", "POST"},
                                               {"Access-Control-Request-Headers", "authorization,content-type"}});
        EXPECT_EQ(res->status, 204) << origin;
        EXPECT_EQ(res->get_header_value("Access-Control-Allow-Origin"), origin);
        EXPECT_NE(res->get_header_value("Access-Control-Allow-Headers").find("Authorization"), std::string::npos);
        EXPECT_NE(res->get_header_value("Access-Control-Allow-Headers").find("Content-Type"), std::string::npos);
    }
    // The second origin starts with the loopback address but is a different host, which a plain
    // prefix comparison would let in. "null" is what browsers send for pages with an opaque
    // origin.
    for (const char* origin : {"http://evil.example", "http://127.0.0.1.evil.example:80", "null"}) {
        auto res = client.Options("/api/auth/login", {{"Origin", origin}, {"Access-Control-Request-Method", "POST"}});
        EXPECT_EQ(res->status, 403) << origin;
        EXPECT_FALSE(res->has_header("Access-Control-Allow-Origin"));
    }
    // The preflight is not enough: a browser also wants the header on the answer to the call
    // itself, so a plain POST is checked too.
    auto res = client.Post("/api/auth/login", {{"Origin", "zanthore://app"}}, "{}", "application/json");
    EXPECT_EQ(res->get_header_value("Access-Control-Allow-Origin"), "zanthore://app");
}

TEST_F(Standin, AgreementPagesInBothLanguages) {
    auto client = api();
    // The pages are fetched without a token, so they have to be open to a user who has not logged
    // in.
    for (const char* page : {"/v1/license-agreement.html", "/v1/license-agreement-en.html", "/v1/privacy-policy.html",
                             "/v1/privacy-policy-en.html"}) {
        auto res = client.Get(page);
        EXPECT_EQ(res->status, 200) << page;
        // Searches for the type instead of comparing it whole, since a charset may follow it in
        // the header.
        EXPECT_NE(res->get_header_value("Content-Type").find("text/html"), std::string::npos);
    }
}

// Covers the update route with and without a configured release. Tokens come straight from
// issueToken(), so no login call is needed.
TEST(StandinUpdate, NoReleaseAnswers204AndAReleaseItsManifestAndPackage) {
    TempDir dir;
    Config config = testConfig();
    {
        CloudStandin standin(config);
        const std::string token = *standin.issueToken("op@example.com");
        httplib::Client client(standin.apiUrl());
        // With no release set, a valid token gets 204 and no manifest. The missing token in the
        // next call is still refused with 401, so the absence of a release does not open the
        // route.
        EXPECT_EQ(client.Get("/api/app/version/pc-camera/latest", {{"Authorization", token}})->status, 204);
        EXPECT_EQ(client.Get("/api/app/version/pc-camera/latest")->status, 401);
    }
    std::ofstream(dir.path() / "package.tar.gz", std::ios::binary) << "package bytes";
    config.release =
        Release{"9.9.9", "Fixes", "2024-05-01T00:00:00Z", "c2lnbmF0dXJl", dir.path() / "package.tar.gz", true};
    CloudStandin standin(config);
    const std::string token = *standin.issueToken("op@example.com");
    httplib::Client client(standin.apiUrl());
    // This route takes the token both bare and with the "Bearer " prefix. The updater test below
    // sends it bare, so both forms go through the manifest and the download.
    for (const std::string& authorization : {token, "Bearer " + token}) {
        auto res = client.Get("/api/app/version/pc-camera/latest", {{"Authorization", authorization}});
        ASSERT_EQ(res->status, 200);
        const json manifest = json::parse(res->body);
        EXPECT_EQ(manifest["version"], "9.9.9");
        EXPECT_EQ(manifest["notes"], "Fixes");
        EXPECT_EQ(manifest["force_update"], true);
        const json& target = manifest["platforms"]["linux-x86_64"];
        EXPECT_EQ(target["signature"], "c2lnbmF0dXJl");
        const std::string package = target["url"];
        // The prefix check has to hold before the URL is cut at that length, because the client
        // takes the path alone.
        ASSERT_TRUE(package.starts_with(standin.apiUrl()));
        auto downloaded = client.Get(package.substr(standin.apiUrl().size()), {{"Authorization", authorization}});
        EXPECT_EQ(downloaded->body, "package bytes");
    }
}

TEST(StandinUpdate, TheFrameworksUpdaterInstallsTheReleaseItOffers) {
    namespace fw = vrex::framework;
    TempDir dir;
    // The same signer signs the package and gives the updater its public key. The version goes
    // into the signature too, so it must equal the version of the release.
    const update_test::Signer signer;
    const std::string package = update_test::tarGz({{"ZanthoreCamera", "new program"}});
    std::ofstream(dir.path() / "release.tar.gz", std::ios::binary) << package;
    Config config = testConfig();
    config.release =
        Release{"9.9.9", "Fixes", "2024-05-01T00:00:00Z", signer.sign(package, "9.9.9"), dir.path() / "release.tar.gz", false};
    CloudStandin standin(config);
    const std::string token = *standin.issueToken("op@example.com");

    const auto install = dir.path() / "install";
    // Puts a different content in place first, so the last check can tell an installed file from
    // one that was left alone.
    update_test::writeFile(install / "ZanthoreCamera", "old program");
    fw::UpdaterSettings settings;
    settings.pubkey = signer.pubkey();
    // The running version is 0.1.0, lower than the offered 9.9.9, so check() has an update to
    // report.
    fw::UpdaterBuilder builder("0.1.0", settings);
    bool restarted = false;
    // The hook takes the place of a real restart, which would end the test process; it notes that
    // it was called.
    builder.installDirectory(install).target("linux-x86_64").restartHook([&](const std::filesystem::path&) {
        restarted = true;
        return std::string();
    });
    ASSERT_TRUE(builder.endpoints({standin.apiUrl() + "/api/app/version/pc-camera/latest"}).ok());
    ASSERT_TRUE(builder.header("Authorization", token).ok());  // the raw token, as the program sends it
    auto updater = builder.build();
    ASSERT_TRUE(updater.ok()) << updater.error();
    auto found = updater.value().check();
    ASSERT_TRUE(found.ok()) << found.error();
    ASSERT_TRUE(found.value().has_value());
    EXPECT_EQ(found.value()->version, "9.9.9");
    const auto installed = updater.value().downloadAndInstall(*found.value(), {});
    ASSERT_TRUE(installed.ok()) << installed.error();
    EXPECT_TRUE(restarted);
    EXPECT_EQ(readFile(install / "ZanthoreCamera"), "new program");
}

// Covers how faults are chosen and used up: by route, by a text in the query and by a count of
// calls.
TEST_F(Standin, FaultsHitTheNextCallsOfTheirRouteOnly) {
    const std::string token = login();
    auto client = api();
    auto post = [&](const std::string& route, const std::string& body) {
        return client.Post(route, bearer(token), body, "application/json");
    };
    // Both faults go in as one array, and each counts for its own route. The upload route answers
    // 503 twice and then works; the other route fails once, through the code in the body.
    auto added =
        client.Post("/__control/faults",
                    R"([{"route":"/api/common/oss/upload-url","kind":"status","status":503,"body":"busy","times":2},
        {"route":"/api/project/device-location/add","kind":"business_code","code":401,"msg":"gone","times":1}])",
                    "application/json");
    ASSERT_EQ(added->status, 200) << added->body;
    EXPECT_EQ(post("/api/common/oss/upload-url", R"(["a"])")->status, 503);
    EXPECT_EQ(post("/api/common/oss/upload-url", R"(["a"])")->body, "busy");
    EXPECT_EQ(json::parse(post("/api/common/oss/upload-url", R"(["a"])")->body)["code"], 200);
    EXPECT_EQ(json::parse(post("/api/project/device-location/add", R"({"projectId":"p","list":[]})")->body)["code"],
              401);
    EXPECT_EQ(json::parse(post("/api/project/device-location/add", R"({"projectId":"p","list":[]})")->body)["code"],
              200);
    EXPECT_EQ(json::parse(post("/api/project/device-location/add", R"({"projectId":7})")->body)["code"], 400);
    // Of the three add calls one hit the fault and one had a bad projectId, so a single
    // registration is left.
    EXPECT_EQ(standin_.registrations().size(), 1u);

    // A fault with a query text waits for a request that holds it.
    ASSERT_EQ(client.Post("/__control/faults",
                          R"([{"route":"/api/project/list","kind":"status","status":401,"query":"pageNum=2","times":1}])",
                          "application/json")
                  ->status,
              200);
    const std::string projects = R"({"projectId":"","projectName":""})";
    // Page 1 lacks the query text, so it passes without using up the fault. The first call for
    // page 2 takes it, and the second gets a normal answer.
    EXPECT_EQ(post("/api/project/list?pageNum=1&pageSize=10", projects)->status, 200);
    EXPECT_EQ(post("/api/project/list?pageNum=2&pageSize=10", projects)->status, 401);
    EXPECT_EQ(post("/api/project/list?pageNum=2&pageSize=10", projects)->status, 200);

    // Pairs a fault with the check of the answer it spoils.
    struct Case {
        const char* fault;
        std::function<void(const json&)> check;
    };
    const Case cases[] = {
        {R"({"route":"/api/common/oss/upload-url","kind":"code_as_string","times":1})",
         [](const json& a) { EXPECT_EQ(a["code"], "200"); }},
        {R"({"route":"/api/common/oss/upload-url","kind":"code_as_float","times":1})",
         [](const json& a) { EXPECT_TRUE(a["code"].is_number_float()); }},
        {R"({"route":"/api/common/oss/upload-url","kind":"missing_data","times":1})",
         [](const json& a) { EXPECT_FALSE(a.contains("data")); }},
        {R"({"route":"/api/common/oss/upload-url","kind":"missing_entries","field":"fileName","times":1})",
         [](const json& a) { EXPECT_FALSE(a["data"][0].contains("fileName")); }},
    };
    // Each fault has "times" 1, so it is gone before the next case adds its own; otherwise two
    // would meet on the same route.
    for (const auto& c : cases) {
        ASSERT_EQ(client.Post("/__control/faults", c.fault, "application/json")->status, 200);
        c.check(json::parse(post("/api/common/oss/upload-url", R"(["a"])")->body));
    }
    ASSERT_EQ(client
                  .Post("/__control/faults", R"({"route":"/api/common/oss/upload-url","kind":"malformed_json"})",
                        "application/json")
                  ->status,
              200);
    // Parsing with exceptions off gives a discarded value for broken text, which can be tested
    // directly. Two calls show that a fault without "times" is not used up by the first.
    EXPECT_TRUE(json::parse(post("/api/common/oss/upload-url", R"(["a"])")->body, nullptr, false).is_discarded());
    EXPECT_TRUE(
        json::parse(post("/api/common/oss/upload-url", R"(["a"])")->body, nullptr, false).is_discarded());  // always
    EXPECT_EQ(client.Delete("/__control/faults")->status, 204);
    EXPECT_EQ(json::parse(post("/api/common/oss/upload-url", R"(["a"])")->body)["code"], 200);

    // An unknown kind and a body that is not JSON are both refused with 400.
    EXPECT_EQ(client.Post("/__control/faults", R"({"route":"/x","kind":"nonsense"})", "application/json")->status, 400);
    EXPECT_EQ(client.Post("/__control/faults", "[", "application/json")->status, 400);

    const json recorded = json::parse(client.Get("/__control/requests")->body);
    ASSERT_FALSE(recorded.empty());
    // Two control calls came after this upload request, yet it is the last entry, so those calls
    // stay out of the record.
    EXPECT_EQ(recorded.back()["path"], "/api/common/oss/upload-url");
    EXPECT_EQ(recorded.back()["headers"]["Authorization"], "Bearer " + token);
    EXPECT_EQ(recorded.back()["body"], R"(["a"])");
}

// Both kinds of failure reach the client as a missing result, not as a status, which is why the
// result itself is tested.
TEST_F(Standin, StallsAndResetsMisbehaveAsAsked) {
    const std::string token = login();
    Fault stall;
    stall.route = "/api/common/oss/upload-url";
    stall.kind = FaultKind::StallBeforeHeaders;
    // The stall of 3 seconds must be longer than the client's read time-out of 1 second below, or
    // the call would succeed after a wait.
    stall.stallMs = 3000;
    stall.times = 1;
    standin_.addFault(stall);
    auto client = api();
    client.set_read_timeout(1, 0);
    EXPECT_FALSE(client.Post("/api/common/oss/upload-url", bearer(token), R"(["a"])", "application/json"));

    // The copy keeps the route and the count of one call; the kind is the part that changes.
    Fault reset = stall;
    reset.kind = FaultKind::Reset;
    standin_.addFault(reset);
    // A new client has a connection of its own and the longer time-out, so the stalled call can't
    // affect it. Its first call meets the reset, and its second shows that the fault is used up.
    auto fresh = api();
    EXPECT_FALSE(fresh.Post("/api/common/oss/upload-url", bearer(token), R"(["a"])", "application/json"));
    EXPECT_TRUE(fresh.Post("/api/common/oss/upload-url", bearer(token), R"(["a"])", "application/json"));
}

// Checks what loading turns values into, then that each kind of bad input ends in a
// std::runtime_error.
TEST(StandinConfig, ReadsAFileAndNamesWhatIsWrong) {
    TempDir dir;
    std::ofstream(dir.path() / "standin.json") << R"({"accounts":[{"email":"a@b.c","password":"p","userId":42}],
        "projects":[{"projectId":1}],"mqtt":{"brokerUrl":"mqtts://h","username":"u","password":"p"},
        "tokenLifetimeSeconds":5,"release":{"version":"1.0.0","signature":"s","package":"pkg.tar.gz"}})";
    const Config config = loadConfig(dir.path() / "standin.json");
    // The file gives the user id as the number 42, and the configuration holds it as text.
    EXPECT_EQ(config.accounts.at(0).userId, "42");
    EXPECT_EQ(config.tokenLifetimeSeconds, 5);
    // A relative package path is resolved against the folder of the configuration file, not
    // against the working directory.
    EXPECT_EQ(config.release->package, dir.path() / "pkg.tar.gz");

    // Each text has one thing wrong, such as a wrong type, a missing member or a lifetime of 0, so
    // a failure names the check that is lacking.
    const char* wrong[] = {
        "[]",
        R"({"accounts":{}})",
        R"({"accounts":[{"email":"a"}]})",
        R"({"accounts":[{"email":"a","password":"p","userId":[1]}]})",
        R"({"projects":7})",
        R"({"mqtt":{"brokerUrl":"x"}})",
        R"({"tokenLifetimeSeconds":0})",
        R"({"tokenLifetimeSeconds":"60"})",
        R"({"release":{"version":"1"}})",
    };
    for (const char* text : wrong) EXPECT_THROW(parseConfig(json::parse(text)), std::runtime_error) << text;
    std::ofstream(dir.path() / "broken.json") << "{";
    // The JSON library's own parse error is not a std::runtime_error, so loadConfig() has to turn
    // it into one for this to pass. A missing file ends the same way.
    EXPECT_THROW(loadConfig(dir.path() / "broken.json"), std::runtime_error);
    EXPECT_THROW(loadConfig(dir.path() / "absent.json"), std::runtime_error);
}

}  // namespace
}  // namespace cloud_standin
