// One running instance per user: the first launch holds a lock file and listens on a Unix socket
// beside it; a later launch finds the lock taken, sends its arguments and working folder over the
// socket, waits for the acknowledgement (with the running instance's announcement, such as the
// address it serves on) and ends. Both files live in the user's runtime folder
// ($XDG_RUNTIME_DIR, or a private folder in the user's cache folder). The running instance keeps
// looking whether that folder is still where later launches look for it.
//
// Threads: the guard's listener thread calls the receiver, once per later launch, and the
// folder-lost callback.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vrex::framework {

// The user's runtime folder: $XDG_RUNTIME_DIR when it names an existing folder that only the
// user can enter; otherwise <cache folder>/vrex-runtime ($XDG_CACHE_HOME, else ~/.cache), created
// with mode 0700 and refused when another user owns it or others may enter it, and refused in a
// cache folder that another user owns or may write in (they could rename it away).
std::optional<std::filesystem::path> userRuntimeDirectory(std::string* error = nullptr);

class SingleInstanceGuard;

struct SingleInstanceClaim {
    // Unguarded: no lock or socket can be had in the folder, so nothing stops a later launch;
    // Failed: another instance holds the lock but took no hand-over.
    enum class Outcome { Primary, HandedOver, Unguarded, Failed };

    Outcome outcome = Outcome::Failed;
    std::unique_ptr<SingleInstanceGuard> guard;  // Primary only: keeps the lock and the listener
    std::string error;                           // Unguarded and Failed: why
    std::string announcement;                    // HandedOver only: what the running instance announced
};

using SecondLaunchReceiver = std::function<void(std::vector<std::string> arguments, std::string working_directory)>;
using FolderLostCallback = std::function<void(const std::string& text)>;

// Claims the instance named identifier in folder. A failed hand-over (the holder of the lock does
// not answer within a few seconds) is Failed with the reason. A folder whose path is too long for a
// socket address is reached through its descriptor.
SingleInstanceClaim claimSingleInstance(const std::filesystem::path& folder, const std::string& identifier,
                                        const std::vector<std::string>& arguments, const std::string& working_directory,
                                        SecondLaunchReceiver receiver);

// Releases the lock and removes the socket when destroyed; stops the listener first.
class SingleInstanceGuard {
public:
    ~SingleInstanceGuard();
    SingleInstanceGuard(const SingleInstanceGuard&) = delete;
    SingleInstanceGuard& operator=(const SingleInstanceGuard&) = delete;

    const std::filesystem::path& socketPath() const;
    // What every later launch is told along with the acknowledgement (empty: nothing); any thread.
    void setAnnouncement(std::string text);
    // Told once, within about a second, when the folder's path no longer names the folder this
    // guard holds (moved away, replaced or removed): later launches then run beside this one.
    void onFolderLost(FolderLostCallback callback);

private:
    friend SingleInstanceClaim claimSingleInstance(const std::filesystem::path&, const std::string&,
                                                   const std::vector<std::string>&, const std::string&,
                                                   SecondLaunchReceiver);
    struct Impl;
    explicit SingleInstanceGuard(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace vrex::framework
