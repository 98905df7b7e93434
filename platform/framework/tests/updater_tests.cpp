#include "../src/PackageInstall.h"
#include "UpdateTestKit.h"
#include "vrex_framework/Minisign.h"
#include "vrex_framework/Process.h"
#include "vrex_framework/Updater.h"
#include "vrex_testing/Allowance.h"
#include "vrex_testing/ChildProcess.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace vrex::framework;
using namespace update_test;
namespace fs = std::filesystem;

namespace {

constexpr const char* kTarget = "linux-test";
constexpr const char* kToken = "token-abc";

// An install's callbacks of which only the download's end does anything.
DownloadCallbacks onFinished(std::function<void()> finished) {
    DownloadCallbacks callbacks;
    callbacks.on_finished = std::move(finished);
    return callbacks;
}

const std::string kNewPackage = tarGz({{"ZanthoreCamera", "new program", Entry::Type::File, 0755},
                                       {"plugins", "", Entry::Type::Folder, 0755},
                                       {"plugins/New/NewPlugin.so", "new plug-in"},
                                       {"libcurrent.so", "libVrex.so.2", Entry::Type::Link}});

// What a crash leaves of the folder from at this moment: a copy of everything in it, in image.
void copyImage(const fs::path& from, const fs::path& image) {
    fs::create_directories(image);
    for (const auto& entry : fs::directory_iterator(from)) {
        fs::copy(entry.path(), image / entry.path().filename(), fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    }
}

// An installation in a temporary folder, a loopback server and a key pair.
class UpdaterTest : public ::testing::Test {
protected:
    void SetUp() override {
        writeFile(install / "ZanthoreCamera", "old program");
        for (const auto* plugin : kPluginFiles) writeFile(install / plugin, std::string("installed ") + plugin);
        writeFile(install / "logs" / "app_1.log", "kept log");
        writeFile(install / kUnitFile, "a unit not yet uploaded");
    }

    // The installation's plug-ins and the industrial cameras' SDK beside its plug-in.
    static constexpr const char* kPluginFiles[] = {"plugins/Dunmore/DunmorePlugin.so", "plugins/KeloCamera/KeloCameraPlugin.so",
                                                   "plugins/KeloCamera/libMvCameraControl.so"};
    static constexpr const char* kUnitFile = "vrex/3dmapping/42/7/capture/cam_1/1/L1/video.mp4";

    Outcome<Updater> build(const std::string& endpoint, std::optional<std::string> token = kToken) {
        UpdaterSettings settings;
        settings.pubkey = signer.pubkey();
        settings.own_data = own_data;
        UpdaterBuilder builder("0.1.17", settings);
        builder.installDirectory(install).target(kTarget).restartHook([this](const fs::path& executable) {
            restarted.push_back(executable);
            return restart_with ? restart_with(executable) : std::string();
        });
        if (check_with) builder.checkHook(check_with);
        if (move_with) builder.moveHook(move_with);
        if (auto set = builder.endpoints({endpoint}); !set) return Outcome<Updater>::failure(set.error());
        if (token) {
            if (auto set = builder.header("Authorization", *token); !set) return Outcome<Updater>::failure(set.error());
        }
        return builder.build();
    }

    // Serves a signed release of package at /pkg (or at package_url) and its manifest at /latest.
    void release(const std::string& package, std::string package_url = "", const std::string& signature = "") {
        if (package_url.empty()) package_url = server.url("/pkg");
        server.route("/pkg", Route::answer(package));
        server.manifest("/latest", 200, manifestJson("0.2.0", kTarget, package_url, signature.empty() ? signer.sign(package, "0.2.0", kTarget) : signature));
    }

    Update checked(const Updater& updater) {
        auto found = updater.check();
        EXPECT_TRUE(found.ok()) << found.error();
        EXPECT_TRUE(found.ok() && found.value().has_value());
        return found.ok() && found.value() ? *found.value() : Update{};
    }

    // What a kill just before the lay-over's rename number `rename` leaves: a copy of the folder
    // around the installation, taken into image.
    void imageBeforeRename(int rename, const fs::path& image) {
        move_with = [this, rename, image, moves = std::make_shared<int>(0)](const fs::path& from, const fs::path& to) {
            if (++*moves == rename) copyImage(root.path(), image);
            return package_install::renameEntry(from, to);
        };
    }

    // Installs kNewPackage with an image taken where the install hands over to the new program
    // (its restart); the installation's files before and after.
    std::pair<std::map<std::string, std::string>, std::map<std::string, std::string>> installWithImageAtRestart(
        const fs::path& image) {
        restart_with = [this, image](const fs::path&) {
            copyImage(root.path(), image);
            return std::string();
        };
        auto updater = build(server.url("/latest"));
        EXPECT_TRUE(updater.ok()) << updater.error();
        release(kNewPackage);
        auto old_files = filesIn(install);
        EXPECT_TRUE(updater.ok() && updater.value().downloadAndInstall(checked(updater.value()), {}).ok());
        return {std::move(old_files), filesIn(install)};
    }

    std::vector<std::string> siblingsOfInstall() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(root.path())) names.push_back(entry.path().filename().string());
        return names;
    }

    TempDir root;
    fs::path install = root.path() / "app";
    fs::path work = root.path() / ".app.update";  // where an install keeps its work
    UpdateServer server;
    Signer signer;
    std::vector<fs::path> restarted;
    RestartHook restart_with;  // what the restart does besides being counted; none: it worked
    CheckHook check_with;      // the new program's installation check; none: a test's program is not checked
    MoveHook move_with;        // the lay-over's renames; none: the system's
    const std::vector<fs::path> own_data = {"vrex/3dmapping", "pipeline", "logs/"};
};

// Runs body as the user nobody when the tests run as root, whom no permission stops, with tree
// made theirs but for what lies in others (which stays root's); what body returns (empty: all went
// as expected) comes back from that process.
std::string asNobody(const fs::path& tree, const std::function<std::string()>& body, const std::vector<fs::path>& others = {}) {
    constexpr uid_t kNobody = 65534;
    if (::geteuid() != 0) return body();
    const auto theirs = [&](const fs::path& path) {
        return std::none_of(others.begin(), others.end(), [&](const fs::path& other) {
            const auto relative = path.lexically_relative(other);
            return !relative.empty() && *relative.begin() != "..";
        });
    };
    (void)::lchown(tree.c_str(), kNobody, kNobody);
    for (const auto& entry : fs::recursive_directory_iterator(tree))
        if (theirs(entry.path())) (void)::lchown(entry.path().c_str(), kNobody, kNobody);
    int answer[2];
    if (::pipe(answer) != 0) return "no pipe";
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(answer[0]);
        const std::string text = ::setgid(kNobody) == 0 && ::setuid(kNobody) == 0 ? body() : "cannot become nobody";
        [[maybe_unused]] const auto written = ::write(answer[1], text.data(), text.size());
        ::_exit(0);
    }
    ::close(answer[1]);
    std::string text;
    char chunk[512];
    for (ssize_t got; (got = ::read(answer[0], chunk, sizeof chunk)) > 0;)
        text.append(chunk, static_cast<std::size_t>(got));
    ::close(answer[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? text : "the process as nobody ended abnormally";
}

}  // namespace

TEST(SemanticVersion, OrdersByPrecedence) {
    const std::vector<std::pair<std::string, std::string>> ascending = {
        {"0.1.17", "0.2.0"},         {"0.1.9", "0.1.10"},        {"1.0.0-alpha", "1.0.0"},
        {"1.0.0-alpha", "1.0.0-alpha.1"}, {"1.0.0-alpha.1", "1.0.0-alpha.beta"}, {"1.0.0-beta.2", "1.0.0-beta.11"},
        {"1.0.0-rc.1", "1.0.0"},     {"v0.1.17", "0.1.18"}};
    for (const auto& [lower, higher] : ascending) {
        const auto a = SemanticVersion::parse(lower);
        const auto b = SemanticVersion::parse(higher);
        ASSERT_TRUE(a.ok() && b.ok()) << lower << " " << higher;
        EXPECT_LT(a.value().compare(b.value()), 0) << lower << " < " << higher;
        EXPECT_GT(b.value().compare(a.value()), 0) << higher << " > " << lower;
    }
    EXPECT_EQ(SemanticVersion::parse("1.2.3+build.5").value().compare(SemanticVersion::parse("1.2.3").value()), 0);
    for (const std::string bad : {"", "1.2", "1.2.3.4", "01.2.3", "1.2.x", "1.2.3-", "1.2.3-a..b", "latest"}) {
        EXPECT_FALSE(SemanticVersion::parse(bad).ok()) << bad;
    }
}

TEST(Minisign, SignatureChecksKeyContentAndTrustedComment) {
    const auto keys = minisign::generateKeyPair();
    const auto other = minisign::generateKeyPair();
    const auto hash_of = [](const std::string& text) {
        minisign::FileHasher hasher;
        hasher.update(text.data(), text.size());
        return hasher.finish();
    };
    const std::string signature = minisign::signatureFile(keys.secret_key, hash_of("package"), "timestamp:1\tfile:p");
    EXPECT_TRUE(minisign::verify(keys.public_key, signature, hash_of("package")).ok());
    EXPECT_FALSE(minisign::verify(keys.public_key, signature, hash_of("packagf")).ok());
    EXPECT_FALSE(minisign::verify(other.public_key, signature, hash_of("package")).ok());
    std::string altered = signature;
    altered.replace(altered.find("timestamp:1"), 11, "timestamp:2");
    EXPECT_FALSE(minisign::verify(keys.public_key, altered, hash_of("package")).ok());

    // the key files read back to the same keys; the settings' value has the configured length
    const auto public_key = minisign::parsePublicKeyFile(minisign::publicKeyFile(keys.public_key));
    ASSERT_TRUE(public_key.ok()) << public_key.error();
    EXPECT_EQ(public_key.value().key, keys.public_key.key);
    EXPECT_EQ(minisign::toBase64(minisign::publicKeyFile(keys.public_key)).size(), 152u);
    const auto secret_key = minisign::parseSecretKeyFile(minisign::secretKeyFile(keys.secret_key));
    ASSERT_TRUE(secret_key.ok()) << secret_key.error();
    EXPECT_EQ(secret_key.value().key, keys.secret_key.key);
}

TEST(SigningTool, GeneratesKeysAndSignsWhatTheUpdaterAccepts) {
    TempDir dir;
    writeFile(dir.path() / "package.tar.gz", kNewPackage);
    const fs::path tool = VREX_SIGN_TOOL;
    ASSERT_EQ(runChild(tool, {"generate", "release.key", "release.pub"}, dir.path()).exit_code, 0);
    EXPECT_EQ(fs::status(dir.path() / "release.key").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_NE(runChild(tool, {"generate", "release.key", "again.pub"}, dir.path()).exit_code, 0) << "a secret key is never overwritten";
    EXPECT_EQ(runChild(tool, {"sign", "release.key", "package.tar.gz"}, dir.path()).exit_code, 2) << "the release must be named";
    ASSERT_EQ(runChild(tool, {"sign", "--version", "0.2.0", "--target", "linux-x86_64", "release.key", "package.tar.gz"}, dir.path()).exit_code, 0);
    EXPECT_EQ(runChild(tool, {"verify", "release.pub", "package.tar.gz", "package.tar.gz.sig"}, dir.path()).exit_code, 0);
    const auto signature_file = minisign::fromBase64(readFile(dir.path() / "package.tar.gz.sig").substr(0, readFile(dir.path() / "package.tar.gz.sig").find('\n')));
    ASSERT_TRUE(signature_file.ok());
    const auto signature = minisign::parseSignatureFile(signature_file.value());
    ASSERT_TRUE(signature.ok()) << signature.error();
    EXPECT_EQ(minisign::trustedCommentField(signature.value().trusted_comment, "version"), "0.2.0");
    EXPECT_EQ(minisign::trustedCommentField(signature.value().trusted_comment, "target"), "linux-x86_64");
    EXPECT_EQ(minisign::trustedCommentField(signature.value().trusted_comment, "file"), "package.tar.gz");
    writeFile(dir.path() / "package.tar.gz", kNewPackage + "x");
    const auto tampered = runChild(tool, {"verify", "release.pub", "package.tar.gz", "package.tar.gz.sig"}, dir.path());
    EXPECT_EQ(tampered.exit_code, 1);
    EXPECT_NE(tampered.output.find("does not match"), std::string::npos) << tampered.output;

    // the public key file holds the settings' value; the signature file the manifest's
    const auto key_file = minisign::fromBase64(readFile(dir.path() / "release.pub").substr(0, 152));
    ASSERT_TRUE(key_file.ok());
    EXPECT_TRUE(minisign::parsePublicKeyFile(key_file.value()).ok());
}

TEST_F(UpdaterTest, CheckReadsTheManifestAndComparesVersions) {
    struct Case {
        int status;
        std::string body;
        std::optional<std::string> found_version;  // none: no update
        bool fails = false;
    };
    const std::string url = server.url("/pkg");
    const std::vector<Case> cases = {
        {200, manifestJson("0.2.0", kTarget, url, "c2ln", "\"notes\":\"fixes\","), "0.2.0"},
        {200, manifestJson("0.1.17", kTarget, url, "c2ln"), std::nullopt},
        {200, manifestJson("0.1.9", kTarget, url, "c2ln"), std::nullopt},
        {200, manifestJson("0.1.18-rc.1", kTarget, url, "c2ln"), "0.1.18-rc.1"},
        {204, "", std::nullopt},
        {200, manifestJson("0.2.0", "windows-x86_64", url, "c2ln"), std::nullopt, true},
        {200, "not json", std::nullopt, true},
        {500, "", std::nullopt, true},
    };
    auto updater = build(server.url("/latest"));
    ASSERT_TRUE(updater.ok()) << updater.error();
    for (const auto& c : cases) {
        server.manifest("/latest", c.status, c.body);
        const auto found = updater.value().check();
        ASSERT_EQ(found.ok(), !c.fails) << c.body << " " << found.error();
        if (c.fails) continue;
        ASSERT_EQ(found.value().has_value(), c.found_version.has_value()) << c.body;
        if (!c.found_version) continue;
        EXPECT_EQ(found.value()->version, *c.found_version);
        EXPECT_EQ(found.value()->current_version, "0.1.17");
        EXPECT_EQ(found.value()->download_url, url);
        EXPECT_EQ(found.value()->raw_json, c.body);
    }
    const auto requests = server.requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.front().accept, "application/json");
    EXPECT_EQ(requests.front().authorization, kToken);
}

TEST_F(UpdaterTest, TokenGoesOnlyOverHttpsOrToLoopback) {
    EXPECT_FALSE(build("http://updates.example.com/latest").ok()) << "a token over plain http to another host is refused";
    EXPECT_TRUE(build("http://updates.example.com/latest", std::nullopt).ok()) << "without a token plain http is fine";
    EXPECT_TRUE(build("https://updates.example.com/latest").ok());

    UpdaterBuilder builder("0.1.17", UpdaterSettings{});
    ASSERT_TRUE(builder.header("Authorization", kToken).ok());
    EXPECT_FALSE(builder.endpoints({"http://updates.example.com/latest"}).ok()) << "nor may the endpoint change under the token";
    EXPECT_FALSE(builder.header("Authorization", "a\r\nX-Injected: 1").ok());
}

TEST_F(UpdaterTest, TokenNeverLeavesTheEndpointsOrigin) {
    UpdateServer other("localhost");
    other.route("/pkg", Route::answer(kNewPackage));
    server.route("/moved", Route::redirect(other.url("/pkg")));
    server.route("/same-origin-hop", Route::redirect(server.url("/pkg")));
    server.route("/relative-hop", Route::redirect("pkg?from=hop"));
    auto updater = build(server.url("/latest"));
    ASSERT_TRUE(updater.ok()) << updater.error();

    struct Case {
        std::string package_url;
        bool token_at_package;
    };
    const std::vector<Case> cases = {
        {server.url("/pkg"), true},              // the endpoint's origin
        {server.url("/same-origin-hop"), true},  // a redirect within it
        {server.url("/relative-hop"), true},     // a relative one
        {other.url("/pkg"), false},              // another host
        {server.url("/moved"), false},           // redirected to another host
    };
    for (const auto& c : cases) {
        release(kNewPackage, c.package_url);
        const Update update = checked(updater.value());
        ASSERT_TRUE(updater.value().downloadAndInstall(update, {}).ok()) << c.package_url;
        const auto requests = c.token_at_package ? server.requests() : other.requests();
        ASSERT_FALSE(requests.empty());
        EXPECT_EQ(requests.back().path, "/pkg");
        EXPECT_EQ(requests.back().accept, "application/octet-stream");
        EXPECT_EQ(requests.back().authorization.has_value(), c.token_at_package) << c.package_url;
    }
}

// The package is laid over the installation: what it holds replaces or joins the installed files,
// and everything else, above all the plug-ins beside a file it adds to their folder, stays.
TEST_F(UpdaterTest, InstallLaysThePackageOverTheInstallationKeepsWhatItDoesNotHoldAndRestarts) {
    auto updater = build(server.url("/latest"));
    ASSERT_TRUE(updater.ok()) << updater.error();

    const std::string note_package = tarGz({{"plugins/NOTE.txt", "a note"}});
    release(note_package);
    auto expected = filesIn(install);
    ASSERT_TRUE(updater.value().downloadAndInstall(checked(updater.value()), {}).ok());
    expected["plugins/NOTE.txt"] = "a note";
    EXPECT_EQ(filesIn(install), expected) << "every installed file is still there";

    release(kNewPackage);
    int finished = 0;
    std::uint64_t received = 0;
    const auto installed = updater.value().downloadAndInstall(
        checked(updater.value()), [&] {
            auto callbacks = onFinished([&] { ++finished; });
            callbacks.on_chunk = [&](std::size_t chunk, std::optional<std::uint64_t> length) {
                received += chunk;
                EXPECT_EQ(length, kNewPackage.size());
            };
            return callbacks;
        }());
    ASSERT_TRUE(installed.ok()) << installed.error();
    EXPECT_EQ(received, kNewPackage.size());
    EXPECT_EQ(finished, 1);
    expected["ZanthoreCamera"] = "new program";
    expected["plugins/New/"] = "";
    expected["plugins/New/NewPlugin.so"] = "new plug-in";
    expected["libcurrent.so"] = "-> libVrex.so.2";
    EXPECT_EQ(filesIn(install), expected);
    EXPECT_TRUE((fs::status(install / "ZanthoreCamera").permissions() & fs::perms::owner_exec) != fs::perms::none);
    EXPECT_EQ(siblingsOfInstall(), std::vector<std::string>{"app"}) << "no staging, download or previous folder is left";
    EXPECT_EQ(restarted.size(), 2u);
}

// A package that fails verification, that holds something of the program's own data, or whose
// files and folders do not match the installation's, installs nothing, also when its bad entry
// comes after good ones.
TEST_F(UpdaterTest, PackageThatFailsVerificationOrUnpackingOrLayingOverLeavesTheInstallationUntouched) {
    const Signer stranger;
    std::string tampered = kNewPackage;
    tampered[tampered.size() / 2] ^= 0x01;
    // A folder of the installation that is a link to another folder, whose files are no package's.
    writeFile(root.path() / "elsewhere" / "index.html", "not the installation's");
    fs::create_directory_symlink(root.path() / "elsewhere", install / "web");
    const Entry good_program{"ZanthoreCamera", "new"}, good_note{"plugins/NOTE.txt", "a note"};
    struct Case {
        std::string name;
        std::string package;
        std::string signature;  // empty: a good one
        bool finished;          // the whole package arrived before the failure
        std::string error = {};  // a part of the failure, where the case names one
    };
    const std::vector<Case> cases = {
        {"tampered", tampered, signer.sign(kNewPackage, "0.2.0", kTarget), true},
        {"signed by another key", kNewPackage, stranger.sign(kNewPackage, "0.2.0", kTarget), true},
        {"no archive and signed by another key", "plain text", stranger.sign("plain text", "0.2.0", kTarget), true},
        {"a path out of the folder", tarGz({{"ZanthoreCamera", "new"}, {"../escaped", "x"}}), "", true},
        {"a link out of the folder", tarGz({{"ZanthoreCamera", "new"}, {"etc", "../../etc", Entry::Type::Link}}), "",
         true},
        {"not an archive", "plain text", "", true},
        {"a unit in the captures' folder", tarGz({good_program, good_note, {kUnitFile, "replaced"}}), "", true,
         std::string("the entry ") + kUnitFile + " lies in the program's own data (vrex/3dmapping)"},
        {"a log", tarGz({good_program, good_note, {"logs/app_2.log", "x"}}), "", true,
         "the entry logs/app_2.log lies in the program's own data (logs)"},
        {"the pipeline's folder", tarGz({good_program, {"pipeline", "", Entry::Type::Folder, 0755}}), "", true,
         "the entry pipeline lies in the program's own data"},
        {"a key of the update-keys folder", tarGz({good_program, {"update-keys/extra.pub", "key"}}), "", true,
         "lies in the program's own data (update-keys)"},
        {"a link on the way to the captures", tarGz({good_program, {"vrex", "plugins", Entry::Type::Link}}), "", true,
         "the entry vrex lies in the program's own data (vrex/3dmapping)"},
        {"a file where the installation has a folder", tarGz({good_program, {"plugins", "not a folder"}}), "", true,
         "it holds plugins where the installation has a folder"},
        {"a folder where the installation has a file", tarGz({{"ZanthoreCamera/inside", "x"}}), "", true,
         "it holds the folder ZanthoreCamera where the installation has a file or a link"},
        {"a folder where the installation has a link", tarGz({good_program, {"web/index.html", "new"}}), "", true,
         "it holds the folder web where the installation has a file or a link"},
        {"an entry behind the package's own link",
         tarGz({good_program, {"docs", "plugins", Entry::Type::Link}, {"docs/extra.txt", "x"}}), "", true,
         std::string(kPackageRefusedText) + ": the entry docs/extra.txt lies behind its own link docs"},
    };
    auto updater = build(server.url("/latest"));
    ASSERT_TRUE(updater.ok()) << updater.error();
    const auto before = filesIn(install);
    for (const auto& c : cases) {
        release(c.package, "", c.signature);
        int finished = 0;
        const auto installed = updater.value().downloadAndInstall(checked(updater.value()), onFinished([&] { ++finished; }));
        ASSERT_FALSE(installed.ok()) << c.name;
        if (!c.signature.empty()) {
            EXPECT_NE(installed.error().find("signature verification"), std::string::npos) << installed.error();
        }
        EXPECT_NE(installed.error().find(c.error), std::string::npos) << c.name << ": " << installed.error();
        EXPECT_EQ(finished, c.finished ? 1 : 0) << c.name;
        EXPECT_EQ(filesIn(install), before) << c.name;
        EXPECT_EQ(filesIn(root.path() / "elsewhere"), (std::map<std::string, std::string>{{"index.html", "not the installation's"}}));
        EXPECT_EQ(siblingsOfInstall(), (std::vector<std::string>{"app", "elsewhere"})) << c.name;
        EXPECT_FALSE(fs::exists(root.path() / "escaped")) << c.name;
    }
    EXPECT_TRUE(restarted.empty());
}

// Besides the configured key the installation's own update-keys folder is trusted: its regular
// *.pub files, nothing linked from elsewhere and no other folder.
TEST_F(UpdaterTest, KeysOfTheInstallationsOwnFolderAreTrustedAndNothingElse) {
    const Signer linked, beside, own, tool;
    const auto keyFile = [](const Signer& signer) { return minisign::publicKeyFile(signer.keys.public_key); };
    writeFile(root.path() / "outside.pub", keyFile(linked));
    fs::create_directories(install / kInstallationKeyFolder);
    fs::create_symlink(root.path() / "outside.pub", install / kInstallationKeyFolder / "linked.pub");
    writeFile(install / "keys" / "beside.pub", keyFile(beside));
    writeFile(install / kInstallationKeyFolder / "broken.pub", "not a key");
    writeFile(install / kInstallationKeyFolder / "own.txt", keyFile(own));
    auto updater = build(server.url("/latest"));
    ASSERT_TRUE(updater.ok()) << updater.error();
    const auto before = filesIn(install);
    for (const auto* refused : {&linked, &beside, &own}) {
        release(kNewPackage, "", refused->sign(kNewPackage, "0.2.0", kTarget));
        const auto installed = updater.value().downloadAndInstall(checked(updater.value()), {});
        ASSERT_FALSE(installed.ok());
        EXPECT_NE(installed.error().find("another key than the configured one"), std::string::npos) << installed.error();
        EXPECT_EQ(filesIn(install), before);
    }
    // The same key as a *.pub file of the folder is trusted, as minisign writes it or as the
    // signing tool does (one line of base64), and the configured key still is.
    writeFile(install / kInstallationKeyFolder / "own.pub", keyFile(own));
    writeFile(install / kInstallationKeyFolder / "tool.pub", minisign::toBase64(keyFile(tool)) + "\n");
    for (const Signer* trusted : std::initializer_list<const Signer*>{&own, &tool, &signer}) {
        release(kNewPackage, "", trusted->sign(kNewPackage, "0.2.0", kTarget));
        const auto installed = updater.value().downloadAndInstall(checked(updater.value()), {});
        ASSERT_TRUE(installed.ok()) << installed.error();
        EXPECT_EQ(filesIn(install).at("ZanthoreCamera"), "new program");
    }
    EXPECT_EQ(restarted.size(), 3u);
}

// A key of the update-keys folder counts only when the folder is a real folder and it and the key
// belong to the installation's owner or root and nobody else may write them: anyone else who could
// put a key there could sign updates.
TEST_F(UpdaterTest, KeysCountOnlyInAFolderAsTrustedAsTheInstallation) {
    constexpr uid_t kRoot = 0;
    constexpr uid_t kOwner = 4242;  // owns the installation in some rows
    constexpr uid_t kOther = 4243;  // another user
    enum class Folder { Real, LinkToSticky, LinkToGood };
    struct Row {
        const char* what;
        Folder folder;
        fs::perms folder_mode;
        uid_t folder_owner;
        fs::perms key_mode;
        uid_t key_owner;
        uid_t install_owner;
        bool trusted;
    };
    using P = fs::perms;
    const P p755 = P::owner_all | P::group_read | P::group_exec | P::others_read | P::others_exec;
    const P p644 = P::owner_read | P::owner_write | P::group_read | P::others_read;
    const Row rows[] = {
        {"folder 0755, key 0644, both root's", Folder::Real, p755, kRoot, p644, kRoot, kRoot, true},
        {"folder writable by all", Folder::Real, P::all, kRoot, p644, kRoot, kRoot, false},
        {"folder writable by its group", Folder::Real, p755 | P::group_write, kRoot, p644, kRoot, kRoot, false},
        {"key writable by all", Folder::Real, p755, kRoot, p644 | P::group_write | P::others_write, kRoot, kRoot, false},
        {"key writable by its group", Folder::Real, p755, kRoot, p644 | P::group_write, kRoot, kRoot, false},
        {"folder a link to a sticky folder writable by all", Folder::LinkToSticky, P::all | P::sticky_bit, kRoot, p644,
         kRoot, kRoot, false},
        {"folder a link to a good folder", Folder::LinkToGood, p755, kRoot, p644, kRoot, kRoot, false},
        {"folder of another user", Folder::Real, p755, kOther, p644, kRoot, kRoot, false},
        {"key 0666 of another user", Folder::Real, p755, kRoot, P::owner_read | P::owner_write | P::group_read |
         P::group_write | P::others_read | P::others_write, kOther, kRoot, false},
        {"key 0644 of another user", Folder::Real, p755, kRoot, p644, kOther, kRoot, false},
        {"folder and key of the installation's owner", Folder::Real, p755, kOwner, p644, kOwner, kOwner, true},
        {"root's key in the owner's folder", Folder::Real, p755, kOwner, p644, kRoot, kOwner, true},
        {"the owner's folder, a key of another user", Folder::Real, p755, kOwner, p644, kOther, kOwner, false},
    };
    const bool as_root = ::geteuid() == 0;
    auto updater = build(server.url("/latest"));
    ASSERT_TRUE(updater.ok()) << updater.error();
    const fs::path keys = install / kInstallationKeyFolder;
    const fs::path elsewhere = root.path() / "elsewhere";
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // Other owners can only be made by root; as another user those rows say nothing.
        if (!as_root && (row.folder_owner != kRoot || row.key_owner != kRoot || row.install_owner != kRoot)) continue;
        const uid_t me = ::geteuid();
        const auto owner = [&](uid_t uid) { return uid == kRoot ? me : uid; };
        fs::remove_all(keys);
        fs::remove_all(elsewhere);
        const fs::path folder = row.folder == Folder::Real ? keys : elsewhere;
        fs::create_directories(folder);
        if (row.folder != Folder::Real) fs::create_directory_symlink(elsewhere, keys);
        const Signer key;
        writeFile(folder / "release.pub", minisign::publicKeyFile(key.keys.public_key));
        // A FIFO among the keys is passed over without a reader ever opening it.
        ASSERT_EQ(::mkfifo((folder / "fifo.pub").c_str(), 0644), 0);
        fs::permissions(folder / "release.pub", row.key_mode, fs::perm_options::replace);
        fs::permissions(folder, row.folder_mode, fs::perm_options::replace);
        ASSERT_EQ(::chown((folder / "release.pub").c_str(), owner(row.key_owner), -1), 0);
        ASSERT_EQ(::chown(folder.c_str(), owner(row.folder_owner), -1), 0);
        ASSERT_EQ(::chown(install.c_str(), owner(row.install_owner), -1), 0);
        release(kNewPackage, "", key.sign(kNewPackage, "0.2.0", kTarget));
        const auto installed = updater.value().downloadAndInstall(checked(updater.value()), {});
        EXPECT_EQ(installed.ok(), row.trusted) << (installed.ok() ? "installed" : installed.error());
        if (!row.trusted && !installed.ok()) {
            EXPECT_NE(installed.error().find("another key than the configured one"), std::string::npos) << installed.error();
        }
    }
    ASSERT_EQ(::chown(install.c_str(), ::geteuid(), -1), 0);
}

// A hostile or broken update server, and packages signed for another release: each fails with
// its reason within its bound, and the installation stays as it was.
TEST_F(UpdaterTest, HostileReleasesAndServersFailWithinTheirBounds) {
    using namespace std::chrono_literals;
    UpdaterLimits limits;
    limits.check_timeout = 1500ms;
    limits.low_speed_bytes = 1000;
    limits.low_speed_time = 1s;
    limits.max_package_bytes = 64 * 1024;
    limits.max_unpacked_bytes = 100 * 1024;
    limits.max_entries = 50;
    std::vector<Entry> many;
    for (int i = 0; i < 51; ++i) many.push_back({"f" + std::to_string(i), "x"});
    const std::string url = server.url("/pkg");
    const auto manifest = [&](const std::string& signature) { return manifestJson("0.2.0", kTarget, url, signature); };

    struct Case {
        std::string name;
        Route manifest;
        std::string package;  // served at /pkg
        std::string error;    // a part of the failure
        bool fails_check = false;
        Route package_route = {};
        std::chrono::milliseconds within = 10s;
    };
    const std::string big(200 * 1024, 'x');
    std::vector<Case> cases = {
        {"an older signed package offered as 0.2.0", Route::answer(manifest(signer.sign(kNewPackage, "0.1.5", kTarget))), kNewPackage,
         "it was signed for version \"0.1.5\", not \"0.2.0\""},
        {"a package signed for another target", Route::answer(manifest(signer.sign(kNewPackage, "0.2.0", "linux-arm"))), kNewPackage,
         "it was signed for target \"linux-arm\", not \"linux-test\""},
        {"a signature that names no release", Route::answer(manifest(signer.signWithComment(kNewPackage, "timestamp:0\tfile:p"))),
         kNewPackage, "it was signed for version (none)"},
        {"a manifest over 1 MiB", Route::answer(manifestJson("0.2.0", kTarget, url, "c2ln", "\"notes\":\"" + std::string(1 << 20, 'n') + "\",")),
         "", "larger than 1048576 bytes", true},
        {"a manifest nested too deep", Route::answer("{\"notes\":" + std::string(100000, '[') + std::string(100000, ']') + "}"), "",
         "the update manifest: the JSON is nested deeper than 512 levels", true},
        {"a manifest sent a byte at a time", Route::trickling(manifest("c2ln"), 100ms), "", "Timeout", true, {}, 5s},
        {"an unreadable signature costs no download", Route::answer(manifest(minisign::toBase64("not a signature"))), kNewPackage,
         "the update's signature is not valid"},
        {"a package larger than the bound", Route::answer(manifest(signer.sign(big, "0.2.0", kTarget))), big, "larger than 65536 bytes",
         false, Route::chunked(big)},
        {"a package sent a byte at a time", Route::answer(manifest(signer.sign(kNewPackage, "0.2.0", kTarget))), kNewPackage,
         "HTTP request failed: the transfer stalled: less than 1000 bytes a second arrived for 1 s", false,
         Route::trickling(kNewPackage, 100ms), 6s},
        {"a link chain out of the folder",
         Route::answer(manifest("")), tarGz({{"a", "", Entry::Type::Folder, 0755}, {"a/b", "..", Entry::Type::Link}, {"a/c", "b/..", Entry::Type::Link}}),
         "points outside the package"},
        {"an absolute link", Route::answer(manifest("")), tarGz({{"lib", "/etc", Entry::Type::Link}}), "points outside the package"},
        {"too many entries", Route::answer(manifest("")), tarGz(many), "more than 50 entries"},
        {"too many unpacked bytes", Route::answer(manifest("")), tarGz({{"zeros", std::string(200 * 1024, '\0')}}), "need more than"},
    };
    for (auto& c : cases) {
        // a good signature of the package where the case leaves it open
        if (c.manifest.body == manifest("")) c.manifest.body = manifest(signer.sign(c.package, "0.2.0", kTarget));
    }

    const auto before = filesIn(install);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        UpdaterSettings settings;
        settings.pubkey = signer.pubkey();
        UpdaterBuilder builder("0.1.17", settings);
        builder.installDirectory(install).target(kTarget).limits(limits).restartHook([this](const fs::path& executable) {
            restarted.push_back(executable);
            return std::string();
        });
        ASSERT_TRUE(builder.endpoints({server.url("/latest")}).ok());
        auto updater = builder.build();
        ASSERT_TRUE(updater.ok()) << updater.error();
        Route manifest_route = c.manifest;
        manifest_route.content_type = "application/json";
        server.route("/latest", manifest_route);
        server.route("/pkg", c.package_route.body.empty() ? Route::answer(c.package) : c.package_route);
        const auto requests_before = server.requests().size();

        const auto start = std::chrono::steady_clock::now();
        auto found = updater.value().check();
        std::string error;
        if (c.fails_check) {
            ASSERT_FALSE(found.ok());
            error = found.error();
        } else {
            ASSERT_TRUE(found.ok()) << found.error();
            ASSERT_TRUE(found.value().has_value());
            const auto installed = updater.value().downloadAndInstall(*found.value(), {});
            ASSERT_FALSE(installed.ok());
            error = installed.error();
        }
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
        EXPECT_LT(std::chrono::steady_clock::now() - start, vrex::testing::roomFor(c.within));
        if (c.name == "an unreadable signature costs no download") {
            EXPECT_EQ(server.requests().size(), requests_before + 1) << "only the manifest was asked for";
        }
        EXPECT_EQ(filesIn(install), before);
        EXPECT_EQ(siblingsOfInstall(), std::vector<std::string>{"app"});
    }
    EXPECT_TRUE(restarted.empty());
}

// An install cut off anywhere (a crash, a power cut or a kill while it downloads, between any two
// of its renames, or before its new program has started) is finished or undone at the next
// start: the installation is then all old or all new, file for file, and nothing of the install
// is left beside it. The crash images are copies of the installation and its surroundings taken
// at each of those points; an image's repair waits while another install holds the installation.
TEST_F(UpdaterTest, AnInstallCutOffAnywhereIsFinishedOrUndoneAtTheNextStart) {
    const std::string package = tarGz({{"ZanthoreCamera", "new program", Entry::Type::File, 0755},
                                       {"libcurrent.so", "libVrex.so.2", Entry::Type::Link},
                                       {"plugins/KeloCamera/KeloCameraPlugin.so", "new Kelo plug-in"},
                                       {"plugins/New/NewPlugin.so", "new plug-in"}});
    TempDir images;
    struct Image {
        fs::path folder;
        std::string when;
        InstallRepair repair;
    };
    std::vector<Image> cuts;
    const auto cut = [&](const std::string& when, InstallRepair repair) {
        const fs::path folder = images.path() / std::to_string(cuts.size());
        fs::create_directories(folder);
        for (const auto& entry : fs::directory_iterator(root.path())) {
            fs::copy(entry.path(), folder / entry.path().filename(), fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        }
        cuts.push_back({folder, when, repair});
    };
    int moves = 0;
    move_with = [&](const fs::path& from, const fs::path& to) {
        cut("before rename " + std::to_string(++moves), InstallRepair::Undone);
        return package_install::renameEntry(from, to);
    };
    check_with = [&](const fs::path&) {
        cut("after the lay-over", InstallRepair::Finished);
        return std::string();
    };
    restart_with = [&](const fs::path&) {
        // An ordinary update's start, not an install that was cut off.
        cut("before the new program started", InstallRepair::Completed);
        return std::string();
    };
    auto updater = build(server.url("/latest"));
    ASSERT_TRUE(updater.ok()) << updater.error();
    release(package);
    const auto old_files = filesIn(install);
    const auto installed = updater.value().downloadAndInstall(checked(updater.value()), onFinished([&] { cut("downloaded", InstallRepair::Cleared); }));
    ASSERT_TRUE(installed.ok()) << installed.error();
    const auto new_files = filesIn(install);
    ASSERT_NE(new_files, old_files);
    EXPECT_EQ(moves, 6) << "two renames for each of the two files replaced, one for the link and one for the new folder";
    ASSERT_EQ(cuts.size(), 9u);

    {
        // While another install holds it, an installation is left alone.
        const auto claim = InstallClaim::take(cuts[3].folder / "app");
        ASSERT_TRUE(claim.ok()) << claim.error();
        const auto held = InstallClaim::take(cuts[3].folder / "app");
        ASSERT_FALSE(held.ok());
        EXPECT_EQ(held.error().rfind(kInstallBusyText, 0), 0u) << held.error();
        const auto busy = repairInterruptedInstall(cuts[3].folder / "app", own_data);
        ASSERT_TRUE(busy.ok()) << busy.error();
        EXPECT_EQ(busy.value(), InstallRepair::Busy);
        EXPECT_TRUE(fs::exists(cuts[3].folder / ".app.update" / "record"));
    }
    for (const auto& image : cuts) {
        SCOPED_TRACE("cut off " + image.when);
        const auto repaired = repairInterruptedInstall(image.folder / "app", own_data);
        ASSERT_TRUE(repaired.ok()) << repaired.error();
        EXPECT_EQ(repaired.value(), image.repair);
        const bool kept = image.repair == InstallRepair::Completed || image.repair == InstallRepair::Finished;
        EXPECT_EQ(filesIn(image.folder / "app"), kept ? new_files : old_files);
        std::vector<std::string> beside;
        for (const auto& entry : fs::directory_iterator(image.folder)) beside.push_back(entry.path().filename().string());
        EXPECT_EQ(beside, std::vector<std::string>{"app"});
        const auto again = repairInterruptedInstall(image.folder / "app", own_data);
        EXPECT_TRUE(again.ok() && again.value() == InstallRepair::Nothing);
    }
}

// An entry that the undo of a failed install cannot put back stays where it was kept, never
// removed with the install's work; the failure says that the installation is incomplete and where
// the original is, and the next start puts it back.
TEST_F(UpdaterTest, AnUndoThatCannotPutAnEntryBackKeepsItAndTheNextStartPutsItBack) {
    const fs::path kept = work / "previous" / "ZanthoreCamera";
    int moves = 0;
    move_with = [&](const fs::path& from, const fs::path& to) {
        // The new plug-in folder cannot move in (the fourth rename), and the program cannot be put back.
        if (++moves == 4 || from == kept) return std::make_error_code(std::errc::io_error);
        return package_install::renameEntry(from, to);
    };
    auto updater = build(server.url("/latest"));
    ASSERT_TRUE(updater.ok()) << updater.error();
    release(kNewPackage);
    const auto before = filesIn(install);
    const auto installed = updater.value().downloadAndInstall(checked(updater.value()), {});
    ASSERT_FALSE(installed.ok());
    EXPECT_EQ(installed.error().rfind(kInstallIncompleteText, 0), 0u) << installed.error();
    EXPECT_NE(installed.error().find("kept in " + (work / "previous").string()), std::string::npos) << installed.error();
    EXPECT_NE(installed.error().find("cannot move plugins/New into the installation"), std::string::npos) << installed.error();
    EXPECT_EQ(readFile(kept), "old program");
    EXPECT_EQ(readFile(install / "ZanthoreCamera"), "new program") << "the installation was left without a program";
    EXPECT_TRUE(restarted.empty());

    const auto repaired = repairInterruptedInstall(install, own_data);
    ASSERT_TRUE(repaired.ok()) << repaired.error();
    EXPECT_EQ(repaired.value(), InstallRepair::Undone);
    EXPECT_EQ(filesIn(install), before);
    EXPECT_EQ(siblingsOfInstall(), std::vector<std::string>{"app"});
}

// A new program that does not pass its installation check (it cannot be started, it ends at once,
// it ends without answering, or it answers that something does not load) gets the previous files
// back before the process becomes it: the installation's program is the old one byte for byte, the
// failure says why, nothing is left beside the installation and no restart is tried. The check's
// descriptor and a program that answers as the program does pass it.
TEST_F(UpdaterTest, ANewProgramThatFailsItsInstallationCheckGetsThePreviousFilesBack) {
    check_with = [&](const fs::path&) {
        return checkInstalledProgram(install / "ZanthoreCamera", std::chrono::seconds(30));
    };
    auto updater = build(server.url("/latest"));
    ASSERT_TRUE(updater.ok()) << updater.error();
    struct Case {
        std::string program;
        int mode;
        std::string error;  // empty: it passes
    };
    const std::vector<Case> cases = {
        {"#!/bin/sh\necho new\n", 0644,
         "cannot start " + (install / "ZanthoreCamera").string() + ": Permission denied"},
        {"#!/bin/sh\nexit 3\n", 0755, "it ended with status 3 without passing"},
        {"#!/bin/sh\nexit 0\n", 0755, "it ended with status 0 without passing"},
        {"#!/bin/sh\nprintf 'libVrexCamera.so: file too short' >&3\nexit 1\n", 0755,
         "libVrexCamera.so: file too short"},
        {"#!/bin/sh\n[ \"$VREX_INSTALLATION_CHECK_FD\" = 3 ] && printf 'installation check passed' >&3\n", 0755, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.program);
        release(tarGz({{"ZanthoreCamera", c.program, Entry::Type::File, c.mode},
                       {"plugins/KeloCamera/KeloCameraPlugin.so", "new Kelo plug-in"},
                       {"plugins/New/NewPlugin.so", "new plug-in"}}));
        restarted.clear();
        const auto before = filesIn(install);
        const auto installed = updater.value().downloadAndInstall(checked(updater.value()), {});
        EXPECT_EQ(siblingsOfInstall(), std::vector<std::string>{"app"});
        if (c.error.empty()) {
            EXPECT_TRUE(installed.ok()) << installed.error();
            EXPECT_EQ(readFile(install / "ZanthoreCamera"), c.program);
            EXPECT_EQ(restarted.size(), 1u);
            continue;
        }
        ASSERT_FALSE(installed.ok());
        EXPECT_EQ(installed.error(), std::string(kRestartFailedText) + ": its installation check failed: " + c.error);
        EXPECT_TRUE(restarted.empty());
        EXPECT_EQ(filesIn(install), before);
    }
}

// The new program's own start proves it once more before the previous files go: a start whose
// proof fails, or that dies while it proves (a crash image taken then), gets the previous version
// back, and only a start whose proof passes keeps the new one. The proof is asked once.
TEST_F(UpdaterTest, ANewProgramIsKeptOnlyOnceItsStartHasProvedIt) {
    TempDir images;
    const auto image_of = [&](const fs::path& from, const std::string& name) {
        copyImage(from, images.path() / name);
        return images.path() / name;
    };
    const fs::path started = images.path() / "started";
    const auto [old_files, new_files] = installWithImageAtRestart(started);
    for (const auto& name : {"passes", "fails", "dies"})
        fs::copy(started, images.path() / name, fs::copy_options::recursive | fs::copy_options::copy_symlinks);

    struct Case {
        std::string name;
        InstallationProof proof;
        InstallRepair repair;
    };
    int proofs = 0;
    const std::vector<Case> cases = {
        {"passes", [&] { return ++proofs, std::string(); }, InstallRepair::Completed},
        {"fails", [&] { return ++proofs, std::string("the camera bridge does not load"); }, InstallRepair::Rejected},
        // The copy taken during the proof is what a start that died there leaves.
        {"dies", [&] { return ++proofs, image_of(images.path() / "dies", "died"), std::string(); },
         InstallRepair::Completed},
        {"died", [&] { return ++proofs, std::string(); }, InstallRepair::Rejected},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path folder = images.path() / c.name;
        const int proofs_before = proofs;
        const auto repaired = repairInterruptedInstall(folder / "app", own_data, c.proof);
        ASSERT_TRUE(repaired.ok()) << repaired.error();
        EXPECT_EQ(repaired.value(), c.repair);
        EXPECT_EQ(proofs - proofs_before, c.name == "died" ? 0 : 1);
        EXPECT_EQ(filesIn(folder / "app"), c.repair == InstallRepair::Completed ? new_files : old_files);
        std::vector<std::string> beside;
        for (const auto& entry : fs::directory_iterator(folder)) beside.push_back(entry.path().filename().string());
        EXPECT_EQ(beside, std::vector<std::string>{"app"});
    }
}

// A start that proves its new program further (its station at work) keeps it on trial once the
// proof has passed: the previous files stay, and the installation is held, so that a second
// launch's repair leaves it alone. The trial's end decides: its completion keeps the new version;
// a start that dies during it (an image taken then) is undone by the next; an orderly end before
// its verdict leaves the next start to prove the new program again.
TEST_F(UpdaterTest, ANewProgramOnTrialIsKeptOnlyOnceItsStationWorks) {
    TempDir images;
    const auto [old_files, new_files] = installWithImageAtRestart(images.path() / "started");
    const auto beside = [](const fs::path& folder) {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    };
    int proofs = 0;
    const InstallationProof passes = [&] { return ++proofs, std::string(); };
    const auto start_on_trial = [&, &new_files = new_files](const fs::path& folder) {
        RepairAtStart start;
        start.keep_on_trial = true;
        const auto repaired = repairInterruptedInstall(folder / "app", own_data, passes, &start);
        EXPECT_TRUE(repaired.ok() && repaired.value() == InstallRepair::Trial) << (repaired.ok() ? "" : repaired.error());
        EXPECT_TRUE(start.trial.has_value());
        EXPECT_EQ(filesIn(folder / "app"), new_files);
        EXPECT_EQ(beside(folder), (std::vector<std::string>{".app.update", "app"})) << "the previous files went";
        return std::move(start.trial);
    };
    for (const char* name : {"completes", "dies", "ends in order"})
        fs::copy(images.path() / "started", images.path() / name, fs::copy_options::recursive | fs::copy_options::copy_symlinks);

    {
        SCOPED_TRACE("completes");
        const fs::path folder = images.path() / "completes";
        auto trial = start_on_trial(folder);
        ASSERT_TRUE(trial);
        const auto second_launch = repairInterruptedInstall(folder / "app", own_data, passes);
        EXPECT_TRUE(second_launch.ok() && second_launch.value() == InstallRepair::Busy);
        ASSERT_TRUE(trial->complete().ok());
        EXPECT_EQ(filesIn(folder / "app"), new_files);
        EXPECT_EQ(beside(folder), std::vector<std::string>{"app"});
    }
    {
        SCOPED_TRACE("dies");
        const fs::path folder = images.path() / "dies";
        auto trial = start_on_trial(folder);
        fs::copy(folder, images.path() / "died", fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        const int proofs_before = proofs;
        const auto next = repairInterruptedInstall(images.path() / "died" / "app", own_data, passes);
        EXPECT_TRUE(next.ok() && next.value() == InstallRepair::Rejected);
        EXPECT_EQ(proofs, proofs_before) << "a start that died proving was asked to prove again";
        EXPECT_EQ(filesIn(images.path() / "died" / "app"), old_files);
        EXPECT_EQ(beside(images.path() / "died"), std::vector<std::string>{"app"});
    }
    {
        SCOPED_TRACE("ends in order");
        const fs::path folder = images.path() / "ends in order";
        {
            auto trial = start_on_trial(folder);
            ASSERT_TRUE(trial);
            ASSERT_TRUE(trial->suspend().ok());
        }
        const int proofs_before = proofs;
        auto again = start_on_trial(folder);
        EXPECT_EQ(proofs, proofs_before + 1);
    }
}

// What the program runs is asked once more just before the process becomes the new program: an
// activity that it names then undoes the lay-over, and the install says why.
TEST_F(UpdaterTest, WhatRunsJustBeforeTheRestartUndoesTheInstall) {
    auto updater = build(server.url("/latest"));
    ASSERT_TRUE(updater.ok()) << updater.error();
    release(kNewPackage);
    const auto before = filesIn(install);
    int asked = 0;
    DownloadCallbacks callbacks;
    callbacks.may_install = [&] { return ++asked == 1 ? std::string() : std::string("a recording runs on kelo_1"); };
    const auto installed = updater.value().downloadAndInstall(checked(updater.value()), callbacks);
    ASSERT_FALSE(installed.ok());
    EXPECT_EQ(installed.error(), std::string(kInstallHeldText) + ": a recording runs on kelo_1");
    EXPECT_EQ(asked, 2);
    EXPECT_TRUE(restarted.empty());
    EXPECT_EQ(filesIn(install), before);
    EXPECT_EQ(siblingsOfInstall(), std::vector<std::string>{"app"});
}

// The start removes what installs of older versions left beside the installation
// (".app.<purpose>-XXXXXX" folders), even folders without write permission, and nothing else.
TEST_F(UpdaterTest, TheStartRemovesWhatOlderVersionsLeftEvenWithoutWritePermission) {
    for (const char* older :
         {".app.download-a1B2c3", ".app.staging-Zz9Yy8", ".app.previous-q1w2e3", ".app.previous-notes"}) {
        writeFile(root.path() / older / "sub" / "file", "left by an older version");
    }
    fs::permissions(root.path() / ".app.staging-Zz9Yy8" / "sub", fs::perms::owner_read | fs::perms::owner_exec);
    writeFile(root.path() / ".app.staging-abcdef", "a file of someone else's");
    const std::string outcome = asNobody(root.path(), [&]() -> std::string {
        const auto repaired = repairInterruptedInstall(install, own_data);
        if (!repaired.ok()) return "the start: " + repaired.error();
        if (repaired.value() != InstallRepair::Cleared) return "the start did not clear the older versions' work";
        auto names = siblingsOfInstall();
        std::sort(names.begin(), names.end());
        std::string beside;
        for (const auto& name : names) beside += name + " ";
        return beside == ".app.previous-notes .app.staging-abcdef app " ? "" : "left beside: " + beside;
    });
    EXPECT_EQ(outcome, "");
}

// The installation's folders stay their owner's to write, whatever mode a package gives them: as
// that owner (not root), a package whose new folder is 0555 installs, and so does the next one,
// which replaces a file in it; so does one that replaces a file in a folder an older version's
// install left without write permission.
TEST_F(UpdaterTest, PackageFoldersStayWritableByTheInstallationsOwner) {
    writeFile(install / "old" / "f.txt", "old f");
    fs::permissions(install / "old", fs::perms::owner_read | fs::perms::owner_exec, fs::perm_options::replace);
    // Served before: the server runs in this process, the installs in that of the owner.
    const std::vector<std::string> packages = {
        tarGz({{"ro", "", Entry::Type::Folder, 0555}, {"ro/f.txt", "first"}, {"old/f.txt", "new f"}}),
        tarGz({{"ro", "", Entry::Type::Folder, 0555}, {"ro/f.txt", "second"}}),
    };
    for (std::size_t i = 0; i < packages.size(); ++i) {
        const std::string n = std::to_string(i);
        server.route("/pkg" + n, Route::answer(packages[i]));
        server.manifest("/latest" + n, 200,
                        manifestJson("0.2.0", kTarget, server.url("/pkg" + n), signer.sign(packages[i], "0.2.0", kTarget)));
    }
    const std::string outcome = asNobody(root.path(), [&]() -> std::string {
        for (std::size_t i = 0; i < packages.size(); ++i) {
            auto updater = build(server.url("/latest" + std::to_string(i)));
            if (!updater.ok()) return updater.error();
            const auto installed = updater.value().downloadAndInstall(checked(updater.value()), {});
            if (!installed.ok()) return "the install: " + installed.error();
        }
        if (readFile(install / "ro" / "f.txt") != "second" || readFile(install / "old" / "f.txt") != "new f")
            return "the packages' files are not in place";
        for (const char* folder : {"ro", "old"}) {
            if ((fs::status(install / folder).permissions() & fs::perms::owner_write) == fs::perms::none)
                return std::string(folder) + " cannot be written by its owner";
        }
        return siblingsOfInstall() == std::vector<std::string>{"app"} ? "" : "something stayed beside the installation";
    });
    EXPECT_EQ(outcome, "");
}

// A leftover of an older version's install that the start cannot remove (another owner's) keeps
// it from nothing: the install that a kill cut off beside it is undone all the same, and the
// leftover is told and stays for a later start.
TEST_F(UpdaterTest, ALeftoverThatCannotBeRemovedKeepsNoStartFromRepairing) {
    TempDir image;
    imageBeforeRename(3, image.path());
    auto updater = build(server.url("/latest"));
    ASSERT_TRUE(updater.ok()) << updater.error();
    release(kNewPackage);
    const auto old_files = filesIn(install);
    ASSERT_TRUE(updater.value().downloadAndInstall(checked(updater.value()), {}).ok());
    ASSERT_NE(filesIn(image.path() / "app"), old_files);
    const fs::path leftover = image.path() / ".app.staging-Ab12Cd";
    writeFile(leftover / "sub" / "file", "left by an older version, of another owner");
    if (::geteuid() != 0) GTEST_SKIP() << "the leftover of another owner needs root to be made";

    const std::string outcome = asNobody(image.path(), [&]() -> std::string {
        RepairAtStart start;
        const auto repaired = repairInterruptedInstall(image.path() / "app", own_data, {}, &start);
        if (!repaired.ok()) return "the start: " + repaired.error();
        if (repaired.value() != InstallRepair::Undone) return "the cut-off install was not undone";
        if (filesIn(image.path() / "app") != old_files) return "the installation is not the previous one";
        if (start.left_behind.size() != 1 || start.left_behind.front().find(leftover.string()) == std::string::npos)
            return "the leftover was not told";
        return fs::exists(image.path() / ".app.update") ? "the install's work stayed" : "";
    }, {leftover});
    EXPECT_EQ(outcome, "");
    EXPECT_TRUE(fs::exists(leftover / "sub" / "file"));
}

// A disk where nothing can be written beside the installation (read-only, or a folder without
// write permission here) fails the install as one of this computer, not of the download, before
// the package is asked for.
TEST_F(UpdaterTest, AnInstallationWhoseDiskTakesNothingIsAnInstallFailure) {
    release(kNewPackage);
    const auto before = filesIn(install);
    fs::permissions(root.path(), fs::perms::owner_read | fs::perms::owner_exec, fs::perm_options::replace);
    const std::string outcome = asNobody(root.path(), [&]() -> std::string {
        auto updater = build(server.url("/latest"));
        if (!updater.ok()) return updater.error();
        const auto update = checked(updater.value());
        const auto requests = server.requests().size();
        const auto installed = updater.value().downloadAndInstall(update, {});
        if (server.requests().size() != requests) return "the package was asked for";
        return installed.ok() ? "installed" : installed.error();
    });
    fs::permissions(root.path(), fs::perms::owner_all);
    EXPECT_EQ(outcome, std::string(kInstallFailedText) + ": cannot create a folder beside " + install.string() +
                           ": Permission denied");
    EXPECT_EQ(filesIn(install), before);
}

// An undo is renames alone: an install cut off halfway is undone at the next start although its
// record cannot be rewritten (a full disk; here something stands where the record is written).
TEST_F(UpdaterTest, AnInterruptedInstallIsUndoneWhenItsRecordCannotBeWritten) {
    TempDir image;
    imageBeforeRename(3, image.path());
    auto updater = build(server.url("/latest"));
    ASSERT_TRUE(updater.ok()) << updater.error();
    release(kNewPackage);
    const auto old_files = filesIn(install);
    ASSERT_TRUE(updater.value().downloadAndInstall(checked(updater.value()), {}).ok());
    fs::create_directories(image.path() / ".app.update" / "record.new" / "in the way");
    ASSERT_NE(filesIn(image.path() / "app"), old_files);

    const auto repaired = repairInterruptedInstall(image.path() / "app", own_data);
    ASSERT_TRUE(repaired.ok()) << repaired.error();
    EXPECT_EQ(repaired.value(), InstallRepair::Undone);
    EXPECT_EQ(filesIn(image.path() / "app"), old_files);
    std::vector<std::string> beside;
    for (const auto& entry : fs::directory_iterator(image.path())) beside.push_back(entry.path().filename().string());
    EXPECT_EQ(beside, std::vector<std::string>{"app"});
}

TEST(UpdaterUrls, MessagesShowNoUserInfoQueryOrFragment) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"https://user:secret@updates.example.com:8443/api/latest?token=abc#frag", "https://updates.example.com:8443/api/latest"},
        {"https://updates.example.com/api/latest", "https://updates.example.com/api/latest"},
        {"http://a@b@host/p?x", "http://host/p"},
        {"not a url?token=1", "not a url"},
        {"https://host?token=1", "https://host"},
    };
    for (const auto& [url, shown] : cases) EXPECT_EQ(redactedUrl(url), shown) << url;

    UpdaterBuilder builder("0.1.17", UpdaterSettings{});
    ASSERT_TRUE(builder.header("Authorization", kToken).ok());
    const auto refused = builder.endpoints({"http://user:pw@updates.example.com/latest?token=abc"});
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().find("pw"), std::string::npos) << refused.error();
    EXPECT_EQ(refused.error().find("token=abc"), std::string::npos) << refused.error();
    EXPECT_NE(refused.error().find("http://updates.example.com/latest"), std::string::npos) << refused.error();
}

// A step of the lay-over that fails after others were done is undone with them: the replaced file
// and the folder moved in whole go back, and the installation and the staged package are as they
// were.
TEST(PackageLayOver, FailureHalfwayPutsEveryEntryBack) {
    TempDir root;
    const fs::path staging = root.path() / "staging", install = root.path() / "app", aside = root.path() / "aside";
    writeFile(staging / "a", "new a");
    writeFile(staging / "a0" / "new", "a new folder");
    writeFile(staging / "b" / "file", "new b");
    writeFile(install / "a", "old a");
    writeFile(install / "b" / "file", "old b");
    writeFile(install / "b" / "kept", "kept");
    const auto before = filesIn(install);
    const auto staged = filesIn(staging);
    const auto steps = package_install::planLayOver(staging, install);
    ASSERT_TRUE(steps.ok()) << steps.error();
    // b/file cannot be moved aside
    const auto move = [&](const fs::path& from, const fs::path& to) {
        if (from == install / "b" / "file") return std::make_error_code(std::errc::io_error);
        return package_install::renameEntry(from, to);
    };

    const auto laid = package_install::layOver(steps.value(), staging, install, aside, move);
    ASSERT_FALSE(laid.ok());
    EXPECT_NE(laid.error().find("cannot move " + (install / "b" / "file").string() + " aside"), std::string::npos) << laid.error();
    EXPECT_FALSE(package_install::laidOver(steps.value(), staging, install));
    EXPECT_EQ(package_install::undoLayOver(steps.value(), staging, install, aside, move), std::vector<std::string>{});
    EXPECT_EQ(filesIn(install), before);
    EXPECT_EQ(filesIn(staging), staged);
}

// The unpacked bytes must fit the room left on the installation's file system as well as the
// limit: a package that fits the limit but not the disk is refused.
TEST(PackageUnpack, FilesThatExceedTheFreeSpaceAreRefused) {
    TempDir root;
    const fs::path package = root.path() / "package.tar.gz";
    writeFile(package, tarGz({{"big", std::string(4096, 'b')}, {"small", "s"}}));
    struct Case {
        std::uint64_t free_space;
        bool unpacked;
    };
    for (const auto& c : std::vector<Case>{{4096, false}, {4097, true}, {0, false}}) {
        SCOPED_TRACE("free space " + std::to_string(c.free_space));
        const fs::path folder = root.path() / ("staging-" + std::to_string(c.free_space));
        fs::create_directories(folder);
        fs::path asked;
        package_install::Limits limits{1ull << 30, 100, [&](const fs::path& where) {
                                           asked = where;
                                           return c.free_space;
                                       }, {}};
        const auto unpacked = package_install::unpack(package, folder, limits);
        EXPECT_EQ(asked, fs::canonical(folder));
        if (c.unpacked) {
            ASSERT_TRUE(unpacked.ok()) << unpacked.error();
            EXPECT_EQ(readFile(folder / "big"), std::string(4096, 'b'));
        } else {
            ASSERT_FALSE(unpacked.ok());
            EXPECT_EQ(unpacked.error(), "cannot unpack the update package: its files need more than " + std::to_string(c.free_space) +
                                            " bytes (the limit or the free space)");
        }
    }
}
