// The MJPEG server on raw sockets: which request lines stream and which get the 404, requests
// without a blank line, silent and vanished clients, one client of the stream at a time, the parts'
// lengths, bounded stops, hostile local clients that must neither hold a stop nor keep the page's
// client from its images; and ffmpeg as a real client of a slot that a test keeps filling.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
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
#include "vrex_testing/Allowance.h"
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
  int fd() const { return fd_; }
  void set_nonblocking() { ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK); }

  // Exactly `count` bytes unless the peer ends or the time-out passes first.
  std::string receive(std::size_t count) {
    std::string out;
    char buffer[64 * 1024];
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

// One server thread as a stream runs it: its own listener, frame slot, stop flag and path.
class ServerUnderTest {
 public:
  explicit ServerUnderTest(std::vector<std::uint8_t> first_image) {
    if (!store_frame(*slot, std::move(first_image))) throw std::runtime_error("slot refused the image");
    auto listener = open_preview_listener();
    if (!listener.ok()) throw std::runtime_error(listener.error());
    port = listener->port;
    path = stream_path(new_stream_key().value());
    auto started = GuardedThread::start(
        [socket = std::make_shared<SocketFd>(std::move(listener->socket)), slot = slot, stop = stop_flag,
         path = path]() mutable { run_http_server(std::move(*socket), slot, stop, path); });
    if (!started.ok()) throw std::runtime_error(started.error());
    thread = std::make_unique<GuardedThread>(std::move(started).value());
  }
  ~ServerUnderTest() {
    if (thread) stop();
  }

  // As the stream's stop does it: flag, wake-up connection, join. Returns the time it took.
  Clock::duration stop() {
    const auto start = Clock::now();
    stop_flag->store(true);
    wake_preview_server(port);
    EXPECT_FALSE(thread->join()) << "the server thread ended by an exception";
    thread.reset();
    return Clock::now() - start;
  }
  std::string request(std::string_view suffix = "") const { return "GET " + path + std::string(suffix) + " HTTP/1.1\r\n\r\n"; }

  std::shared_ptr<PreviewFrameSlot> slot = std::make_shared<PreviewFrameSlot>();
  StopFlag stop_flag = std::make_shared<std::atomic<bool>>(false);
  std::uint16_t port = 0;
  std::string path;
  std::unique_ptr<GuardedThread> thread;
};

class MjpegServer : public ::testing::Test {
 protected:
  void SetUp() override {
    image_ = test_jpeg(32, 24, 128);
    server_ = std::make_unique<ServerUnderTest>(image_);
    port_ = server_->port;
    ASSERT_NE(port_, 0);
  }

  Clock::duration stop() { return server_->stop(); }
  std::string stream_request(std::string_view suffix = "") const { return server_->request(suffix); }

  std::vector<std::uint8_t> image_;
  std::unique_ptr<ServerUnderTest> server_;
  std::uint16_t port_ = 0;
};

std::string as_text(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

TEST_F(MjpegServer, RequestLinesStreamOrGetTheNotFoundAnswer) {
  struct Case {
    std::string request;
    bool streams;
  };
  const std::string path = server_->path;
  std::string upper = path;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::vector<Case> cases{
      {"GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", true},
      {"GET " + path + "?t=123 HTTP/1.1\r\n\r\n", true},
      {"HEAD " + path + " HTTP/1.1\r\n\r\n", true},
      {"POST " + path + " HTTP/1.1\r\nContent-Length: 0\r\n\r\n", true},
      {"GET " + path + "?\r\n\r\n", true},
      {"GET\t" + path + "\tHTTP/1.0\n\n", true},
      // Cut at 8192 bytes without a blank line: the first line still names the stream.
      {"GET " + path + "?" + std::string(9000, 'a'), true},
      // The stream's path of another start, or none: strangers are refused.
      {"GET /preview.mjpeg HTTP/1.1\r\n\r\n", false},
      {"GET /" + std::string(32, '0') + "/preview.mjpeg HTTP/1.1\r\n\r\n", false},
      {"GET " + path + "x HTTP/1.1\r\n\r\n", false},
      {"GET " + upper + " HTTP/1.1\r\n\r\n", false},
      {"GET " + path + "/ HTTP/1.1\r\n\r\n", false},
      {"GET " + path.substr(1) + " HTTP/1.1\r\n\r\n", false},
      {"GET / HTTP/1.1\r\n\r\n", false},
      {path + "\r\n\r\n", false},
      {"\r\n\r\n", false},
      {"GET  \r\n " + path + "\r\n\r\n", false},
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
  client.send("GET " + server_->path + " HTTP/1.1\r\n");
  EXPECT_EQ(client.receive_head(), kStreamHead);
  const auto waited = Clock::now() - start;
  EXPECT_GE(waited, 250ms);
  EXPECT_LT(waited, vrex::testing::roomFor(1500ms));
}

TEST_F(MjpegServer, ClientThatSendsNothingAndClosesGetsNotFound) {
  RawClient client(port_);
  client.end_sending();
  EXPECT_EQ(client.receive_all(), kNotFound);
}

TEST_F(MjpegServer, InvalidUtf8IsClosedUnanswered) {
  for (const std::string& request :
       {"GET " + server_->path + "\xff HTTP/1.1\r\n\r\n", std::string("GET /\xc3 HTTP/1.1\r\n\r\n")}) {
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
  first.send(stream_request());
  ASSERT_EQ(first.receive_head(), kStreamHead);

  RawClient second(port_);
  second.send(stream_request());
  second.set_receive_timeout(700ms);
  EXPECT_EQ(second.receive(1), "") << "served while the first client streams";

  first.close();
  second.set_receive_timeout(3s);
  EXPECT_EQ(second.receive_head(), kStreamHead);
  EXPECT_TRUE(read_part(second).ok);
}

TEST_F(MjpegServer, EachPartCarriesTheLengthOfItsImage) {
  RawClient client(port_);
  client.send(stream_request());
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
    ASSERT_TRUE(store_frame(*server_->slot, std::move(next)));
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
  client.send(stream_request());
  ASSERT_EQ(client.receive_head(), kStreamHead);
  client.set_receive_timeout(3s);
  const auto start = Clock::now();
  int parts = 0;
  // About once a second: four in 3.5 s, three at least when the server's thread was kept waiting.
  while (Clock::now() - start < 3500ms) {
    const Part part = read_part(client);
    ASSERT_TRUE(part.ok) << "part " << parts;
    EXPECT_EQ(part.body, as_text(image_));
    ++parts;
  }
  EXPECT_GE(parts, 3) << "the image is repeated while the camera has nothing newer";
  EXPECT_LE(parts, 6) << "the same image is not sent again as fast as the client reads";

  auto next = test_jpeg(40, 30, 200);
  const std::string expected = as_text(next);
  const auto stored_at = Clock::now();
  ASSERT_TRUE(store_frame(*server_->slot, std::move(next)));
  const Part part = read_part(client);
  ASSERT_TRUE(part.ok);
  EXPECT_EQ(part.body, expected);
  EXPECT_LT(Clock::now() - stored_at, vrex::testing::roomFor(500ms));
}

TEST_F(MjpegServer, StopEndsAStreamWithinASecond) {
  RawClient client(port_);
  client.send(stream_request());
  ASSERT_EQ(client.receive_head(), kStreamHead);
  ASSERT_TRUE(read_part(client).ok);
  // The client keeps reading while the stop runs; its response ends without a closing boundary.
  std::string tail;
  std::thread reader([&] { tail = client.receive_all(); });
  const auto took = stop();
  reader.join();
  EXPECT_LT(took, vrex::testing::roomFor(1200ms));
  EXPECT_EQ(tail.find("--frame--"), std::string::npos);
}

// The resident set of this process, for the memory bound of the hostile clients.
std::size_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// What a hostile row keeps open while the page's client watches: connections and a thread that
// keeps misbehaving until the row ends.
struct Hostiles {
  std::vector<std::unique_ptr<RawClient>> connections;
  std::atomic<bool> running{true};
  std::thread worker;
  std::atomic<long long> slowest_refusal_ms{0};
  std::atomic<int> wrong_answers{0};
  ~Hostiles() {
    running = false;
    if (worker.joinable()) worker.join();
  }
};

// Any local process can connect to the preview's port. None of these clients may hold a stop for
// more than a moment, keep the page's client (which knows the stream's path) from its images, or
// make the server hold memory without bound.
TEST(MjpegServerHostileClients, NeitherHoldAStopNorStarveThePagesClient) {
  struct Row {
    std::string name;
    std::size_t image_bytes;  // 0: small real JPEGs
    std::function<void(ServerUnderTest&, Hostiles&)> start;
  };
  const std::vector<Row> rows = {
      {"request trickled", 0,
       [](ServerUnderTest& server, Hostiles& hostiles) {
         hostiles.worker = std::thread([port = server.port, &hostiles] {
           const std::string request = "GET /preview.mjpeg HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Pad: " +
                                       std::string(200, 'x') + "\r\n\r\n";
           // Reconnects whenever the server lets it go, until the row ends (or the server is gone).
           try {
             while (hostiles.running) {
               RawClient client(port);
               for (const char c : request) {
                 if (!hostiles.running) return;
                 if (::send(client.fd(), &c, 1, MSG_NOSIGNAL) != 1) break;
                 std::this_thread::sleep_for(250ms);
               }
             }
           } catch (const std::runtime_error&) {
           }
         });
       }},
      {"silent", 0,
       [](ServerUnderTest& server, Hostiles& hostiles) {
         hostiles.connections.push_back(std::make_unique<RawClient>(server.port));
       }},
      {"never reading", 256 << 10,
       [](ServerUnderTest& server, Hostiles& hostiles) {
         // A client of the stream itself that stops reading (a page that hung), and a stranger
         // that sends more than a request may hold and reads nothing back.
         auto stalled = std::make_unique<RawClient>(server.port);
         stalled->send(server.request());
         hostiles.connections.push_back(std::move(stalled));
         auto flooding = std::make_unique<RawClient>(server.port);
         flooding->set_nonblocking();
         (void)::send(flooding->fd(), std::string(1 << 20, 'a').data(), 1 << 20, MSG_NOSIGNAL | MSG_DONTWAIT);
         hostiles.connections.push_back(std::move(flooding));
       }},
      {"200 queued", 0,
       [](ServerUnderTest& server, Hostiles& hostiles) {
         for (int i = 0; i < 200; ++i) hostiles.connections.push_back(std::make_unique<RawClient>(server.port));
       }},
      {"wrong path", 0,
       [](ServerUnderTest& server, Hostiles& hostiles) {
         hostiles.worker = std::thread([port = server.port, stopped = server.stop_flag, &hostiles] {
           try {
             while (hostiles.running && !stopped->load()) {
               const auto asked = Clock::now();
               RawClient client(port);
               const std::string_view request = "GET /preview.mjpeg HTTP/1.1\r\n\r\n";
               if (::send(client.fd(), request.data(), request.size(), MSG_NOSIGNAL) != ssize_t(request.size())) continue;
               const std::string answer = client.receive_all();
               if (stopped->load()) break;  // a stop cuts the last answer short
               if (answer != kNotFound) ++hostiles.wrong_answers;
               const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - asked).count();
               hostiles.slowest_refusal_ms = std::max<long long>(hostiles.slowest_refusal_ms, took);
             }
           } catch (const std::runtime_error&) {
           }
         });
       }},
  };
#if defined(VREX_TESTING_UNDER_ASAN)
  // AddressSanitizer keeps freed blocks aside (its quarantine, 256 MiB by default) before reuse.
  constexpr std::size_t kMemoryBound = std::size_t{(64 + 256)} << 20;
#else
  constexpr std::size_t kMemoryBound = std::size_t{64} << 20;
#endif
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto image_of = [&](std::uint8_t level) {
      return row.image_bytes == 0 ? test_jpeg(64, 48, level) : std::vector<std::uint8_t>(row.image_bytes, level);
    };
    ServerUnderTest server(image_of(1));
    // The camera: a new image every 33 ms.
    std::atomic<bool> feeding{true};
    std::atomic<int> stored{0};
    const std::vector<std::vector<std::uint8_t>> images{image_of(10), image_of(20), image_of(30)};
    std::thread feeder([&] {
      for (std::size_t i = 0; feeding; ++i) {
        store_frame(*server.slot, images[i % images.size()]);
        ++stored;
        std::this_thread::sleep_for(33ms);
      }
    });
    const std::size_t resident_before = resident_bytes();
    {
      Hostiles hostiles;
      row.start(server, hostiles);
      std::this_thread::sleep_for(300ms);

      RawClient page(server.port);
      page.set_receive_timeout(5s);
      page.send(server.request());
      ASSERT_EQ(page.receive_head(), kStreamHead) << "the page's client got no stream";
      // Its first part may wait for a client of the stream before it to be let go.
      ASSERT_TRUE(read_part(page).ok);
      const int stored_at_start = stored;
      const auto window_start = Clock::now();
      int parts = 0;
      while (Clock::now() - window_start < 1500ms) {
        const Part part = read_part(page);
        ASSERT_TRUE(part.ok) << "part " << parts;
        ++parts;
      }
      // A starved client gets next to nothing in the window; one that is served gets most of the
      // camera's images, fewer only as far as a busy machine holds the threads off the processor.
      const int new_images = stored - stored_at_start;
      EXPECT_GE(parts * 10 * vrex::testing::timeScale(), new_images * 7.0)
          << parts << " parts for " << new_images << " new images";
      EXPECT_LT(resident_bytes(), resident_before + kMemoryBound) << "the server's memory grew without bound";

      const auto took = server.stop();
      EXPECT_LT(took, vrex::testing::roomFor(2500ms)) << "the stop waited for a client";
      EXPECT_LT(std::chrono::milliseconds(hostiles.slowest_refusal_ms.load()), vrex::testing::roomFor(1000ms))
          << "a stranger waited for its 404";
      EXPECT_EQ(hostiles.wrong_answers.load(), 0) << "a stranger got something else than the 404";
    }
    feeding = false;
    feeder.join();
  }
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
  // The fixture's small first image is replaced before ffmpeg connects: a feeder thread that a
  // loaded machine starts late would leave it as the first frame ffmpeg reads.
  ASSERT_TRUE(store_frame(*server_->slot, test_jpeg(320, 240, 0)));
  std::atomic<bool> feeding{true};
  std::thread feeder([&] {
    for (std::uint8_t level = 9; feeding; level = static_cast<std::uint8_t>(level + 9)) {
      store_frame(*server_->slot, test_jpeg(320, 240, level));
      std::this_thread::sleep_for(33ms);
    }
  });
  TempDir dir;
  const std::string url = "http://127.0.0.1:" + std::to_string(port_) + server_->path;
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
