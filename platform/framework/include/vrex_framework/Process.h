// The process facility: the running program's path and arguments, and restart by exec.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vrex::framework {

// Full path of the running executable; none when it cannot be read.
std::optional<std::filesystem::path> currentExecutable();

// The path the program was started from, read before main runs: the installation's program. An
// update that moves the running image's file aside and removes it leaves this path to the program
// that took its place.
std::optional<std::filesystem::path> launchedExecutable();

// The arguments the process was started with, the program name first.
std::vector<std::string> currentArguments();

// Replaces the process image with a fresh start of the program it was started from (the file at
// launchedExecutable(), whatever became of the running image's own file) and the same arguments. Every
// descriptor but the standard three is closed in the new image (libraries open some without
// close-on-exec, and a socket kept by the new image would keep the old one's connections open);
// only the restart handover below crosses, with the restart's reason. Returns only on failure, with
// the reason.
std::string restartProcess();

// The same, starting the executable at path.
std::string restartProcess(const std::filesystem::path& executable);

// Collects, on a thread of its own, each child that this image found at its start as it ends:
// after a restart, the former image's children (the window's web processes end once their
// connections close) would otherwise stay behind as zombies until the program ends. Children that
// this image starts are left to whoever started them. Once per process; Builder::run calls it.
void reapChildrenOfFormerImage();

// The restart handover: a short text that the running image sets (the web host: its port, access
// key and page secret, so that a page open in a browser finds its program again) and that the next
// image of a restart takes once at its start. It crosses in an anonymous memory file whose
// descriptor alone is inherited, its number in the environment variable below: never on a command
// line, which every user can read, nor in a file that another program could open.
inline constexpr std::string_view kRestartHandoverVariable = "VREX_RESTART_HANDOVER_FD";
inline constexpr std::size_t kMaxRestartHandoverBytes = 4096;

// Sets the text the next restart hands over; an empty text hands over nothing.
void setRestartHandover(std::string text);

// The descriptor an environment variable of a starting program names (a number of 3 or more), the
// variable removed so that nothing of it reaches a program this one starts; none when it is unset
// or names no such number. Call it before other threads run.
std::optional<int> takeDescriptorVariable(std::string_view name);

// Why the next restart happens, for the next image to tell its pages (a page that starts only after
// the restart hears it from there): a short word of the program's own, which holds no secret and
// crosses in the environment variable below. Set just before the restart; an empty word sets none.
// Only a restart carries it: the variable is never passed to a program this one starts otherwise.
inline constexpr std::string_view kRestartReasonVariable = "VREX_RESTART_REASON";
inline constexpr std::size_t kMaxRestartReasonBytes = 64;
void setRestartReason(std::string reason);

// The reason the previous image restarted for, or none (also for a value longer than
// kMaxRestartReasonBytes). Removes the variable; call it once, before other threads run.
std::optional<std::string> takeRestartReason();

// The text the previous image handed over, or none. Closes the descriptor and removes the variable,
// so nothing of it reaches a program this one starts; call it once, before other threads run. A
// variable that names no handover of ours (not a memory file made for it, or too large) is
// removed and its descriptor left alone.
std::optional<std::string> takeRestartHandover();

}  // namespace vrex::framework
