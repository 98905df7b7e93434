// A program on the framework for tests that need real processes.
//   framework_probe instance <out-folder> [args...]  single instance; records a second launch
//   framework_probe restart <out-folder>             restarts itself once, handing over a text,
//                                                    leaving two descriptors open without
//                                                    close-on-exec and a child that ends when its
//                                                    pipe closes; then reports what crossed and
//                                                    whether that child was collected. With
//                                                    PROBE_REPLACE_SELF set it first does to its
//                                                    own file what an update does: moves it
//                                                    aside, puts a copy in its place and removes
//                                                    the one moved aside
#include "vrex_framework/App.h"
#include "vrex_framework/Process.h"
#include "vrex_framework/TestHost.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

using namespace vrex::framework;

namespace {

// "<fd>:<device>:<inode>" of an open descriptor.
std::string describeDescriptor(int fd) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) return std::to_string(fd) + ":0:0";
    return std::to_string(fd) + ":" + std::to_string(static_cast<unsigned long long>(info.st_dev)) + ":" +
           std::to_string(static_cast<unsigned long long>(info.st_ino));
}

bool isSameFile(int fd, unsigned long long device, unsigned long long inode) {
    struct stat info {};
    return ::fstat(fd, &info) == 0 && static_cast<unsigned long long>(info.st_dev) == device &&
           static_cast<unsigned long long>(info.st_ino) == inode;
}

void writeFile(const std::string& path, const std::string& text) {
    std::ofstream out(path + ".tmp");
    out << text;
    out.close();
    std::rename((path + ".tmp").c_str(), path.c_str());
}

// A child that ends once the pipe it reads is closed, as the web view's processes end once their
// connections close; like them it holds nothing else of this process. The write end stays open
// here, without close-on-exec. Returns its id.
pid_t childEndingWithItsPipe() {
    int ends[2] = {-1, -1};
    if (::pipe(ends) != 0) return -1;
    const pid_t child = ::fork();
    if (child == 0) {
        ::dup2(ends[0], 0);
        ::close_range(3, ~0U, 0);
        char byte = 0;
        while (::read(0, &byte, 1) > 0) {
        }
        ::_exit(0);
    }
    ::close(ends[0]);
    return child;
}

// Whether the child has been collected within the time: its entry in /proc is gone (a zombie keeps it).
bool collectedWithin(pid_t child, std::chrono::seconds time) {
    const auto deadline = std::chrono::steady_clock::now() + time;
    const auto entry = "/proc/" + std::to_string(child);
    while (std::filesystem::exists(entry)) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

}  // namespace

// Whether a descriptor of this process is a memory file.
bool memoryFileOpen() {
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
        std::error_code unreadable;
        if (std::filesystem::read_symlink(entry.path(), unreadable).string().starts_with("/memfd:")) return true;
    }
    return false;
}

int main(int argc, char** argv) {
    // First, as a program does: before any thread runs.
    const auto handover = takeRestartHandover();
    const auto reason = takeRestartReason();
    if (argc < 3) return 2;
    const std::string mode = argv[1];
    const std::string out = argv[2];
    TestHost host;
    Builder builder;
    const char* instance_dir = std::getenv("PROBE_INSTANCE_DIR");
    if (instance_dir != nullptr) builder.singleInstanceDirectory(instance_dir);

    if (mode == "instance") {
        builder.singleInstance([out, &host](AppHandle& app, const std::vector<std::string>& args, const std::string& cwd) {
            if (auto window = app.window("main")) {
                window->unminimize();
                window->show();
                window->setFocus();
            }
            std::string text = "cwd=" + cwd + "\n";
            for (const auto& arg : args) text += "arg=" + arg + "\n";
            for (const auto& op : host.windowOperations()) text += std::string("op=") + windowOpName(op.op) + "\n";
            writeFile(out + "/received", text);
            app.exit(0);
        });
        builder.setup([out](AppHandle&) { writeFile(out + "/ready", "ready\n"); });
        return builder.run(AppConfig{}, host);
    }
    if (mode == "restart") {
        builder.singleInstance([](AppHandle&, const std::vector<std::string>&, const std::string&) {});
        builder.setup([out, handover, reason](AppHandle& app) {
            if (std::getenv("PROBE_RESTARTED") == nullptr) {
                setenv("PROBE_RESTARTED", "1", 1);
                // As some libraries open theirs: without close-on-exec.
                // A file of this test's own, so that no other opening of it in the new image can pass for it.
                const int file = ::open((out + "/left-open").c_str(), O_RDONLY | O_CREAT, 0600);
                const int socket = ::socket(AF_INET, SOCK_STREAM, 0);
                setenv("PROBE_LEFT_OPEN", (describeDescriptor(file) + " " + describeDescriptor(socket)).c_str(), 1);
                setenv("PROBE_FORMER_CHILD", std::to_string(childEndingWithItsPipe()).c_str(), 1);
                setRestartHandover("port 41234\nsecret of this launch\n");
                setRestartReason("update_failed");
                if (std::getenv("PROBE_REPLACE_SELF") != nullptr) {
                    const auto self = currentExecutable();
                    const auto aside = std::filesystem::path(out) / "aside";
                    std::filesystem::create_directories(aside);
                    std::filesystem::rename(*self, aside / "probe");
                    std::filesystem::copy_file(aside / "probe", *self);
                    std::filesystem::remove_all(aside);
                }
                const std::string error = app.restart();
                std::printf("restart failed: %s\n", error.c_str());
                app.exit(3);
                return;
            }
            std::printf("restarted as primary\n");
            std::printf("handed over: %s\n", handover ? ("[" + *handover + "]").c_str() : "nothing");
            std::printf("variable: %s\n", std::getenv(std::string(kRestartHandoverVariable).c_str()) ? "still set" : "removed");
            std::printf("reason: %s\n", reason ? reason->c_str() : "none");
            std::printf("reason variable: %s\n", std::getenv(std::string(kRestartReasonVariable).c_str()) ? "still set" : "removed");
            // The same numbers may be taken again by the new image (a sanitizer's runtime opens
            // files of its own): a descriptor counts as crossed only when it is still the same file.
            int file = -1;
            int socket = -1;
            unsigned long long file_device = 0, file_inode = 0, socket_device = 0, socket_inode = 0;
            std::sscanf(std::getenv("PROBE_LEFT_OPEN"), "%d:%llu:%llu %d:%llu:%llu", &file, &file_device, &file_inode,
                        &socket, &socket_device, &socket_inode);
            const bool crossed =
                isSameFile(file, file_device, file_inode) || isSameFile(socket, socket_device, socket_inode);
            std::printf("left open before: %s\n", crossed ? "open" : "closed");
            std::printf("memory file: %s\n", memoryFileOpen() ? "open" : "closed");
            std::printf("taken again: %s\n", takeRestartHandover() ? "something" : "nothing");
            const pid_t former_child = static_cast<pid_t>(std::atoi(std::getenv("PROBE_FORMER_CHILD")));
            std::printf("former child: %s\n", former_child <= 0                                ? "not started"
                                                : collectedWithin(former_child, std::chrono::seconds(10)) ? "collected"
                                                                                                    : "left behind");
            app.exit(0);
        });
        return builder.run(AppConfig{}, host);
    }
    return 2;
}
