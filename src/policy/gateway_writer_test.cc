/*
 * Tests GatewayWriter against a real loopback HTTP server. They check the exact request line,
 * headers and body sent, which statuses count as success, and that each failure gives exactly one
 * standard error line and no retry. They also cover how time-outs, refused connections, unparsable
 * URLs and a key with a line break are reported. Each case starts its own OneStatusServer, whose
 * destructor stops and joins its serving thread.
 */
#include "policy/gateway_writer.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/text.h"
#include "tests/support/capture_stderr.h"

namespace quarn::policy {
namespace {

// A loopback HTTP/1.1 server that answers every request with one status (or,
// with status 0, never answers) and keeps each request as it came in.
class OneStatusServer {
 public:
  // addr is zeroed, so sin_port is 0 and the kernel picks a free port, which getsockname reads
  // back; any setup failure aborts, since no test can run without the listener.
  explicit OneStatusServer(int status) : status_(status) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(fd_, 8) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      std::abort();
    }
    port_ = ntohs(addr.sin_port);
    // The thread starts last, once fd_ and port_ are set, because Serve reads fd_.
    thread_ = std::thread([this] { Serve(); });
  }
  // stop_ is set before the join so that both the poll loop and the status-0 wait loop end; fd_ is
  // closed only after the thread has stopped using it.
  ~OneStatusServer() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }

  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<std::string> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  void Serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The 20 ms poll bounds how long shutdown waits; with no pending connection the loop just
      // checks stop_ again.
      if (poll(&p, 1, 20) <= 0) continue;
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      std::string req = ReadRequest(c);
      {
        std::lock_guard lock(mu_);
        requests_.push_back(req);
      }
      // Status 0 holds the connection open without answering until shutdown, so the client runs
      // into its own time-out.
      if (status_ == 0) {
        while (!stop_) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      } else {
        std::string resp = "HTTP/1.1 " + std::to_string(status_) +
                           " X\r\nContent-Length: 2\r\nConnection: close\r\n\r\nno";
        (void)!write(c, resp.data(), resp.size());
      }
      // Each connection carries one request and is then closed.
      close(c);
    }
  }

  // Head and body (by Content-Length) of one request.
  static std::string ReadRequest(int c) {
    std::string buf;
    char chunk[4096];
    size_t want = std::string::npos;
    // want stays npos until the blank line ending the head arrives; after that the loop runs until
    // the body's Content-Length bytes are in.
    while (want == std::string::npos || buf.size() < want) {
      pollfd p{c, POLLIN, 0};
      // A client silent for 2 s ends the read, and whatever arrived so far is returned.
      if (poll(&p, 1, 2000) <= 0) break;
      ssize_t n = read(c, chunk, sizeof chunk);
      if (n <= 0) break;
      buf.append(chunk, n);
      size_t end = buf.find("\r\n\r\n");
      if (want == std::string::npos && end != std::string::npos) {
        size_t body = 0;
        // The head is lowercased to match the header name in any case; 15 is the length of
        // "content-length:", and strtoul skips the space. For example, a head ending at 100 with
        // length 42 gives want = 100 + 4 + 42 = 146.
        std::string head = text::ToLower(buf.substr(0, end));
        size_t cl = head.find("content-length:");
        if (cl != std::string::npos) body = std::strtoul(head.c_str() + cl + 15, nullptr, 10);
        want = end + 4 + body;
      }
    }
    return buf;
  }

  int status_;
  int fd_ = -1;
  int port_ = 0;
  // The test thread writes this flag while the serving thread reads it.
  std::atomic<bool> stop_{false};
  // Guards requests_ between the serving thread and requests().
  std::mutex mu_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

using quarn::testing::CaptureStderr;

OriginCaptured Event() {
  OriginCaptured e;
  e.event = "origin_captured";
  e.schemaVersion = "1.0";
  e.sessionID = "s-1";
  e.framework = "claude_code";
  e.appliesTo.channels = {"cli"};
  return e;
}

// The prefix WriteSessionState puts before every error.
constexpr char kFailed[] = "[QUARN] session state write-through failed: ";

TEST(GatewayWriterTest, RequestOnTheWire) {
  OneStatusServer srv(204);
  GatewayWriter w(srv.Url(), "qk-1");
  // Empty standard error means the status counted as success.
  EXPECT_EQ(CaptureStderr([&] { w.WriteSessionState(Event()); }), "");
  std::vector<std::string> reqs = srv.requests();
  ASSERT_EQ(reqs.size(), 1u);
  const std::string& r = reqs[0];
  EXPECT_TRUE(text::HasPrefix(r, "POST /v1/sessions/state HTTP/1.1\r\n")) << r;
  EXPECT_TRUE(text::Contains(r, "\r\nX-Quarn-Api-Key: qk-1\r\n")) << r;
  EXPECT_TRUE(text::Contains(r, "\r\nContent-Type: application/json\r\n")) << r;
  // The writer adds only the request conventions, not the observability headers other senders add.
  EXPECT_FALSE(text::Contains(r, "X-Quarn-Adapter")) << r;
  EXPECT_FALSE(text::Contains(r, "X-Quarn-Agent-Id")) << r;
  // The body follows the blank line byte for byte and ends the request.
  EXPECT_TRUE(text::HasSuffix(r, "\r\n\r\n" + EncodeOriginCaptured(Event()))) << r;
}

TEST(GatewayWriterTest, TrailingSlashAndEmptyKeyAreSentAsGiven) {
  OneStatusServer srv(200);
  GatewayWriter w(srv.Url() + "/", "");
  EXPECT_EQ(CaptureStderr([&] { w.WriteSessionState(Event()); }), "");
  std::vector<std::string> reqs = srv.requests();
  ASSERT_EQ(reqs.size(), 1u);
  // Url() + "/" followed by "/v1/..." makes the request target "//v1/sessions/state".
  EXPECT_TRUE(text::HasPrefix(reqs[0], "POST //v1/sessions/state HTTP/1.1\r\n")) << reqs[0];
  // The header is sent even though its value is empty.
  EXPECT_TRUE(text::Contains(reqs[0], "\r\nX-Quarn-Api-Key:")) << reqs[0];
}

TEST(GatewayWriterTest, StatusOutsideSuccessGivesOneLine) {
  // Both ends of the 2xx range count as success.
  for (int status : {200, 201, 204, 299}) {
    OneStatusServer srv(status);
    GatewayWriter w(srv.Url(), "k");
    EXPECT_EQ(CaptureStderr([&] { w.WriteSessionState(Event()); }), "") << status;
  }
  for (int status : {301, 400, 401, 404, 500, 503}) {
    OneStatusServer srv(status);
    GatewayWriter w(srv.Url(), "k");
    EXPECT_EQ(CaptureStderr([&] { w.WriteSessionState(Event()); }),
              kFailed + std::string("gateway returned ") + std::to_string(status) + "\n");
    // Exactly one request reached the server.
    EXPECT_EQ(srv.requests().size(), 1u);  // no retry
  }
}

TEST(GatewayWriterTest, TransportAndBuildFailures) {
  // No answer within the time-out: one line naming the transport failure.
  {
    OneStatusServer srv(0);
    // The 200 ms time-out runs out against a server that never answers.
    GatewayWriter w(srv.Url(), "k", std::chrono::milliseconds(200));
    std::string err = CaptureStderr([&] { w.WriteSessionState(Event()); });
    EXPECT_TRUE(text::HasPrefix(err, kFailed + std::string("gateway write failed: "))) << err;
    // A single newline means a single line.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    // The request did arrive before the time-out.
    EXPECT_EQ(srv.requests().size(), 1u);
  }
  // A refused connection.
  {
    std::string url;
    {
      // Leaving this scope closes the listener, so connecting to the saved URL is refused.
      OneStatusServer gone(200);
      url = gone.Url();
    }
    // A temporary writer with the default 3000 ms time-out; a refusal ends the attempt before
    // that.
    std::string err = CaptureStderr([&] { GatewayWriter(url, "k").WriteSessionState(Event()); });
    EXPECT_TRUE(text::HasPrefix(err, kFailed + std::string("gateway write failed: "))) << err;
  }
  // A URL that cannot be parsed: the build error itself, not wrapped.
  {
    std::string err =
        CaptureStderr([&] { GatewayWriter("http://bad host", "k").WriteSessionState(Event()); });
    // The message begins with the parser's own text.
    EXPECT_TRUE(text::HasPrefix(err, kFailed + std::string("parse \""))) << err;
    EXPECT_FALSE(text::Contains(err, "gateway write failed")) << err;
  }
  // A key with a line break never reaches the wire.
  {
    OneStatusServer srv(204);
    std::string err = CaptureStderr(
        [&] { GatewayWriter(srv.Url(), "k\r\nX-Evil: 1").WriteSessionState(Event()); });
    // The rejection is reported as a send failure, not a build failure.
    EXPECT_TRUE(text::HasPrefix(err, kFailed + std::string("gateway write failed: "))) << err;
    EXPECT_FALSE(text::Contains(err, "X-Evil")) << err;
    // The server has recorded nothing.
    EXPECT_TRUE(srv.requests().empty());
  }
}

}  // namespace
}  // namespace quarn::policy
