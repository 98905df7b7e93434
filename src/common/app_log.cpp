/*
 * Writes log lines to the console, to a file chosen once per process and to registered observers,
 * and thins out lines that repeat. A line is capped at the entry, then the same text goes to all
 * three outputs. While a RepeatedLogScope stands on the thread, lines first pass its
 * RepeatedLogLines, which lets a burst through and counts the rest by kind. The file path and the
 * observer list are shared between threads, each under its own mutex. Timestamps and the clean-up
 * of frontend entries are made here too.
 */
#include "common/app_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "common/program_paths.h"
#include "common/text_util.h"

namespace zanthore {
namespace {

using Clock = std::chrono::system_clock;

struct LocalTime {
  std::tm tm{};
  int millis = 0;
};

LocalTime local_time(Clock::time_point now) {
  LocalTime out;
  const auto since_epoch = now.time_since_epoch();
  // Rounded down rather than towards zero, so the milliseconds stay between 0 and 999 before the
  // epoch too: -1.5 s gives second -2 and 500 ms.
  auto seconds = std::chrono::floor<std::chrono::seconds>(since_epoch);
  out.millis = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch - seconds).count());
  const std::time_t t = static_cast<std::time_t>(seconds.count());
  localtime_r(&t, &out.tm);
  return out;
}

// The set-once cell of the log file path: the first decided value stays for the process. Never
// destroyed: workers abandoned at exit may still log after main has returned.
std::mutex& g_log_path_mutex = *new std::mutex;
std::optional<std::filesystem::path>& g_log_path = *new std::optional<std::filesystem::path>;

// A write may take only part of the text, so the loop goes on with the rest and repeats a call
// that a signal interrupted. Any other error drops the remainder, as there is nowhere left to
// report it.
void write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t written = ::write(fd, text.data(), text.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(written));
  }
}

}  // namespace

std::string_view log_level_name(LogLevel level) {
  switch (level) {
    case LogLevel::Warn: return "warn";
    case LogLevel::Error: return "error";
    case LogLevel::Info: break;
  }
  return "info";
}

std::string console_line(LogLevel level, std::string_view source, std::string_view message) {
  // Sources and messages carry text from outside (the page, a server's answer, an error text).
  return fmt::format("[{}] [{}] {}\n", escape_control_characters(source), log_level_name(level),
                     escape_control_characters(message));
}

namespace {

std::mutex g_observers_mutex;
// Pointers that are not owned: an observer enters itself when constructed and takes itself out
// when destroyed.
std::vector<LogObserver*> g_observers;

// The lock is held while the observers run, so none can finish its destructor in the middle of a
// call. A record that logged a line itself would ask for the same mutex again and hang.
void notify_observers(LogLevel level, std::string_view source, std::string_view message) {
  std::lock_guard lock(g_observers_mutex);
  for (LogObserver* observer : g_observers) observer->record(level, source, message);
}

}  // namespace

namespace {

// Of `text`, how many bytes of whole characters have a written form (control characters escaped)
// that fits `limit`, and that form.
struct WrittenPrefix {
  std::size_t kept = 0;
  std::string written;
};

// Goes through the text one character at a time and measures its escaped form, while kept counts
// the bytes of the original. A stray continuation byte at the start of a step is taken as a
// character of its own.
WrittenPrefix written_prefix(std::string_view text, std::size_t limit) {
  WrittenPrefix prefix;
  while (prefix.kept < text.size()) {
    // One character: a byte and the continuation bytes after it, at most four in all.
    std::size_t end = prefix.kept + 1;
    while (end < text.size() && end - prefix.kept < 4 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
    const std::string shown = escape_control_characters(text.substr(prefix.kept, end - prefix.kept));
    // Stops before a character that does not fit whole. With a limit of 10 and 8 bytes written, an
    // escape of 6 bytes would make 14, so it is left out and counted as cut.
    if (prefix.written.size() + shown.size() > limit) break;
    prefix.written += shown;
    prefix.kept = end;
  }
  return prefix;
}

}  // namespace

// Short text skips the measuring: with a limit of 600, up to 100 bytes fit even if each one is
// escaped. The note about the cut is added on top of the limit and gives the number of original
// bytes left out.
std::string cap_log_text(std::string_view text, std::size_t limit) {
  // An escape writes at most six bytes ("\u001b") for one.
  if (text.size() <= limit / 6) return escape_control_characters(text);
  WrittenPrefix prefix = written_prefix(text, limit);
  if (prefix.kept == text.size()) return std::move(prefix.written);
  return fmt::format("{} … [{} bytes cut]", prefix.written, text.size() - prefix.kept);
}

// Measures the escaped form like cap_log_text but returns the text unescaped, for a caller whose
// output is escaped later.
std::string cut_outside_text(std::string_view text) {
  if (text.size() <= kMaxLogOutsideTextBytes / 6) return std::string(text);
  const std::size_t kept = written_prefix(text, kMaxLogOutsideTextBytes).kept;
  if (kept == text.size()) return std::string(text);
  return fmt::format("{} … [{} bytes cut]", text.substr(0, kept), text.size() - kept);
}

std::string outside_text(std::string_view text) { return cap_log_text(text, kMaxLogOutsideTextBytes); }

std::string entered_text(std::string_view text) { return cap_log_text(text, kMaxLogEnteredTextBytes); }

namespace {

// The scope that stands on this thread, if any; taken down while the lines it lets through are
// written, so they are written once.
thread_local RepeatedLogScope* t_repeated_log_scope = nullptr;

}  // namespace

// Keeps a pointer to lines, which must outlive the scope, and acts only on the thread that
// constructs it.
RepeatedLogScope::RepeatedLogScope(RepeatedLogLines& lines, std::string_view kind) : lines_(&lines), kind_(kind) {
  t_repeated_log_scope = this;
}

// Clears the pointer without bringing back an outer scope, so a thread has one scope at a time.
RepeatedLogScope::~RepeatedLogScope() { t_repeated_log_scope = nullptr; }

void log_line(LogLevel level, std::string_view source, std::string_view message) {
  // The scope is taken down before the admitted lines are written; left in place, the inner call
  // would pass them through the limiter again without end. It is put back afterwards for the
  // thread's next line.
  if (RepeatedLogScope* scope = std::exchange(t_repeated_log_scope, nullptr)) {
    for (const auto& line : scope->lines_->admit_keeping_counts(scope->kind_, {level, outside_text(message)})) {
      log_line(line.level, source, line.message);
    }
    t_repeated_log_scope = scope;
    return;
  }
  // The bounds hold for the entry as written: a control character takes up to six bytes there.
  const std::string written_source = cap_log_text(source, kMaxLogSourceBytes);
  const std::string written_message = cap_log_text(message, kMaxLogMessageBytes);
  const std::string line = console_line(level, written_source, written_message);
  write_all(level == LogLevel::Error ? STDERR_FILENO : STDOUT_FILENO, line);
  append_log_line(level, written_source, written_message);
  notify_observers(level, written_source, written_message);
}

LogObserver::LogObserver() {
  std::lock_guard lock(g_observers_mutex);
  g_observers.push_back(this);
}

LogObserver::~LogObserver() {
  std::lock_guard lock(g_observers_mutex);
  std::erase(g_observers, this);
}

// The views point into the logging call's own strings, so the entry has to copy them.
void LogObserver::record(LogLevel level, std::string_view source, std::string_view message) {
  std::lock_guard lock(mutex_);
  entries_.push_back(LogEntry{level, std::string(source), std::string(message), std::chrono::steady_clock::now()});
}

std::vector<LogEntry> LogObserver::entries() const {
  std::lock_guard lock(mutex_);
  return entries_;
}

std::vector<std::string> LogObserver::messages_with(std::string_view prefix) const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> messages;
  for (const auto& entry : entries_) {
    if (entry.message.starts_with(prefix)) messages.push_back(entry.message);
  }
  return messages;
}

void log_line(LogLevel level, std::string_view message) { log_line(level, kBackendSource, message); }

std::filesystem::path log_file_path_in(const std::filesystem::path& dir, Clock::time_point now) {
  const LocalTime t = local_time(now);
  const std::string name = fmt::format("{}_{:04}{:02}{:02}_{:02}{:02}{:02}.log", "app", t.tm.tm_year + 1900,
                                       t.tm.tm_mon + 1, t.tm.tm_mday, t.tm.tm_hour, t.tm.tm_min, t.tm.tm_sec);
  return dir / "logs" / name;
}

// The mutex is free while the path is worked out, hence the second check before storing. A missing
// program directory is not remembered, so a later call tries again.
std::optional<std::filesystem::path> log_file_path() {
  {
    std::lock_guard lock(g_log_path_mutex);
    if (g_log_path) return g_log_path;
  }
  const auto dir = exe_dir();
  if (!dir) return std::nullopt;
  auto path = log_file_path_in(*dir, Clock::now());
  std::lock_guard lock(g_log_path_mutex);
  if (!g_log_path) g_log_path = path;
  return g_log_path;  // a thread that lost the race to the first call takes the winner's name
}

std::string log_file_line(Clock::time_point now, LogLevel level, std::string_view source, std::string_view message) {
  const LocalTime t = local_time(now);
  return fmt::format("[{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:03}] [{}] [{}] {}\n", t.tm.tm_year + 1900, t.tm.tm_mon + 1,
                     t.tm.tm_mday, t.tm.tm_hour, t.tm.tm_min, t.tm.tm_sec, t.millis, log_level_name(level),
                     escape_control_characters(source), escape_control_characters(message));
}

namespace {

// Opens the log file for one append. Only a regular file takes the line: a link at the path is
// refused, and so is a FIFO, a device or a socket planted there, which could hold the logging
// thread (a FIFO without a reader) or take the line elsewhere. Opening without blocking makes a
// FIFO's open fail at once; the file's own writes are unaffected.
int open_log_file(const std::filesystem::path& file) {
  // O_APPEND puts each write at the current end, which matters because every line opens the file
  // anew and several threads may do so at once.
  const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC,
                        kLogFileMode);
  if (fd < 0) return -1;
  struct stat info {};
  // Asked of the open descriptor and not of the path, so the file that is checked is the one that
  // is written.
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

// Any failure drops the line silently; logging it would lead straight back here.
void append_log_line_to(const std::filesystem::path& file, LogLevel level, std::string_view source,
                        std::string_view message) {
  std::error_code ec;
  if (file.has_parent_path()) {
    std::filesystem::create_directories(file.parent_path(), ec);
    if (ec) return;
  }
  const std::string line = log_file_line(Clock::now(), level, source, message);
  const int fd = open_log_file(file);
  if (fd < 0) return;
  write_all(fd, line);
  ::close(fd);
}

void append_log_line(LogLevel level, std::string_view source, std::string_view message) {
  const auto path = log_file_path();
  if (!path) return;
  append_log_line_to(*path, level, source, message);
}

RepeatedLogLines::Line RepeatedLogLines::count_line(std::string_view name, const LeftOut& left_out) {
  return Line{left_out.level, fmt::format("{} ({} similar lines suppressed)", name, left_out.count)};
}

// Puts the counts that are due ahead of the new line, so a summary of the last window is written
// before the first line of the next.
std::vector<RepeatedLogLines::Line> RepeatedLogLines::admit(std::string_view kind_name, Line line,
                                                            Clock::time_point now) {
  std::vector<Line> lines = due(now);
  for (Line& admitted : admit_keeping_counts(kind_name, std::move(line), now)) lines.push_back(std::move(admitted));
  return lines;
}

// Lets the first burst_ lines of a window through and counts the others by kind. The burst is
// shared by all kinds: with burst_ 2, lines of kinds a, b, a pass the first two and count the
// third under a. A window that has run out is closed first, and its counts wait in kept_counts_
// until due hands them out.
std::vector<RepeatedLogLines::Line> RepeatedLogLines::admit_keeping_counts(std::string_view kind_name, Line line,
                                                                           Clock::time_point now) {
  std::vector<Line> lines;
  if (began_ && now - *began_ >= interval_) {
    std::vector<Line> counts = due(now);
    kept_counts_.insert(kept_counts_.end(), std::make_move_iterator(counts.begin()),
                        std::make_move_iterator(counts.end()));
  }
  if (!began_) {
    began_ = now;
    written_ = 0;
  }
  if (written_ < burst_) {
    ++written_;
    lines.push_back(std::move(line));
    return lines;
  }
  auto found = left_out_.find(kind_name);
  if (found == left_out_.end()) found = left_out_.emplace(std::string(kind_name), LeftOut{line.level}).first;
  // The count stands for the most severe of the lines it replaces.
  found->second.level = std::max(found->second.level, line.level);
  ++found->second.count;
  return lines;
}

// Hands out the kept counts and, once the window is over, that window's counts too; clearing
// began_ then gives the next line a new window and a full burst. Passing the clock's maximum time
// closes an open window early.
std::vector<RepeatedLogLines::Line> RepeatedLogLines::due(Clock::time_point now) {
  std::vector<Line> lines = std::exchange(kept_counts_, {});
  if (!began_ || (now != Clock::time_point::max() && now - *began_ < interval_)) return lines;
  for (const auto& [name, left_out] : left_out_) lines.push_back(count_line(name, left_out));
  left_out_.clear();
  began_.reset();
  return lines;
}

std::uint64_t epoch_ms(Clock::time_point when) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count();
  // A time before the epoch becomes 0 instead of wrapping to a huge unsigned number.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::uint64_t now_epoch_ms() { return epoch_ms(Clock::now()); }

std::string utc_iso8601(Clock::time_point when) {
  // 1500 ms splits into second 1 and remainder 500, written as 1970-01-01T00:00:01.500Z.
  const std::uint64_t ms = epoch_ms(when);
  const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  gmtime_r(&seconds, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, ms % 1000);
}

std::string now_utc_iso8601() { return utc_iso8601(Clock::now()); }

// A message of blanks gives no entry. The level is trimmed and lowercased first, so " WARNING "
// becomes Warn; an unknown level falls back to Info, and a missing or blank source to
// kFrontendSource.
std::optional<FrontendLogEntry> normalize_frontend_log(std::string_view level, const std::optional<std::string>& source,
                                                       std::string_view message) {
  const std::string_view trimmed_message = trim_unicode(message);
  if (trimmed_message.empty()) return std::nullopt;
  const std::string lowered = ascii_lowercase(trim_unicode(level));
  FrontendLogEntry entry;
  if (lowered == "warn" || lowered == "warning") entry.level = LogLevel::Warn;
  else if (lowered == "error") entry.level = LogLevel::Error;
  else entry.level = LogLevel::Info;
  const std::string_view trimmed_source = source ? trim_unicode(*source) : std::string_view();
  entry.source = trimmed_source.empty() ? std::string(kFrontendSource) : std::string(trimmed_source);
  entry.message = std::string(trimmed_message);
  return entry;
}

void frontend_log(std::string_view level, const std::optional<std::string>& source, std::string_view message) {
  if (auto entry = normalize_frontend_log(level, source, message)) {
    log_line(entry->level, entry->source, entry->message);
  }
}

}  // namespace zanthore
