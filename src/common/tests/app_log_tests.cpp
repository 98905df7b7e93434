#include "common/app_log.h"
#include "common/program_paths.h"
#include "common/text_util.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <future>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "vrex_testing/ChildProcess.h"

namespace zanthore {
namespace {

using Clock = std::chrono::system_clock;

// Runs the test body with the local time zone fixed, so local dates are predictable.
class FixedTimeZone {
 public:
  explicit FixedTimeZone(const char* zone) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", zone, 1);
    tzset();
  }
  ~FixedTimeZone() {
    if (old_) setenv("TZ", old_->c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

Clock::time_point utc(int year, int month, int day, int hour, int minute, int second, int millis) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  return Clock::from_time_t(timegm(&tm)) + std::chrono::milliseconds(millis);
}

TEST(FrontendLog, NormalisesLevelSourceAndMessage) {
  struct Case {
    std::string level;
    std::optional<std::string> source;
    std::string message;
    std::optional<FrontendLogEntry> expected;
  };
  const Case cases[] = {
      {"  WARNING ", "frontend-api", "slow", FrontendLogEntry{LogLevel::Warn, "frontend-api", "slow"}},
      {"warn", std::nullopt, "m", FrontendLogEntry{LogLevel::Warn, "frontend", "m"}},
      {"Error", "window.error", " boom \n", FrontendLogEntry{LogLevel::Error, "window.error", "boom"}},
      {"fatal", "  ", "m", FrontendLogEntry{LogLevel::Info, "frontend", "m"}},
      {"", "\xE3\x80\x80ui\xE3\x80\x80", "m", FrontendLogEntry{LogLevel::Info, "ui", "m"}},
      {"\xC2\xA0"
       "error",
       std::nullopt, "m", FrontendLogEntry{LogLevel::Error, "frontend", "m"}},
      {"info", "ui", " \t\xE3\x80\x80 ", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = normalize_frontend_log(c.level, c.source, c.message);
    ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.level;
    if (!got) continue;
    EXPECT_EQ(got->level, c.expected->level);
    EXPECT_EQ(got->source, c.expected->source);
    EXPECT_EQ(got->message, c.expected->message);
  }
}

TEST(AppLog, ConsoleLineGoesToTheStreamOfItsLevel) {
  struct Case {
    LogLevel level;
    bool to_stderr;
    std::string line;
  };
  const Case cases[] = {
      {LogLevel::Error, true, "[app] [error] m\n"},
      {LogLevel::Warn, false, "[app] [warn] m\n"},
      {LogLevel::Info, false, "[app] [info] m\n"},
  };
  for (const auto& c : cases) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    log_line(c.level, "m");
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(c.to_stderr ? err : out, c.line) << log_level_name(c.level);
    EXPECT_EQ(c.to_stderr ? out : err, "") << log_level_name(c.level);
  }
}

TEST(FrontendLog, LogsTheNormalisedEntryOrNothing) {
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  frontend_log(" Error ", std::nullopt, " boom ");
  frontend_log("warn", std::string("ui"), " \t ");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[frontend] [error] boom\n");
}

TEST(AppLog, FileNameAndLineCarryTheLocalTime) {
  FixedTimeZone zone("UTC");
  const auto when = utc(2024, 1, 5, 9, 30, 15, 42);
  EXPECT_EQ(log_file_path_in("/opt/zc", when), std::filesystem::path("/opt/zc/logs/app_20240105_093015.log"));
  EXPECT_EQ(log_file_line(when, LogLevel::Warn, "frontend-ui", "one line"),
            "[2024-01-05 09:30:15.042] [warn] [frontend-ui] one line\n");
}

// Text from outside (the page's frontend_log, a manifest's version, error texts) never breaks a
// log line, reaches the terminal as a control sequence or makes the log a file that is not UTF-8.
TEST(AppLog, ControlCharactersAndStrayBytesOfOutsideTextAreEscapedInBothHalves) {
  FixedTimeZone zone("UTC");
  const auto when = utc(2024, 1, 5, 9, 30, 15, 42);
  struct Case {
    std::string source, message;
    std::string source_shown, message_shown;
  };
  const std::vector<Case> cases = {
      {"frontend", "two\nlines", "frontend", "two\\nlines"},
      {"frontend", "x\r\n[2024-01-05 09:30:16.000] [error] [backend] forged", "frontend",
       "x\\r\\n[2024-01-05 09:30:16.000] [error] [backend] forged"},
      {"frontend", "\x1b[2J\x1b]0;title\x07red", "frontend", "\\u001b[2J\\u001b]0;title\\u0007red"},
      {"ui\nx", std::string("nul \0 del \x7f", 11), "ui\\nx", "nul \\u0000 del \\u007f"},
      {"frontend",
       "c1 \xc2\x9b"
       "31m tab\tkept grüße \\n",
       "frontend", "c1 \\u009b31m tab\tkept grüße \\n"},
      {"frontend",
       "caf\xff, cut \xe2\x82, surrogate \xed\xa0\x80, overlong \xc0\xaf, stray \x80, kept \xf0\x9f\x98\x80",
       "frontend",
       "caf\\xff, cut \\xe2\\x82, surrogate \\xed\\xa0\\x80, overlong \\xc0\\xaf, stray \\x80, kept \xf0\x9f\x98\x80"},
      {"ui\xfe", "m", "ui\\xfe", "m"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(console_line(LogLevel::Info, c.source, c.message),
              "[" + c.source_shown + "] [info] " + c.message_shown + "\n");
    EXPECT_EQ(log_file_line(when, LogLevel::Info, c.source, c.message),
              "[2024-01-05 09:30:15.042] [info] [" + c.source_shown + "] " + c.message_shown + "\n");
  }
}

TEST(AppLog, DecidesOneFileBesideTheExecutableForTheWholeProcess) {
  const auto first = log_file_path();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->parent_path(), *exe_dir() / "logs");
  EXPECT_TRUE(std::regex_match(first->filename().string(), std::regex(R"(app_\d{8}_\d{6}\.log)")));
  EXPECT_EQ(log_file_path(), first);
}

TEST(AppLog, FileLinesKeepTheirShapeAndConcurrentWritersNeverInterleave) {
  TempDir dir;
  const auto file = dir.path() / "nested" / "logs" / "app.log";
  constexpr int kThreads = 8;
  constexpr int kLines = 200;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      const std::string message = "writer " + std::to_string(t) + " " + std::string(300, static_cast<char>('a' + t));
      for (int i = 0; i < kLines; ++i) append_log_line_to(file, LogLevel::Info, "app", message);
    });
  }
  for (auto& w : writers) w.join();

  std::istringstream lines(readFile(file));
  const std::regex shape(R"(\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3}\] \[info\] \[app\] writer (\d) ([a-h]{300}))");
  int count = 0;
  for (std::string line; std::getline(lines, line); ++count) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, shape)) << line.substr(0, 80);
    EXPECT_EQ(m[2].str(), std::string(300, static_cast<char>('a' + std::stoi(m[1].str()))));
  }
  EXPECT_EQ(count, kThreads * kLines);
}

// A log file names accounts, projects and servers: only its user may read it.
TEST(AppLog, TheFileIsCreatedForItsUserAlone) {
  TempDir dir;
  const auto file = dir.path() / "logs" / "app.log";
  append_log_line_to(file, LogLevel::Info, "app", "first");
  EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

// One launch's log is one file that only grows: its first line is still there after 41 MB of
// entries, and nothing was renamed or begun beside it.
TEST(AppLog, OneLaunchsLogIsOneFileThatKeepsItsFirstLine) {
  TempDir dir;
  const auto file = dir.path() / "logs" / "app.log";
  append_log_line_to(file, LogLevel::Info, "app", "the first line");
  const std::string message(kMaxLogMessageBytes, 'x');
  constexpr int kEntries = 2500;  // 41 MB
  for (int i = 0; i < kEntries; ++i) append_log_line_to(file, LogLevel::Info, "app", message);
  append_log_line_to(file, LogLevel::Warn, "app", "the last line");

  EXPECT_GT(std::filesystem::file_size(file), 41'000'000u);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(file.parent_path()), {}), 1);
  std::ifstream in(file);
  std::string first;
  std::getline(in, first);
  EXPECT_TRUE(first.ends_with("] [info] [app] the first line")) << first;
  std::string last;
  in.seekg(-static_cast<std::streamoff>(std::string_view("the last line\n").size()), std::ios::end);
  std::getline(in, last);
  EXPECT_EQ(last, "the last line");
}

// Something at the log file's path that is not a regular file loses the entry its file half, at
// once: a FIFO nobody reads would hold the logging thread (the page's commands run on the window's
// thread) in its open for good, and a FIFO that is read or a link would take the line elsewhere.
TEST(AppLog, AnythingButARegularFileAtThePathLosesOnlyTheFileHalfAtOnce) {
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path& file, const std::filesystem::path& aside)> plant;
  };
  const std::vector<Case> cases = {
      {"a FIFO nobody reads", [](const auto& file, const auto&) { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }},
      {"a FIFO that is read", [](const auto& file, const auto&) { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }},
      {"a link to a file",
       [](const auto& file, const auto& aside) {
         std::ofstream(aside) << "kept";
         std::filesystem::create_symlink(aside, file);
       }},
      {"a folder", [](const auto& file, const auto&) { std::filesystem::create_directory(file); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto file = dir.path() / "logs" / "app.log";
    const auto aside = dir.path() / "aside.txt";
    std::filesystem::create_directories(file.parent_path());
    c.plant(file, aside);
    const auto kind = std::filesystem::symlink_status(file).type();
    // The reader of the FIFO that is read; for one nobody reads, opened only to free a writer that
    // waits for a reader.
    int reader = -1;
    if (std::string_view(c.name) == "a FIFO that is read") reader = ::open(file.c_str(), O_RDONLY | O_NONBLOCK);

    auto entry = std::async(std::launch::async, [&] { append_log_line_to(file, LogLevel::Info, "app", "lost"); });
    const bool returned = entry.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    if (!returned && reader < 0) reader = ::open(file.c_str(), O_RDONLY | O_NONBLOCK);
    entry.wait();
    EXPECT_TRUE(returned) << "the entry had not returned after 5 s";
    if (reader >= 0) {
      char byte = 0;
      EXPECT_LE(::read(reader, &byte, 1), 0) << "the line went into the FIFO";
      ::close(reader);
    }
    EXPECT_EQ(std::filesystem::symlink_status(file).type(), kind) << "the path was replaced";
    if (std::filesystem::exists(aside)) {
      EXPECT_EQ(readFile(aside), "kept");
    }
    if (kind == std::filesystem::file_type::directory) {
      EXPECT_TRUE(std::filesystem::is_empty(file));
    }
  }
}

// A line a peer can repeat without end is written as it comes up to a burst within an interval,
// one budget for every kind; the rest of the interval are counted per kind, and one line per kind
// says how many once it is over, never a held-back line after the lines that came later.
TEST(RepeatedLogLines, AllKindsShareOneBurstPerIntervalAndTheRestAreCountedPerKind) {
  using Steady = RepeatedLogLines::Clock;
  using Lines = std::vector<RepeatedLogLines::Line>;
  const Steady::time_point t0{};
  const auto at = [&](int ms) { return t0 + std::chrono::milliseconds(ms); };
  const auto info = [](std::string text) { return RepeatedLogLines::Line{LogLevel::Info, std::move(text)}; };
  const auto warn = [](std::string text) { return RepeatedLogLines::Line{LogLevel::Warn, std::move(text)}; };
  const auto error = [](std::string text) { return RepeatedLogLines::Line{LogLevel::Error, std::move(text)}; };
  RepeatedLogLines lines(std::chrono::seconds(5), 3);

  EXPECT_EQ(lines.admit("A.", info("a 1"), at(1)), Lines{info("a 1")});
  EXPECT_EQ(lines.admit("B.", warn("b 1"), at(2)), Lines{warn("b 1")});
  EXPECT_EQ(lines.admit("A.", info("a 2"), at(3)), Lines{info("a 2")});
  // The burst is spent for every kind, one that has written nothing yet included.
  for (int i = 3; i <= 10; ++i) EXPECT_EQ(lines.admit("A.", info("a"), at(i + 1)), Lines{}) << i;
  EXPECT_EQ(lines.admit("C.", info("c 1"), at(20)), Lines{});
  EXPECT_EQ(lines.admit("B.", warn("b 2"), at(21)), Lines{});
  EXPECT_EQ(lines.due(at(5000)), Lines{}) << "the interval began at 1 ms";
  EXPECT_EQ(lines.due(at(5001)),
            (Lines{info("A. (8 similar lines suppressed)"), warn("B. (1 similar lines suppressed)"),
                   info("C. (1 similar lines suppressed)")}));

  // An interval that is over when the next line comes: its counts go first.
  EXPECT_EQ(lines.admit("A.", info("a 11"), at(6000)), Lines{info("a 11")});
  lines.admit("B.", info("b 12"), at(6001));
  lines.admit("A.", info("a 13"), at(6002));
  EXPECT_EQ(lines.admit("B.", info("b 14"), at(6003)), Lines{});
  EXPECT_EQ(lines.admit("A.", info("a 15"), at(11000)), (Lines{info("B. (1 similar lines suppressed)"), info("a 15")}));

  // A kind of mixed levels: its count stands for the most severe of the lines left out, wherever
  // it came among them.
  lines.due(Steady::time_point::max());
  for (int i = 1; i <= 3; ++i) lines.admit("C.", warn("c"), at(30000 + i));
  lines.admit("C.", info("c"), at(30004));
  lines.admit("C.", warn("c"), at(30005));
  lines.admit("C.", info("c"), at(30006));
  EXPECT_EQ(lines.due(at(35001)), Lines{warn("C. (3 similar lines suppressed)")});
  for (int i = 1; i <= 4; ++i) lines.admit("C.", error("c"), at(40000 + i));
  lines.admit("C.", info("c"), at(40005));
  EXPECT_EQ(lines.due(at(45001)), Lines{error("C. (2 similar lines suppressed)")});

  // A writer that stops ends the interval.
  for (int i = 1; i <= 5; ++i) lines.admit("B.", warn("b"), at(50000 + i));
  EXPECT_EQ(lines.due(Steady::time_point::max()), Lines{warn("B. (2 similar lines suppressed)")});
  EXPECT_EQ(lines.due(Steady::time_point::max()), Lines{});
}

// Twelve kinds flooded at once for a minute, a hundred lines of each a second on a clock the test
// drives: the log takes the burst per interval and one count line per kind, as one kind alone
// would, and the counts stand for every line left out.
TEST(RepeatedLogLines, EveryKindFloodedAtOnceForAMinuteWritesABoundedLog) {
  using Steady = RepeatedLogLines::Clock;
  constexpr int kKinds = 12;
  constexpr int kPerKindPerSecond = 100;
  constexpr int kSeconds = 60;
  const std::chrono::seconds interval(5);
  RepeatedLogLines lines(interval, kRepeatedLogBurst);
  std::vector<std::string> kinds;
  for (int k = 0; k < kKinds; ++k) kinds.push_back("Kind" + std::to_string(k) + ".");
  std::size_t written = 0;
  std::size_t count_lines = 0;
  std::uint64_t counted = 0;
  const std::regex count(R"(^Kind\d+\. \((\d+) similar lines suppressed\)$)");
  const auto tally = [&](const std::vector<RepeatedLogLines::Line>& out) {
    for (const auto& line : out) {
      std::smatch m;
      if (std::regex_match(line.message, m, count)) {
        ++count_lines;
        counted += std::stoull(m[1].str());
      } else {
        ++written;
      }
    }
  };
  const Steady::time_point t0{};
  for (int tick = 0; tick < kSeconds * kPerKindPerSecond; ++tick) {
    const auto now = t0 + std::chrono::milliseconds(tick * 1000 / kPerKindPerSecond);
    for (const auto& kind : kinds) tally(lines.admit(kind, {LogLevel::Info, kind + " a line"}, now));
  }
  tally(lines.due(Steady::time_point::max()));
  const std::size_t intervals = kSeconds / interval.count();
  EXPECT_LE(written, kRepeatedLogBurst * intervals);
  EXPECT_LE(count_lines, kKinds * intervals);
  EXPECT_EQ(written + counted, std::uint64_t{kKinds} * kPerKindPerSecond * kSeconds);
}

// Outside text of any size (the page's frontend_log, a broker's payload, a server's answer)
// reaches the log cut to its bound, counted as written: a control character takes six bytes there,
// so a text cut before its escapes grew sixfold. The cut falls between whole characters and
// escapes, and says how many bytes of the text were left out.
TEST(AppLog, EveryOutsideTextIsCutToItsBoundAsWritten) {
  EXPECT_EQ(cap_log_text(std::string(100, 'a'), 100), std::string(100, 'a'));
  // Ten bytes where a two-byte character straddles the bound: the character goes whole.
  EXPECT_EQ(cap_log_text("abcdefghi\xc3\xa9xyz", 10), "abcdefghi … [5 bytes cut]");
  // An escape is never split.
  EXPECT_EQ(cap_log_text("ab\x01\x01", 8), "ab\\u0001 … [1 bytes cut]");
  EXPECT_EQ(cap_log_text("ab\x01\x01", 13), "ab\\u0001 … [1 bytes cut]");
  EXPECT_EQ(cap_log_text("ab\n\x01", 10), "ab\\n\\u0001");
  EXPECT_EQ(cap_log_text("ab\n\x01", 9), "ab\\n … [1 bytes cut]");

  const std::string controls(16'000, '\x01');
  const std::string huge(15 << 20, 'm');
  RepeatedLogLines peer_lines;
  struct Case {
    const char* name;
    std::function<void()> log;
    std::size_t bound;  // of the written message
    const std::string& text;
  };
  const std::vector<Case> cases = {
      {"a back-end entry of control characters", [&] { log_line(LogLevel::Warn, controls); }, kMaxLogMessageBytes,
       controls},
      {"a huge back-end entry", [&] { log_line(LogLevel::Info, huge); }, kMaxLogMessageBytes, huge},
      {"a peer's text within a line", [&] { log_line(LogLevel::Info, outside_text(controls)); },
       kMaxLogOutsideTextBytes, controls},
      {"the page's message", [&] { frontend_log("error", std::string("ui"), controls); }, kMaxLogMessageBytes,
       controls},
      {"the page's huge message", [&] { frontend_log("info", std::string("ui"), huge); }, kMaxLogMessageBytes,
       huge},
      {"a line written on a peer's behalf",
       [&] {
         RepeatedLogScope scope(peer_lines, "Peer.");
         log_line(LogLevel::Warn, controls);
       },
       kMaxLogOutsideTextBytes, controls},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogObserver observed;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    c.log();
    const std::string console = testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
    const auto entries = observed.entries();
    ASSERT_EQ(entries.size(), 1u);
    const std::string& message = entries[0].message;
    const std::regex cut(R"((.*) … \[(\d+) bytes cut\](.*))");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(message, m, cut)) << message.substr(0, 200);
    const std::string kept = m[1].str();
    EXPECT_LE(kept.size(), c.bound);
    EXPECT_GT(kept.size() + 6, c.bound) << "the cut left room for more";
    // What was written is the escaped start of the text, and the mark counts the rest (each text
    // repeats one character: \x01, written in six bytes, or m).
    const std::size_t kept_bytes = kept[0] == '\\' ? kept.size() / 6 : kept.size();
    EXPECT_EQ(kept, escape_control_characters(c.text.substr(0, kept_bytes)));
    EXPECT_EQ(std::stoull(m[2].str()), c.text.size() - kept_bytes);
    EXPECT_EQ(m[3].str(), "");
    EXPECT_LT(console.size(), c.bound + 100);
  }

  LogObserver observed;
  testing::internal::CaptureStdout();
  log_line(LogLevel::Info, std::string(1000, 's'), "m");
  testing::internal::GetCapturedStdout();
  ASSERT_EQ(observed.entries().size(), 1u);
  EXPECT_EQ(observed.entries()[0].source, std::string(kMaxLogSourceBytes, 's') + " … [872 bytes cut]");
}

TEST(AppLog, UncreatableFolderLosesOnlyTheFileHalf) {
  TempDir dir;
  std::ofstream(dir.path() / "logs") << "a file where the folder should be";
  const auto file = dir.path() / "logs" / "app.log";
  append_log_line_to(file, LogLevel::Error, "app", "lost");
  EXPECT_FALSE(std::filesystem::exists(file));
}

TEST(Clock, EpochAndIsoTextsShareOneInstant) {
  struct Case {
    Clock::time_point when;
    std::uint64_t ms;
    std::string iso;
  };
  const Case cases[] = {
      {Clock::from_time_t(0), 0, "1970-01-01T00:00:00.000Z"},
      {Clock::from_time_t(0) - std::chrono::hours(24), 0, "1970-01-01T00:00:00.000Z"},
      {utc(2024, 1, 5, 1, 30, 15, 42), 1704418215042, "2024-01-05T01:30:15.042Z"},
      {utc(2024, 1, 5, 1, 30, 15, 7) + std::chrono::microseconds(999), 1704418215007, "2024-01-05T01:30:15.007Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(epoch_ms(c.when), c.ms);
    EXPECT_EQ(utc_iso8601(c.when), c.iso);
  }
  EXPECT_TRUE(std::regex_match(now_utc_iso8601(), std::regex(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}Z)")));
}

}  // namespace
}  // namespace zanthore
