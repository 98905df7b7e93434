#include "vrex_framework/Process.h"
#include "vrex_framework/SingleInstance.h"
#include "vrex_testing/Allowance.h"
#include "vrex_testing/ChildProcess.h"
#include "vrex_testing/Wait.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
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

// A process of the probe with the test's environment and the overrides (an empty value: as if unset).
pid_t spawnProbe(const std::vector<std::string>& args, const std::map<std::string, std::string>& overrides) {
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text = *entry;
        if (!overrides.contains(text.substr(0, text.find('=')))) environment.push_back(text);
    }
    for (const auto& [name, value] : overrides) environment.push_back(name + "=" + value);
    std::vector<std::string> arguments{FRAMEWORK_PROBE};
    arguments.insert(arguments.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : arguments) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t child = 0;
    return posix_spawn(&child, FRAMEWORK_PROBE, nullptr, nullptr, argv.data(), envp.data()) == 0 ? child : -1;
}

}  // namespace

// In a folder given to the builder, and in the user's own cache folder when the home folder's
// path is too long for a socket address beside it, or when its group may write in it as umask 002
// leaves it (no runtime folder): the guard holds either way.
TEST(SingleInstance, SecondLaunchHandsItsArgumentsAndFolderToTheFirstAndExitsZero) {
    TempDir base;
    const auto instance_dir = base.path() / "instance";
    std::filesystem::create_directory(instance_dir);
    std::string long_home = (base.path() / "home-").string();
    long_home += std::string(100 - long_home.size(), 'h');
    std::filesystem::create_directory(long_home);
    const auto group_home = base.path() / "group-home";
    std::filesystem::create_directories(group_home / ".cache");
    ASSERT_EQ(chown((group_home / ".cache").c_str(), geteuid(), getegid()), 0);
    ASSERT_EQ(chmod((group_home / ".cache").c_str(), 0775), 0);
    const std::vector<std::pair<std::string, std::map<std::string, std::string>>> rows = {
        {"a folder of the builder's", {{"PROBE_INSTANCE_DIR", instance_dir.string()}}},
        {"a home folder of 100 characters", {{"HOME", long_home}, {"XDG_RUNTIME_DIR", ""}, {"XDG_CACHE_HOME", ""}}},
        {"a cache folder of mode 0775 in the user's own group",
         {{"HOME", group_home.string()}, {"XDG_RUNTIME_DIR", ""}, {"XDG_CACHE_HOME", ""}}},
    };
    for (const auto& [name, environment] : rows) {
        SCOPED_TRACE(name);
        TempDir out;
        TempDir second_cwd;
        const pid_t first = spawnProbe({"instance", out.path().string()}, environment);
        ASSERT_GT(first, 0);
        if (!waitForFile(out.path() / "ready", 10s)) {
            kill(first, SIGKILL);
            int ignored = 0;
            waitpid(first, &ignored, 0);
            FAIL() << "the first launch did not start within 10 s";
        }

        TempDir second_out;
        // A launch that hands over ends within the hand-over's few seconds; one that found no guard
        // would run on.
        const auto second = runChild(FRAMEWORK_PROBE, {"instance", second_out.path().string(), "--open", "two words"},
                                     second_cwd.path(), environment, 30s);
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
    }
}

// The new image is the instance; of the old one's descriptors only the handover's crosses, and is
// closed once taken, with its variable; the restart's reason crosses too, its variable removed once
// taken. The restart starts the program at the path it was started
// from, also when an update moved the running image's file aside and removed it. A child of the old
// image that ends after the exec (as the window's web processes do) is collected by the new one, not
// left as a zombie.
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
                  "reason: update_failed\n"
                  "reason variable: removed\n"
                  "left open before: closed\n"
                  "memory file: closed\n"
                  "taken again: nothing\n"
                  "former child: collected\n");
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

// A launch that meets the running instance as it ends (its socket still takes the knock, then drops
// it; its lock still held a moment by the last of its processes, as by a child it had just forked)
// becomes the instance once the lock is free, instead of failing; one that meets an instance that
// answers nothing fails.
TEST(SingleInstance, ALaunchThatMeetsTheInstanceEndingBecomesTheInstance) {
    for (const bool ends : {true, false}) {
        SCOPED_TRACE(ends ? "the instance ends" : "the instance hangs");
        TempDir folder;
        const int lock = ::open((folder.path() / "app.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(lock, 0);
        ASSERT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);
        const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::string socket_path = (folder.path() / "app.sock").string();
        ASSERT_LT(socket_path.size(), sizeof address.sun_path);
        std::memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);
        ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ASSERT_EQ(::listen(listener, 8), 0);
        bool knocked = false;
        std::thread instance([&] {
            pollfd waiting{listener, POLLIN, 0};
            knocked = ::poll(&waiting, 1, 10000) == 1;
            const int knock = knocked ? ::accept(listener, nullptr, nullptr) : -1;
            if (!ends) {
                // Taken and never answered: the launch gives up on its own bound.
                std::this_thread::sleep_for(6s);
                ::close(knock);
                return;
            }
            ::close(knock);
            ::close(listener);
            std::this_thread::sleep_for(200ms);
            ::close(lock);
        });
        const auto started = std::chrono::steady_clock::now();
        auto claim = claimSingleInstance(folder.path(), "app", {"prog"}, "/", nullptr);
        const auto took = std::chrono::steady_clock::now() - started;
        instance.join();
        EXPECT_TRUE(knocked) << "the launch did not knock within 10 s";
        if (ends) {
            EXPECT_EQ(claim.outcome, SingleInstanceClaim::Outcome::Primary) << claim.error;
            EXPECT_TRUE(claim.guard != nullptr);
        } else {
            EXPECT_EQ(claim.outcome, SingleInstanceClaim::Outcome::Failed);
            EXPECT_EQ(claim.error, "the running instance did not acknowledge the launch");
            EXPECT_LT(took, 10s) << "the launch waited past its bound";
            ::close(listener);
            ::close(lock);
        }
    }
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
// that another user made first in the shared temporary folder does not matter, and a cache folder
// in which another user could rename it away is not used.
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

    // A cache folder that others may write in holds our folder only with the sticky bit (as the
    // shared temporary folder has), or when those others are the user alone (a group of the user's
    // own, as umask 002 leaves the folder); one that another user owns never. Only root can hand a
    // folder to another user or to a group it is not in, so those rows need it; the group of the
    // user nobody is such a group.
    const gid_t others_group = 65534;
    struct CacheRow {
        std::string name;
        mode_t mode;
        std::optional<uid_t> owner;  // none: the user
        std::optional<gid_t> group;  // none: the user's own
        std::string refusal;         // empty: the folder is had
    };
    const CacheRow rows[] = {
        {"shared", 0777, std::nullopt, std::nullopt, "may be written by other users"},
        {"shared-sticky", 01777, std::nullopt, std::nullopt, ""},
        {"own-group", 0775, std::nullopt, std::nullopt, ""},
        {"others-group", 0775, std::nullopt, others_group, "may be written by other users"},
        {"others-group-sticky", 01775, std::nullopt, others_group, ""},
        {"foreign", 0755, 54321, 54321, "belongs to another user"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        if ((row.owner || row.group) && geteuid() != 0) continue;
        const auto cache = base.path() / row.name;
        std::filesystem::create_directory(cache);
        ASSERT_EQ(chown(cache.c_str(), row.owner.value_or(geteuid()), row.group.value_or(getegid())), 0);
        ASSERT_EQ(chmod(cache.c_str(), row.mode), 0);
        setenv("XDG_CACHE_HOME", cache.c_str(), 1);
        std::string refused;
        const auto folder = userRuntimeDirectory(&refused);
        if (row.refusal.empty()) {
            EXPECT_EQ(folder, cache / "vrex-runtime") << refused;
        } else {
            EXPECT_FALSE(folder.has_value());
            EXPECT_NE(refused.find(row.refusal), std::string::npos) << refused;
            EXPECT_FALSE(std::filesystem::exists(cache / "vrex-runtime")) << "made in a folder it is refused in";
        }
    }

    for (const auto& [name, value] : saved) {
        if (value) setenv(name.c_str(), value->c_str(), 1);
        else unsetenv(name.c_str());
    }
}

// A later launch looks for the running instance at the folder's path: once that path names another
// folder (whoever may write the cache folder renamed ours away), it runs beside this one. The
// running instance says so, and its socket goes with the folder it was made in.
TEST(SingleInstance, TheRunningInstanceSaysSoWhenItsFolderIsMovedAway) {
    TempDir base;
    const auto folder = base.path() / "vrex-runtime";
    std::filesystem::create_directory(folder);
    auto claim = claimSingleInstance(folder, "app", {}, "/", nullptr);
    ASSERT_EQ(claim.outcome, SingleInstanceClaim::Outcome::Primary) << claim.error;
    std::mutex told_mutex;
    std::vector<std::string> told;
    claim.guard->onFolderLost([&](const std::string& text) {
        std::lock_guard lock(told_mutex);
        told.push_back(text);
    });

    std::filesystem::rename(folder, base.path() / "moved");
    std::filesystem::create_directory(folder);
    const auto said = [&] {
        std::lock_guard lock(told_mutex);
        return !told.empty();
    };
    ASSERT_TRUE(vrex::testing::waitUntil(said, vrex::testing::roomFor(3s)))
        << "the running instance said nothing within a few seconds of its folder being moved away";
    {
        std::lock_guard lock(told_mutex);
        EXPECT_NE(told.front().find(folder.string() + " was moved away or replaced"), std::string::npos) << told.front();
    }
    EXPECT_TRUE(std::filesystem::exists(base.path() / "moved" / "app.sock"));
    claim.guard.reset();
    EXPECT_FALSE(std::filesystem::exists(base.path() / "moved" / "app.sock"));
}
