// The MJPEG server on raw sockets: which request lines stream and which get the 404, requests
// without a blank line, silent and vanished clients, one client at a time, the parts' lengths,
// bounded stops; and ffmpeg as a real client of a slot that a test keeps filling.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "preview_stream/guarded_thread.h"
#include "preview_stream/mjpeg_server.h"
#include "preview_stream/preview_frame_slot.h"
#include "preview_stream/preview_jpeg.h"
#include "vrex_testing/ChildProcess.h"
#include "vrex_testing/MosquittoBroker.h"

namespace zanthore::preview_stream {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kStreamHead =
    "HTTP/1.1 200 OK\r\nContent-Type: multipart/x-mixed-replace; boundary=frame\r\nCache-Control: no-store, "
    "no-cache, must-revalidate, max-age=0\r\nPragma: no-cache\r\nConnection: close\r\n\r\n";
constexpr std::string_view kNotFound =
    "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\nCache-Control: no-store, no-cache, "
    "must-revalidate, max-age=0\r\nPragma: no-cache\r\nConnection: close\r\n\r\nnot found";

// A grey JPEG of the given size, its brightness telling the images apart.
std::vector<std::uint8_t> test_jpeg(int width, int height, std::uint8_t level) {
  const std::vector<std::uint8_t> grey(static_cast<std::size_t>(width) * height, level);
  auto jpeg = frame_to_jpeg(grey, {width, height, 1, width});
  if (!jpeg.ok()) throw std::runtime_error(jpeg.error());
  return std::move(jpeg).value();
}

// A raw TCP client with a receive time-out, so that a broken server fails the test, not hangs it.
class RawClient {
 public:
  explicit RawClient(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      throw std::runtime_error("connect failed");
    }
    set_receive_timeout(3s);
  }
  ~RawClient() { close(); }

  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  void set_receive_timeout(std::chrono::milliseconds timeout) {
    timeval value{static_cast<time_t>(timeout.count() / 1000), static_cast<suseconds_t>(timeout.count() % 1000 * 1000)};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &value, sizeof value);
  }
  void send(std::string_view bytes) {
    ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), ssize_t(bytes.size()));
  }
  void end_sending() { ::shutdown(fd_, SHUT_WR); }

  // Exactly `count` bytes unless the peer ends or the time-out passes first.
  std::string receive(std::size_t count) {
    std::string out;
    char buffer[4096];
    while (out.size() < count) {
      const ssize_t got = ::recv(fd_, buffer, std::min(sizeof buffer, count - out.size()), 0);
      if (got <= 0) break;
      out.append(buffer, static_cast<std::size_t>(got));
    }
    return out;
  }
  // Everything until the peer ends the connection (or the time-out).
  std::string receive_all() { return receive(std::string::npos); }
  // Bytes up to and including the first blank line.
  std::string receive_head() {
    std::string out;
    char c;
    while (out.find("\r\n\r\n") == std::string::npos && ::recv(fd_, &c, 1, 0) == 1) out.push_back(c);
    return out;
  }
  // True when the peer closed the connection (rather than the time-out passing).
  bool peer_closed() {
    char c;
    return ::recv(fd_, &c, 1, 0) == 0;
  }

 private:
  int fd_;
};

// One multipart part read off the stream: its declared length and the bytes that followed.
struct Part {
  std::size_t declared = 0;
  std::string body;
  bool ok = false;
};

Part read_part(RawClient& client) {
  Part part;
  const std::string head = client.receive_head();
  const std::string prefix = "--frame\r\nContent-Type: image/jpeg\r\nContent-Length: ";
  if (head.rfind(prefix, 0) != 0 || head.size() < prefix.size() + 4) return part;
  part.declared = std::stoul(head.substr(prefix.size()));
  if (head != prefix + std::to_string(part.declared) + "\r\n\r\n") return part;
  part.body = client.receive(part.declared);
  part.ok = part.body.size() == part.declared && client.receive(2) == "\r\n";
  return part;
}

class MjpegServer : public ::testing::Test {
 protected:
  void SetUp() override {
    image_ = test_jpeg(32, 24, 128);
    ASSERT_TRUE(store_frame(*slot_, image_));
    auto listener = open_preview_listener();
    ASSERT_TRUE(listener.ok()) << listener.error();
    port_ = listener->port;
    ASSERT_NE(port_, 0);
    auto thread = GuardedThread::start([socket = std::make_shared<SocketFd>(std::move(listener->socket)), slot = slot_,
                                        stop = stop_]() mutable { run_http_server(std::move(*socket), slot, stop); });
    ASSERT_TRUE(thread.ok()) << thread.error();
    server_ = std::make_unique<GuardedThread>(std::move(thread).value());
  }
  void TearDown() override {
    if (server_) stop();
  }

  // As the stream's stop does it: flag, wake-up connection, join. Returns the time it took.
  Clock::duration stop() {
    const auto start = Clock::now();
    stop_->store(true);
    wake_preview_server(port_);
    EXPECT_FALSE(server_->join()) << "the server thread ended by an exception";
    server_.reset();
    return Clock::now() - start;
  }

  std::shared_ptr<PreviewFrameSlot> slot_ = std::make_shared<PreviewFrameSlot>();
  StopFlag stop_ = std::make_shared<std::atomic<bool>>(false);
  std::vector<std::uint8_t> image_;
  std::uint16_t port_ = 0;
  std::unique_ptr<GuardedThread> server_;
};

std::string as_text(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

TEST_F(MjpegServer, RequestLinesStreamOrGetTheNotFoundAnswer) {
  struct Case {
    std::string request;
    bool streams;
  };
  const std::vector<Case> cases{
      {"GET /preview.mjpeg HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", true},
      {"GET /preview.mjpeg?t=123 HTTP/1.1\r\n\r\n", true},
      {"HEAD /preview.mjpeg HTTP/1.1\r\n\r\n", true},
      {"POST /preview.mjpeg HTTP/1.1\r\nContent-Length: 0\r\n\r\n", true},
      {"GET /preview.mjpeg?\r\n\r\n", true},
      {"GET\t/preview.mjpeg\tHTTP/1.0\n\n", true},
      // Cut at 8192 bytes without a blank line: the first line still names the stream.
      {"GET /preview.mjpeg?" + std::string(9000, 'a'), true},
      {"GET /preview.mjpegx HTTP/1.1\r\n\r\n", false},
      {"GET / HTTP/1.1\r\n\r\n", false},
      {"GET /PREVIEW.MJPEG HTTP/1.1\r\n\r\n", false},
      {"GET /preview.mjpeg/ HTTP/1.1\r\n\r\n", false},
      {"GET preview.mjpeg HTTP/1.1\r\n\r\n", false},
      {"/preview.mjpeg\r\n\r\n", false},
      {"\r\n\r\n", false},
      {"GET  \r\n /preview.mjpeg\r\n\r\n", false},
      {"GET /caf\xc3\xa9 HTTP/1.1\r\n\r\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request.substr(0, 40));
    RawClient client(port_);
    client.send(c.request);
    if (c.streams) {
      EXPECT_EQ(client.receive_head(), kStreamHead);
      const Part part = read_part(client);
      EXPECT_TRUE(part.ok);
      EXPECT_EQ(part.body, as_text(image_));
    } else {
      EXPECT_EQ(client.receive_all(), kNotFound);
    }
  }
}

TEST_F(MjpegServer, RequestWithoutBlankLineIsServedAfterTheReadTimeout) {
  RawClient client(port_);
  const auto start = Clock::now();
  client.send("GET /preview.mjpeg HTTP/1.1\r\n");
  EXPECT_EQ(client.receive_head(), kStreamHead);
  const auto waited = Clock::now() - start;
  EXPECT_GE(waited, 250ms);
  EXPECT_LT(waited, 1500ms);
}

TEST_F(MjpegServer, ClientThatSendsNothingAndClosesGetsNotFound) {
  RawClient client(port_);
  client.end_sending();
  EXPECT_EQ(client.receive_all(), kNotFound);
}

TEST_F(MjpegServer, InvalidUtf8IsClosedUnanswered) {
  for (const std::string request : {"GET /preview.mjpeg\xff HTTP/1.1\r\n\r\n", "GET /\xc3 HTTP/1.1\r\n\r\n"}) {
    RawClient client(port_);
    client.send(request);
    EXPECT_EQ(client.receive_all(), "");
    EXPECT_TRUE(client.peer_closed());
  }
  // The next client is served as usual.
  RawClient client(port_);
  client.send("GET / HTTP/1.1\r\n\r\n");
  EXPECT_EQ(client.receive_all(), kNotFound);
}

TEST_F(MjpegServer, SecondClientWaitsForTheFirst) {
  RawClient first(port_);
  first.send("GET /preview.mjpeg HTTP/1.1\r\n\r\n");
  ASSERT_EQ(first.receive_head(), kStreamHead);

  RawClient second(port_);
  second.send("GET /preview.mjpeg HTTP/1.1\r\n\r\n");
  second.set_receive_timeout(700ms);
  EXPECT_EQ(second.receive(1), "") << "served while the first client streams";

  first.close();
  second.set_receive_timeout(3s);
  EXPECT_EQ(second.receive_head(), kStreamHead);
  EXPECT_TRUE(read_part(second).ok);
}

TEST_F(MjpegServer, EachPartCarriesTheLengthOfItsImage) {
  RawClient client(port_);
  client.send("GET /preview.mjpeg HTTP/1.1\r\n\r\n");
  ASSERT_EQ(client.receive_head(), kStreamHead);
  // Images of different sizes replace each other while the client reads.
  std::vector<std::string> stored{as_text(image_)};
  for (int round = 0; round < 6; ++round) {
    const Part part = read_part(client);
    ASSERT_TRUE(part.ok) << "round " << round;
    EXPECT_EQ(part.declared, part.body.size());
    EXPECT_NE(std::find(stored.begin(), stored.end(), part.body), stored.end()) << "bytes of no stored image";
    auto next = test_jpeg(16 + round * 8, 16 + round * 4, static_cast<std::uint8_t>(20 * round));
    stored.push_back(as_text(next));
    ASSERT_TRUE(store_frame(*slot_, std::move(next)));
  }
  // The newest image reaches the client once the parts queued in the socket buffers are read.
  bool newest_seen = false;
  const auto deadline = Clock::now() + 10s;
  while (!newest_seen && Clock::now() < deadline) {
    const Part part = read_part(client);
    ASSERT_TRUE(part.ok);
    newest_seen = part.body == stored.back();
  }
  EXPECT_TRUE(newest_seen);
}

// Each image goes out once, the last one again once a second while nothing newer comes; a new
// image goes out at once. (Sending copies as fast as the socket took them flooded the browser.)
TEST_F(MjpegServer, AnImageGoesOutOnceAndIsRepeatedOnlyOnceASecond) {
  RawClient client(port_);
  client.send("GET /preview.mjpeg HTTP/1.1\r\n\r\n");
  ASSERT_EQ(client.receive_head(), kStreamHead);
  client.set_receive_timeout(3s);
  const auto start = Clock::now();
  int parts = 0;
  while (Clock::now() - start < 2500ms) {
    const Part part = read_part(client);
    ASSERT_TRUE(part.ok) << "part " << parts;
    EXPECT_EQ(part.body, as_text(image_));
    ++parts;
  }
  EXPECT_GE(parts, 3) << "the image is repeated while the camera has nothing newer";
  EXPECT_LE(parts, 5) << "the same image is not sent again as fast as the client reads";

  auto next = test_jpeg(40, 30, 200);
  const std::string expected = as_text(next);
  const auto stored_at = Clock::now();
  ASSERT_TRUE(store_frame(*slot_, std::move(next)));
  const Part part = read_part(client);
  ASSERT_TRUE(part.ok);
  EXPECT_EQ(part.body, expected);
  EXPECT_LT(Clock::now() - stored_at, 500ms);
}

TEST_F(MjpegServer, StopEndsAStreamWithinASecond) {
  RawClient client(port_);
  client.send("GET /preview.mjpeg HTTP/1.1\r\n\r\n");
  ASSERT_EQ(client.receive_head(), kStreamHead);
  ASSERT_TRUE(read_part(client).ok);
  // The client keeps reading while the stop runs; its response ends without a closing boundary.
  std::string tail;
  std::thread reader([&] { tail = client.receive_all(); });
  const auto took = stop();
  reader.join();
  EXPECT_LT(took, 1200ms);
  EXPECT_EQ(tail.find("--frame--"), std::string::npos);
}

// A silent client is let go at its next 300 ms read time-out; before, it held the stop until it
// sent or closed.
TEST_F(MjpegServer, SilentClientNoLongerBlocksAStop) {
  RawClient client(port_);
  std::this_thread::sleep_for(1500ms);
  EXPECT_LT(stop(), 1000ms);
}

// A client that stops reading blocks a write for at most the 1 s write time-out.
TEST_F(MjpegServer, ClientThatStopsReadingDelaysAStopByAtMostTheWriteTimeout) {
  // Big images fill the socket buffers quickly.
  ASSERT_TRUE(store_frame(*slot_, std::vector<std::uint8_t>(4 << 20, 0x55)));
  RawClient client(port_);
  client.send("GET /preview.mjpeg HTTP/1.1\r\n\r\n");
  std::this_thread::sleep_for(1500ms);
  EXPECT_LT(stop(), 1500ms);
}

TEST(GuardedThread, ReportsABodyThatThrewAtJoin) {
  auto throwing = GuardedThread::start([] { throw std::runtime_error("boom"); });
  ASSERT_TRUE(throwing.ok());
  EXPECT_TRUE(throwing->join());
  EXPECT_FALSE(throwing->join()) << "a second join has nothing left to report";

  std::atomic<bool> ran{false};
  auto normal = GuardedThread::start([&] { ran = true; });
  ASSERT_TRUE(normal.ok());
  EXPECT_FALSE(normal->join());
  EXPECT_TRUE(ran);
}

TEST(PreviewFrameSlot, WaitReturnsTheStoredImageAtOnceAndTimesOutWhileEmpty) {
  PreviewFrameSlot slot;
  const auto start = Clock::now();
  EXPECT_FALSE(wait_for_frame(slot, 200ms).has_value());
  EXPECT_GE(Clock::now() - start, 190ms);

  std::thread producer([&] {
    std::this_thread::sleep_for(100ms);
    store_frame(slot, {1, 2, 3});
  });
  const auto arrived = wait_for_frame(slot, 5s);
  producer.join();
  ASSERT_TRUE(arrived.has_value());
  EXPECT_EQ(*arrived, (std::vector<std::uint8_t>{1, 2, 3}));
  // Readers copy: the image stays for the next one.
  EXPECT_EQ(wait_for_frame(slot, 0ms), arrived);

  // A reader that has seen a store waits for the next one.
  const auto first = wait_for_newer_frame(slot, 0, 0ms);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->jpeg, *arrived);
  EXPECT_FALSE(wait_for_newer_frame(slot, first->generation, 50ms).has_value());
  ASSERT_TRUE(store_frame(slot, {5, 6}));
  const auto second = wait_for_newer_frame(slot, first->generation, 0ms);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->jpeg, (std::vector<std::uint8_t>{5, 6}));
  EXPECT_NE(second->generation, first->generation);

  slot.image.poison_for_testing();
  EXPECT_FALSE(wait_for_frame(slot, 0ms).has_value());
  EXPECT_FALSE(store_frame(slot, {4}));
}

// ffmpeg as the real client: it reads the multipart stream, and ffprobe reads the JPEGs it wrote
// at the frame's size.
TEST_F(MjpegServer, FfmpegReadsTheStream) {
  const auto ffmpeg = findProgram("ffmpeg");
  const auto ffprobe = findProgram("ffprobe");
  ASSERT_TRUE(ffmpeg && ffprobe) << "ffmpeg and ffprobe are test dependencies";
  std::atomic<bool> feeding{true};
  std::thread feeder([&] {
    for (std::uint8_t level = 0; feeding; level = static_cast<std::uint8_t>(level + 9)) {
      store_frame(*slot_, test_jpeg(320, 240, level));
      std::this_thread::sleep_for(33ms);
    }
  });
  TempDir dir;
  const std::string url = "http://127.0.0.1:" + std::to_string(port_) + "/preview.mjpeg";
  const auto read = runChild(*ffmpeg,
                             {"-hide_banner", "-nostdin", "-loglevel", "error", "-rw_timeout", "5000000", "-i", url,
                              "-frames:v", "10", (dir.path() / "frame_%02d.jpg").string()},
                             dir.path());
  feeding = false;
  feeder.join();
  ASSERT_EQ(read.exit_code, 0) << read.output;
  // One probe over the numbered files: every one of the ten decodes, at the frame's size.
  const auto probe =
      runChild(*ffprobe,
               {"-v", "error", "-f", "image2", "-i", (dir.path() / "frame_%02d.jpg").string(), "-count_frames",
                "-select_streams", "v:0", "-show_entries", "stream=width,height,nb_read_frames", "-of", "csv=p=0"},
               dir.path());
  ASSERT_EQ(probe.exit_code, 0) << probe.output;
  EXPECT_EQ(probe.output, "320,240,10\n");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "frame_11.jpg"));
}

}  // namespace
}  // namespace zanthore::preview_stream
