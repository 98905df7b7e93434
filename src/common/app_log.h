#pragma once
// The program's log: every entry goes to the console and is appended to logs/app_YYYYMMDD_HHMMSS.log
// beside the executable, a file only its user may read (it names accounts, projects and servers).
// Any thread may log. Each entry opens the file in append mode and writes its line with one write,
// so concurrent writers never interleave and nothing is lost on a crash. One launch's log is one
// file that only grows: nothing renames, trims or deletes it. Entries carry outside text (the
// page's messages, a broker's payloads, a server's answers), so each is cut to a bound counted as
// written, the text a peer brings into a line to a far shorter one (outside_text), and lines a peer
// can repeat without end are summarised by their writer (RepeatedLogLines).
// Logging never fails its caller: whatever keeps the file half of an entry from its file (a folder
// that cannot be made, something at the path that is not a regular file) loses that half alone,
// at once.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zanthore {

enum class LogLevel { Info, Warn, Error };

// "info", "warn" or "error", as the console and the file show it.
std::string_view log_level_name(LogLevel level);

// Source tag of every entry the program itself logs.
inline constexpr std::string_view kBackendSource = "app";
inline constexpr std::string_view kFrontendSource = "frontend";
// The most of an entry's message and of its source that is written, counted as written (control
// characters escaped); the rest is cut, and the cut says how much was left out.
inline constexpr std::size_t kMaxLogMessageBytes = 16 * 1024;
inline constexpr std::size_t kMaxLogSourceBytes = 128;
// The most of one outside text that an entry carries, counted the same way: a peer's action name or
// error text within a line, a line written on a peer's behalf (RepeatedLogScope). A peer that
// repeats such texts at will thus adds at most this much per line.
inline constexpr std::size_t kMaxLogOutsideTextBytes = 1024;
// Permissions of a log file the program creates.
inline constexpr unsigned kLogFileMode = 0600;
// Of a line that can come in floods, how many of one kind are written within this interval; the
// rest are counted.
inline constexpr std::chrono::seconds kRepeatedLogInterval{5};
inline constexpr std::size_t kRepeatedLogBurst = 30;

// An entry of the program itself (source "app").
void log_line(LogLevel level, std::string_view message);
// An entry on behalf of another source (the page).
void log_line(LogLevel level, std::string_view source, std::string_view message);

// `text` as the log writes it (control characters escaped) when that holds at most `limit` bytes;
// else the written form of its first whole characters that fits the limit, and " … [N bytes cut]"
// with the bytes of `text` left out.
std::string cap_log_text(std::string_view text, std::size_t limit);
// A text from outside as a part of a line, say `fmt::format("action='{}'", outside_text(action))`:
// written and cut to kMaxLogOutsideTextBytes.
std::string outside_text(std::string_view text);
// A text from outside as the program keeps it where it enters (a peer's action name, say), so that
// every copy made of it on its way (an error's params, a record the page polls, shows and logs)
// holds no more than a line of the log does: the text itself, unescaped, cut after its first whole
// characters whose written form fits kMaxLogOutsideTextBytes, with " … [N bytes cut]".
std::string cut_outside_text(std::string_view text);
// A text that was cut where it entered (cut_outside_text), or an error made of such texts, as a
// part of a line: written as it stands, so that its own mark of the cut, with the count of the
// text that came, stays in the line. Bounded all the same: an error envelope holds one such text,
// whose quotes and backslashes its JSON doubles.
inline constexpr std::size_t kMaxLogEnteredTextBytes = 4 * kMaxLogOutsideTextBytes;
std::string entered_text(std::string_view text);

// The file half of an entry alone.
void append_log_line(LogLevel level, std::string_view source, std::string_view message);

// The process's log file, decided at the first call that can read the executable's path.
std::optional<std::filesystem::path> log_file_path();

// Building blocks, usable with a chosen folder and clock.
std::filesystem::path log_file_path_in(const std::filesystem::path& exe_dir, std::chrono::system_clock::time_point now);
std::string log_file_line(std::chrono::system_clock::time_point now, LogLevel level, std::string_view source,
                          std::string_view message);
void append_log_line_to(const std::filesystem::path& file, LogLevel level, std::string_view source,
                        std::string_view message);
std::string console_line(LogLevel level, std::string_view source, std::string_view message);

// Milliseconds since the Unix epoch; 0 for a clock before 1970.
std::uint64_t now_epoch_ms();
std::uint64_t epoch_ms(std::chrono::system_clock::time_point when);
// "2024-01-05T01:30:15.042Z"
std::string now_utc_iso8601();
std::string utc_iso8601(std::chrono::system_clock::time_point when);

// The page's log entry after normalisation; none when the message is blank.
struct FrontendLogEntry {
  LogLevel level = LogLevel::Info;
  std::string source;
  std::string message;
};
std::optional<FrontendLogEntry> normalize_frontend_log(std::string_view level, const std::optional<std::string>& source,
                                                       std::string_view message);

// Body of the frontend_log command: normalises the page's entry and logs it (cut to the entry's
// bound, as every entry); a blank message logs nothing. The command answers null whatever happens.
void frontend_log(std::string_view level, const std::optional<std::string>& source, std::string_view message);

// Lines that can come in floods (one per message a peer sends, say) are written as they come, up to
// a burst within an interval that begins with the first of them; the burst is one budget that all
// their kinds share, so that a peer causing every kind at once adds no more to the log than one
// kind would. The rest of that interval are only counted, per kind, and once it is over one line
// per kind "<kind> (N similar lines suppressed)", at the highest level of the lines it counts,
// stands for them. No line is held back to be written later. The kinds must come from a fixed set
// of the writer's (never from outside text), so that a peer can grow neither the set nor the log
// without end. Not locked: it belongs to one thread.
class RepeatedLogLines {
 public:
  using Clock = std::chrono::steady_clock;
  struct Line {
    LogLevel level = LogLevel::Info;
    std::string message;
    bool operator==(const Line&) const = default;
  };

  explicit RepeatedLogLines(Clock::duration interval = kRepeatedLogInterval, std::size_t burst = kRepeatedLogBurst)
      : interval_(interval), burst_(burst) {}

  // What to write now for `line` of `kind`, in order: the count lines of the interval when that is
  // over and left lines out, then `line` unless the interval's burst is spent.
  std::vector<Line> admit(std::string_view kind, Line line, Clock::time_point now = Clock::now());
  // As admit, but the count lines of an interval that is over are kept for the owner's next due():
  // for lines written on the owner's behalf elsewhere (RepeatedLogScope), so that the counts reach
  // the owner's log.
  std::vector<Line> admit_keeping_counts(std::string_view kind, Line line, Clock::time_point now = Clock::now());
  // The count lines kept, then those of the interval when it is over and left lines out; the
  // interval ends. Clock::time_point::max() ends it, for a writer that stops.
  std::vector<Line> due(Clock::time_point now = Clock::now());

 private:
  struct LeftOut {
    LogLevel level = LogLevel::Info;  // the highest of the lines left out
    std::uint64_t count = 0;
  };
  static Line count_line(std::string_view name, const LeftOut& left_out);

  Clock::duration interval_;
  std::size_t burst_;
  std::optional<Clock::time_point> began_;  // of the interval under way
  std::size_t written_ = 0;
  std::map<std::string, LeftOut, std::less<>> left_out_;
  std::vector<Line> kept_counts_;
};

// While it stands, every entry its thread logs goes through `lines` under `kind`: for code that
// runs on a peer's behalf once per message the peer sends (a handler called inline by the thread
// that reads them), whose lines the peer can thus repeat without end. Each such line is outside
// text as a whole, and cut as such; what `lines` lets through is written as any entry; its count
// lines are the owner's to write (RepeatedLogLines::due). Scopes do not nest; the owner of `lines`
// is this thread.
class RepeatedLogScope {
 public:
  RepeatedLogScope(RepeatedLogLines& lines, std::string_view kind);
  ~RepeatedLogScope();
  RepeatedLogScope(const RepeatedLogScope&) = delete;
  RepeatedLogScope& operator=(const RepeatedLogScope&) = delete;

 private:
  RepeatedLogLines* lines_;
  std::string_view kind_;
  friend void log_line(LogLevel level, std::string_view source, std::string_view message);
};

// One entry as the program logged it, and when.
struct LogEntry {
  LogLevel level = LogLevel::Info;
  std::string source;
  std::string message;
  std::chrono::steady_clock::time_point at{};
};

// For tests: while an observer lives, it keeps a copy of every entry the process logs, from any
// thread, besides the console and the file.
class LogObserver {
 public:
  LogObserver();
  ~LogObserver();
  LogObserver(const LogObserver&) = delete;
  LogObserver& operator=(const LogObserver&) = delete;

  std::vector<LogEntry> entries() const;
  // The messages that begin with `prefix`, in the order they were logged.
  std::vector<std::string> messages_with(std::string_view prefix) const;

  void record(LogLevel level, std::string_view source, std::string_view message);

 private:
  mutable std::mutex mutex_;
  std::vector<LogEntry> entries_;
};

}  // namespace zanthore
