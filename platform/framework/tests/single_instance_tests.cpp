#include "vrex_framework/Process.h"
#include "vrex_framework/SingleInstance.h"
#include "vrex_testing/ChildProcess.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <thread>

using namespace vrex::framework;
using namespace std::chrono_literals;

extern char** environ;

namespace {

bool waitForFile(const std::filesystem::path& path, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!std::filesystem::exists(path)) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

}  // namespace

TEST(SingleInstance, SecondLaunchHandsItsArgumentsAndFolderToTheFirstAndExitsZero) {
    TempDir instance_dir;
    TempDir out;
    TempDir second_cwd;
    setenv("PROBE_INSTANCE_DIR", instance_dir.path().c_str(), 1);

    const std::string program = FRAMEWORK_PROBE;
    std::vector<std::string> first_args{program, "instance", out.path().string()};
    std::vector<char*> argv;
    for (auto& a : first_args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t first = 0;
    ASSERT_EQ(posix_spawn(&first, program.c_str(), nullptr, nullptr, argv.data(), environ), 0);
    ASSERT_TRUE(waitForFile(out.path() / "ready", 10s));

    TempDir second_out;
    const auto second = runChild(program, {"instance", second_out.path().string(), "--open", "two words"},
                                 second_cwd.path(), {{"PROBE_INSTANCE_DIR", instance_dir.path().string()}});
    EXPECT_EQ(second.exit_code, 0) << second.output;
    EXPECT_FALSE(std::filesystem::exists(second_out.path() / "ready")) << "second launch ran its setup hook";

    int status = 0;
    const bool ended = waitForChild(first, status, 30s);
    if (!ended) {
        kill(first, SIGKILL);
        waitpid(first, &status, 0);
    }
    ASSERT_TRUE(ended) << "the first instance did not end within 30 s of the second launch";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    const std::string received = readFile(out.path() / "received");
    EXPECT_NE(received.find("cwd=" + second_cwd.path().string() + "\n"), std::string::npos) << received;
    EXPECT_NE(received.find("arg=--open\narg=two words\n"), std::string::npos) << received;
    EXPECT_NE(received.find("op=unminimize\nop=show\nop=set_focus\n"), std::string::npos) << received;
    unsetenv("PROBE_INSTANCE_DIR");
}

// The new image is the instance; of the old one's descriptors only the handover's crosses, and is
// closed once taken, with its variable. The restart starts the program at the path it was started
// from, also when an update moved the running image's file aside and removed it.
TEST(SingleInstance, RestartReplacesTheProcessAndHandsOverItsTextAndNothingElse) {
    for (const bool replaced : {false, true}) {
        SCOPED_TRACE(replaced ? "its file replaced as an update does" : "in place");
        TempDir instance_dir;
        TempDir out;
        // A copy of its own, which it may move.
        const auto program = out.path() / "app" / "framework_probe";
        std::filesystem::create_directories(program.parent_path());
        std::filesystem::copy_file(FRAMEWORK_PROBE, program);
        std::map<std::string, std::string> env = {{"PROBE_INSTANCE_DIR", instance_dir.path().string()}};
        if (replaced) env["PROBE_REPLACE_SELF"] = "1";
        const auto result = runChild(program, {"restart", out.path().string()}, out.path(), env);
        EXPECT_EQ(result.exit_code, 0) << result.output;
        EXPECT_EQ(result.output,
                  "restarted as primary\n"
                  "handed over: [port 41234\nsecret of this launch\n]\n"
                  "variable: removed\n"
                  "left open before: closed\n"
                  "memory file: closed\n"
                  "taken again: nothing\n");
    }
}

// A variable that names no handover of ours is removed; the descriptor it names stays open.
TEST(SingleInstance, AHandoverVariableNamingNoHandoverIsDroppedAndItsDescriptorLeftAlone) {
    const int foreign = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(foreign, 3);
    const std::string variable(kRestartHandoverVariable);
    for (const std::string& value : {std::to_string(foreign), std::string("abc"), std::string("-1"), std::string("1"),
                                    std::string("99999999999"), std::string("")}) {
        SCOPED_TRACE(value);
        setenv(variable.c_str(), value.c_str(), 1);
        EXPECT_FALSE(takeRestartHandover());
        EXPECT_EQ(std::getenv(variable.c_str()), nullptr);
    }
    EXPECT_GE(::fcntl(foreign, F_GETFD), 0) << "a descriptor that is not ours was closed";
    ::close(foreign);
}

TEST(SingleInstance, StaleSocketOfAnEndedInstanceIsReplaced) {
    TempDir folder;
    { std::ofstream(folder.path() / "app.sock") << "stale"; }
    std::vector<std::string> received;
    auto claim = claimSingleInstance(folder.path(), "app", {}, "/", [&](std::vector<std::string> args, std::string) {
        received = std::move(args);
    });
    ASSERT_EQ(claim.outcome, SingleInstanceClaim::Outcome::Primary) << claim.error;
    // A later launch from this process holds its own descriptor, so the lock refuses it as it
    // would refuse another process.
    auto second = claimSingleInstance(folder.path(), "app", {"prog", "x"}, "/tmp", nullptr);
    EXPECT_EQ(second.outcome, SingleInstanceClaim::Outcome::HandedOver) << second.error;
    claim.guard.reset();
    EXPECT_EQ(received, (std::vector<std::string>{"prog", "x"}));
    EXPECT_FALSE(std::filesystem::exists(folder.path() / "app.sock"));
}

TEST(SingleInstance, ALaterLaunchLearnsWhatTheRunningInstanceAnnounces) {
    TempDir folder;
    auto claim = claimSingleInstance(folder.path(), "app", {}, "/", nullptr);
    ASSERT_EQ(claim.outcome, SingleInstanceClaim::Outcome::Primary) << claim.error;
    auto before = claimSingleInstance(folder.path(), "app", {"prog"}, "/", nullptr);
    EXPECT_EQ(before.outcome, SingleInstanceClaim::Outcome::HandedOver) << before.error;
    EXPECT_EQ(before.announcement, "") << "nothing announced yet";

    claim.guard->setAnnouncement("http://127.0.0.1:41234/3f9c/");
    auto after = claimSingleInstance(folder.path(), "app", {"prog"}, "/", nullptr);
    EXPECT_EQ(after.outcome, SingleInstanceClaim::Outcome::HandedOver) << after.error;
    EXPECT_EQ(after.announcement, "http://127.0.0.1:41234/3f9c/");
}

// Without a private XDG_RUNTIME_DIR the folder is the user's own, in the cache folder: a folder
// that another user made first in the shared temporary folder does not matter.
TEST(SingleInstance, RuntimeFolderIsPrivateToTheUser) {
    TempDir base;
    const auto private_dir = base.path() / "xdg";
    std::filesystem::create_directory(private_dir);
    chmod(private_dir.c_str(), 0700);
    const auto open_dir = base.path() / "open";
    std::filesystem::create_directory(open_dir);
    chmod(open_dir.c_str(), 0777);
    const auto shared_tmp = base.path() / "tmp";
    std::filesystem::create_directories(shared_tmp / ("vrex-runtime-" + std::to_string(geteuid())));
    chmod(shared_tmp.c_str(), 01777);
    chmod((shared_tmp / ("vrex-runtime-" + std::to_string(geteuid()))).c_str(), 0777);

    std::map<std::string, std::optional<std::string>> saved;
    for (const char* name : {"XDG_RUNTIME_DIR", "TMPDIR", "XDG_CACHE_HOME", "HOME"}) {
        const char* value = std::getenv(name);
        saved[name] = value ? std::optional<std::string>(value) : std::nullopt;
    }
    setenv("TMPDIR", shared_tmp.c_str(), 1);
    setenv("XDG_CACHE_HOME", (base.path() / "cache").c_str(), 1);

    setenv("XDG_RUNTIME_DIR", private_dir.c_str(), 1);
    EXPECT_EQ(userRuntimeDirectory(), private_dir);

    const auto fallback = base.path() / "cache" / "vrex-runtime";
    for (const std::string& xdg : {open_dir.string(), std::string("relative/dir"), std::string()}) {
        setenv("XDG_RUNTIME_DIR", xdg.c_str(), 1);
        EXPECT_EQ(userRuntimeDirectory(), fallback) << xdg;
    }
    struct stat info {};
    ASSERT_EQ(stat(fallback.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    // Without XDG_CACHE_HOME, the cache folder in the home folder.
    setenv("XDG_CACHE_HOME", "", 1);
    setenv("HOME", (base.path() / "home").c_str(), 1);
    EXPECT_EQ(userRuntimeDirectory(), base.path() / "home" / ".cache" / "vrex-runtime");

    // One that others may enter is refused with the reason.
    chmod((base.path() / "home" / ".cache" / "vrex-runtime").c_str(), 0755);
    std::string why;
    EXPECT_FALSE(userRuntimeDirectory(&why).has_value());
    EXPECT_NE(why.find("not private"), std::string::npos) << why;

    for (const auto& [name, value] : saved) {
        if (value) setenv(name.c_str(), value->c_str(), 1);
        else unsetenv(name.c_str());
    }
}
