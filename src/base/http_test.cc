/*
 * Tests the libcurl-backed client declared in base/http.h against a loopback server built on raw
 * sockets, so each assertion can inspect the exact bytes Send put on the wire and script the exact
 * bytes it gets back. RawServer accepts on its own thread, records each raw request under a mutex
 * and hands the socket to a per-test handler; tests read requests() and connections() only after
 * Send has returned. Before each test, HttpTest clears every proxy and CGI variable through
 * ProxyEnv, so the runner's environment cannot redirect loopback traffic. Table-driven cases cover
 * URL checks, failure classes, header and body writing, redirects, the body bound, gzip and proxy
 * choice.
 */
#include "base/http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "tests/support/gzip.h"
#include "tests/support/scoped_env.h"

namespace quarn::http {
namespace {

// Sets environment variables for one test and restores them afterwards.
class ProxyEnv : public quarn::testing::EnvSaver {
 public:
  // No proxy or CGI variable reaches the client.
  void ClearProxies() {
    // Both spellings of each name are cleared because ProxyFor reads the upper case first and then
    // the lower case. ALL_PROXY is cleared even though a later case shows it is ignored.
    // REQUEST_METHOD is cleared because, together with an http proxy, it makes Send refuse the
    // request.
    for (const char* n : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY",
                          "no_proxy", "ALL_PROXY", "all_proxy", "REQUEST_METHOD"}) {
      Unset(n);
    }
  }
};

// send may write fewer bytes than asked, hence the loop. MSG_NOSIGNAL turns a write to a socket
// the client already closed into an error return instead of SIGPIPE, which would kill the test
// process. On 0 or an error the handler simply ends.
void WriteAll(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

// Waits until the peer closes the connection (at most 5 s).
void WaitForClose(int fd) {
  char buf[4096];
  // Reads and discards whatever the client sends. It returns on an orderly close (recv 0), an
  // error, or 5 s without data, so a handler calling it holds the connection open until the
  // client's own time-out gives up.
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 5000) <= 0) return;
    if (recv(fd, buf, sizeof buf, 0) <= 0) return;
  }
}

// A one-connection-at-a-time HTTP/1.1 server on 127.0.0.1 that records each
// raw request and answers through a scripted handler, byte for byte.
class RawServer {
 public:
  using Handler = std::function<void(int fd, const std::string& request)>;

  // The zeroed address asks for port 0, so the kernel picks a free port, read back with
  // getsockname. The thread starts only after port_ is set, so Url() is usable as soon as the
  // constructor returns. The default handler answers 200 with body "ok".
  explicit RawServer(Handler handler = Reply("200 OK", "ok", "")) : handler_(std::move(handler)) {
    listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(listenFd_, 16);
    socklen_t len = sizeof addr;
    getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Loop(); });
  }
  // Loop checks stop_ on each 20 ms poll tick. Join therefore waits for at most one tick plus any
  // handler still running, which can be up to 5 s for one in WaitForClose.
  ~RawServer() {
    stop_ = true;
    thread_.join();
    close(listenFd_);
  }

  // extraHeaders must carry its own trailing CRLF. The lambda copies its arguments, so the handler
  // outlives them. Example: Reply("200 OK", "ok") writes "HTTP/1.1 200 OK\r\nContent-Length:
  // 2\r\nConnection: close\r\n\r\nok".
  static Handler Reply(const std::string& status, const std::string& body,
                       const std::string& extraHeaders = "") {
    return [=](int fd, const std::string&) {
      WriteAll(fd, "HTTP/1.1 " + status + "\r\nContent-Length: " + std::to_string(body.size()) +
                       "\r\n" + extraHeaders + "Connection: close\r\n\r\n" + body);
    };
  }

  std::string Url(const std::string& rest = "/") const {
    return "http://127.0.0.1:" + std::to_string(port_) + rest;
  }
  int port() const { return port_; }
  // Returns a copy taken under the lock, because the server thread may be appending at the same
  // moment.
  std::vector<std::string> requests() const {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
  }
  // Counted at accept, before any byte is read, so a connection that sends nothing still counts. A
  // zero therefore proves the client never connected.
  int connections() const { return connections_; }

 private:
  // Serves one connection at a time: the handler runs to completion and the socket is closed
  // before the next accept. Sequential Sends therefore appear in requests_ in call order.
  void Loop() {
    while (!stop_) {
      pollfd p{listenFd_, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      ++connections_;
      std::string req = ReadRequest(fd);
      {
        std::lock_guard<std::mutex> lock(mu_);
        requests_.push_back(req);
      }
      handler_(fd, req);
      // Closing ends the answer for Connection: close. For a handler that writes nothing, the
      // client sees the connection dropped without a status.
      close(fd);
    }
  }

  // Reads the head and a Content-Length body.
  static std::string ReadRequest(int fd) {
    // want stays npos until the blank line that ends the head arrives. From then on, reading
    // continues until the head plus the declared body has been read. The loop also stops on 5 s of
    // silence or on close, returning whatever has arrived.
    std::string data;
    char buf[65536];
    size_t want = std::string::npos;
    while (want == std::string::npos || data.size() < want) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 5000) <= 0) break;
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      data.append(buf, static_cast<size_t>(n));
      size_t end = data.find("\r\n\r\n");
      if (want == std::string::npos && end != std::string::npos) {
        std::string head = data.substr(0, end);
        for (char& c : head) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
        size_t cl = head.find("\r\ncontent-length:");
        // The head is lowercased so any header spelling matches, and 17 is the length of
        // "\r\ncontent-length:"; stoul skips the following space. Example: 100 head bytes and
        // "Content-Length: 11" give want = 100 + 4 + 11 = 115. Without the header, want is just
        // the head plus its blank line.
        want = end + 4 + (cl == std::string::npos ? 0 : std::stoul(head.substr(cl + 17)));
      }
    }
    return data;
  }

  Handler handler_;
  int listenFd_ = -1;
  int port_ = 0;
  // stop_ and connections_ are atomic because the test thread reads them while Loop runs. mu_
  // guards only requests_, and it is mutable so the const requests() can lock it.
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  mutable std::mutex mu_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

// These helpers assume raw holds a complete head. Head keeps the CRLF that ends the last header
// line, so a search for "\r\nName: value\r\n" also finds the last header.
std::string RequestLine(const std::string& raw) { return raw.substr(0, raw.find("\r\n")); }
std::string Head(const std::string& raw) { return raw.substr(0, raw.find("\r\n\r\n") + 2); }
std::string Body(const std::string& raw) { return raw.substr(raw.find("\r\n\r\n") + 4); }

// Counts header lines whose name is `name` (case-insensitive).
int CountHeader(const std::string& raw, const std::string& name) {
  // Matching "\r\n" + name + ":" skips the request line and needs the colon right after the name.
  // So "Accept" does not count "Accept-Encoding".
  std::string head = Head(raw), lname = name + ":";
  for (char& c : head) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  for (char& c : lname) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  int n = 0;
  for (size_t pos = head.find("\r\n" + lname); pos != std::string::npos;
       pos = head.find("\r\n" + lname, pos + 1)) {
    ++n;
  }
  return n;
}

// The 5 s default, shorter than Request's 15 s, makes a hung case fail quickly.
Request Get(const std::string& url, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
  Request r;
  r.url = url;
  r.timeout = timeout;
  return r;
}

// Gives EXPECT_STREQ readable names to print when a failure class does not match.
const char* Name(Failure f) {
  switch (f) {
    case Failure::kNone: return "none";
    case Failure::kBuild: return "build";
    case Failure::kSend: return "send";
    case Failure::kReadBody: return "read-body";
  }
  return "?";
}

class HttpTest : public ::testing::Test {
 protected:
  // Clears the proxy and CGI variables before each test; env_'s destructor restores them
  // afterwards.
  void SetUp() override { env_.ClearProxies(); }
  ProxyEnv env_;
};

TEST(HttpURLTest, AcceptsWhatGoURLParseAccepts) {
  struct Case {
    const char* url;
    bool parses;
  } cases[] = {
      {"http://127.0.0.1:8080/v1/charters", true},
      {"https://gw.example.com", true},
      {"", true},
      {"   ", true},                   // a mere path
      {"/just/a/path", true},
      {"http:x", true},               // opaque
      {"a/b:c", true},                // colon after the first segment
      {"//host/p", true},
      {"http://h/a b", true},         // spaces are escaped on the wire
      {"http://h/p?q=%zz&r=a b", true},  // the query is never checked
      {"http://h/p#a b", true},
      {"http://h/p#\x01", true},      // control bytes only count before '#'
      {"http://h:/", true},           // empty port
      {"http://h:99999999/", true},   // range is checked when dialling
      {"http://[::1]:80/", true},
      {"http://u:p@h/", true},
      {"http://h%C3%A9/", true},      // non-ASCII escapes in the host
      {"http://[fe80::1%25en0]/", true},
      {"http://h/\n", false},
      {"http://h/\x7f", false},
      {"\thttp://h/", false},
      {":foo", false},                // missing protocol scheme
      {"1http://x", false},
      {" http://x", false},
      {"htt p://x", false},
      {"127.0.0.1:8080/x", false},
      {"http://a b/", false},
      {"http://h{/", false},
      {"http://h|x/", false},
      {"http://h:80a/", false},
      {"http://[::1/", false},
      {"http://[::1]x/", false},
      {"http://us er@h/", false},
      {"http://u%zz@h/", false},
      {"http://h%41/", false},        // ASCII escapes in the host
      {"http://h/%zz", false},
      {"http://h/%4", false},
      {"http://h/p#%zz", false},
      {"//h p/x", false},
  };
  // Checks only the URL check itself; nothing is sent. Each failing case prints its URL.
  for (const Case& c : cases) {
    EXPECT_EQ(URLParses(c.url), c.parses) << "url: " << c.url;
  }
}

// Dots stay because "." is unreserved, but every "/" is escaped, so "../x" stays inside one
// segment. "%" is escaped too, so an already escaped input is escaped again. "\xFF" shows that
// bytes above 0x7F come out as two upper-case hex digits.
TEST(HttpURLTest, PathSegmentKeepsOnlyUnreservedBytes) {
  EXPECT_EQ(EscapePathSegment("3f2a-11ee_b.c~Z9"), "3f2a-11ee_b.c~Z9");
  EXPECT_EQ(EscapePathSegment("a/b?c#d"), "a%2Fb%3Fc%23d");
  EXPECT_EQ(EscapePathSegment("../x"), "..%2Fx");
  EXPECT_EQ(EscapePathSegment("@evil.example:80"), "%40evil.example%3A80");
  EXPECT_EQ(EscapePathSegment("% \r\n\xFF"), "%25%20%0D%0A%FF");
  EXPECT_EQ(EscapePathSegment(""), "");
}

TEST_F(HttpTest, ClassifiesBuildAndSendFailures) {
  RawServer server;
  const std::string port = std::to_string(server.port());
  struct Case {
    std::string url;
    Failure want;
  } cases[] = {
      {server.Url("/ok"), Failure::kNone},
      {"HTTP://127.0.0.1:" + port + "/ok", Failure::kNone},
      {server.Url("/ok#frag%41"), Failure::kNone},
      {server.Url("/%zz"), Failure::kBuild},
      {server.Url("/a\nb"), Failure::kBuild},
      {"127.0.0.1:" + port + "/x", Failure::kBuild},
      {"ftp://127.0.0.1:" + port + "/", Failure::kSend},
      {"file:///etc/passwd", Failure::kSend},
      {"localhost:" + port + "/x", Failure::kSend},  // scheme "localhost"
      {"   ", Failure::kSend},
      {"", Failure::kSend},
      {"http:x", Failure::kSend},
      {"http:///x", Failure::kSend},
      {"http://127.0.0.1:99999/", Failure::kSend},
      {server.Url("/x?q=a b"), Failure::kSend},  // libcurl refuses a raw space
  };
  // Only successful cases are counted, so the final equality proves that no failing case opened a
  // connection to the server.
  int wantConnections = 0;
  for (const Case& c : cases) {
    Response r = Send(Get(c.url));
    EXPECT_STREQ(Name(r.failure), Name(c.want)) << "url: " << c.url << " error: " << r.error;
    EXPECT_EQ(r.ok(), c.want == Failure::kNone);
    if (c.want == Failure::kNone) {
      ++wantConnections;
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(r.body, "ok");
    } else {
      EXPECT_EQ(r.status, 0);
      EXPECT_FALSE(r.error.empty());
    }
  }
  EXPECT_EQ(server.connections(), wantConnections);

  // Error texts quote the URL as text::Quote does.
  EXPECT_EQ(Send(Get("http://a\x01" "b/")).error.rfind("parse \"http://a\\x01b/\": ", 0), 0u);
  // rfind(prefix, 0) == 0 tests for a prefix. A build failure starts with "parse" and a send
  // failure with "Get"; the quoted URL shows control bytes as \x01 and escapes the quote.
  EXPECT_EQ(Send(Get("ftp://x/\"q")).error.rfind("Get \"ftp://x/\\\"q\": ", 0), 0u);
}

TEST_F(HttpTest, PutsThePathOnTheWireAsGoDoes) {
  RawServer server;
  struct Case {
    const char* rest;
    const char* target;
  } cases[] = {
      {"/a/../b/./c", "/a/../b/./c"},
      {"/a b", "/a%20b"},
      {"/caf\xc3\xa9", "/caf%C3%A9"},
      {"/a%2fb", "/a%2fb"},
      {"/a|b", "/a%7Cb"},
      {"/a|b%41", "/a%7CbA"},  // decoded, then escaped again
      {"/[x]:@!$&'()*+,;=~", "/[x]:@!$&'()*+,;=~"},
      {"/x?q=1&r=%zz", "/x?q=1&r=%zz"},
      {"/x?", "/x?"},
      {"/x#frag", "/x"},
      {"", "/"},
  };
  for (const Case& c : cases) {
    Response r = Send(Get(server.Url(c.rest)));
    ASSERT_TRUE(r.ok()) << c.rest << ": " << r.error;
    // back() is the request just made, because RawServer records requests in call order.
    EXPECT_EQ(RequestLine(server.requests().back()),
              std::string("GET ") + c.target + " HTTP/1.1")
        << "url: " << c.rest;
  }
}

TEST_F(HttpTest, WritesHeadersAndBodyExactly) {
  RawServer server;
  Request req;
  req.method = "POST";
  req.url = server.Url("/v1/evaluate");
  // The explicit length 11 keeps the embedded NUL that a C-string constructor would cut off. The
  // CRLF and 0xFF check that the body is sent as raw bytes.
  req.body = std::string("{\"a\":1}\0\r\n\xff", 11);
  req.SetHeader("X-Quarn-Api-Key", "");
  // The surrounding spaces and tabs are trimmed and the lower-case name is canonicalised. The tab
  // inside "a\tb" on the next header survives.
  req.SetHeader("x-quarn-agent-id", " \tagent-7 \t");
  req.SetHeader("X-Tab", "a\tb");
  req.SetHeader("Content-Type", "text/plain");
  req.SetHeader("content-type", "application/json");  // replaces the earlier value
  Response r = Send(req);
  ASSERT_TRUE(r.ok()) << r.error;
  const std::string raw = server.requests().at(0);
  EXPECT_EQ(RequestLine(raw), "POST /v1/evaluate HTTP/1.1");
  EXPECT_NE(Head(raw).find("\r\nX-Quarn-Api-Key:\r\n"), std::string::npos) << Head(raw);
  EXPECT_NE(Head(raw).find("\r\nX-Quarn-Agent-Id: agent-7\r\n"), std::string::npos) << Head(raw);
  EXPECT_NE(Head(raw).find("\r\nX-Tab: a\tb\r\n"), std::string::npos);
  EXPECT_NE(Head(raw).find("\r\nContent-Type: application/json\r\n"), std::string::npos);
  EXPECT_EQ(CountHeader(raw, "Content-Type"), 1);
  EXPECT_NE(Head(raw).find("\r\nContent-Length: 11\r\n"), std::string::npos);
  // Send adds Accept-Encoding: gzip by itself, but never Accept or Expect.
  EXPECT_NE(Head(raw).find("\r\nAccept-Encoding: gzip\r\n"), std::string::npos);
  EXPECT_EQ(CountHeader(raw, "Accept"), 0);
  EXPECT_EQ(CountHeader(raw, "Expect"), 0);
  EXPECT_EQ(Body(raw), req.body);
}

TEST_F(HttpTest, LargePostWithoutTypeSendsNoDefaults) {
  RawServer server;
  Request req;
  req.method = "POST";
  req.url = server.Url("/big");
  // 2 << 20 is 2 MiB. Even at this size, the body must go out without an Expect header and without
  // a default Content-Type.
  req.body.assign(2 << 20, 'x');
  // A NUL in the middle fails the body comparison if the body were treated as a C string.
  req.body[12345] = '\0';
  Response r = Send(req);
  ASSERT_TRUE(r.ok()) << r.error;
  const std::string raw = server.requests().at(0);
  EXPECT_EQ(CountHeader(raw, "Expect"), 0);
  EXPECT_EQ(CountHeader(raw, "Content-Type"), 0);
  EXPECT_EQ(Body(raw), req.body);

  // An empty POST still states its length.
  req.body.clear();
  ASSERT_TRUE(Send(req).ok());
  // at(1) is the second request. A POST with an empty body still sends "Content-Length: 0".
  EXPECT_NE(Head(server.requests().at(1)).find("\r\nContent-Length: 0\r\n"), std::string::npos);
}

TEST_F(HttpTest, InvalidHeadersFailBeforeAnythingIsSent) {
  RawServer server;
  // The values carry CR, LF, NUL, DEL or another control byte; the names contain a space or a
  // colon, or are empty. Each one must be refused.
  const std::pair<std::string, std::string> bad[] = {
      {"X-Quarn-Api-Key", "key\r\nX-Injected: 1"},
      {"X-Quarn-Api-Key", "key\n"},
      {"X-Quarn-Api-Key", "key\r"},
      {"X-Quarn-Api-Key", std::string("k\0ey", 4)},
      {"X-Quarn-Api-Key", "key\x7f"},
      {"X-Quarn-Api-Key", "key\x01"},
      {"Bad Name", "v"},
      {"Bad:Name", "v"},
      {"", "v"},
  };
  for (const auto& [name, value] : bad) {
    Request req = Get(server.Url("/x"));
    req.headers.emplace_back(name, value);
    Response r = Send(req);
    EXPECT_EQ(r.failure, Failure::kSend) << "header " << name;
    // The error must not echo the header value, which could be a secret.
    EXPECT_EQ(r.error.find("key"), std::string::npos) << "the value must not be shown";
  }
  // Zero connections proves the header check runs before anything is dialled.
  EXPECT_EQ(server.connections(), 0);
}

TEST_F(HttpTest, StatusIsNeverATransportErrorAndRedirectsAreNotFollowed) {
  RawServer server([&](int fd, const std::string& req) {
    if (RequestLine(req).find("/moved") != std::string::npos) {
      RawServer::Reply("302 Found", "see", "Location: /elsewhere\r\n")(fd, req);
    } else {
      RawServer::Reply("503 Service Unavailable", "{\"error\":\"down\"}")(fd, req);
    }
  });
  // A 302 is an answer, not a failure. connections() staying at 1 proves that Location was not
  // followed.
  Response moved = Send(Get(server.Url("/moved")));
  EXPECT_TRUE(moved.ok()) << moved.error;
  EXPECT_EQ(moved.status, 302);
  EXPECT_EQ(moved.body, "see");
  EXPECT_EQ(server.connections(), 1);

  // A 503 with a body is still ok(): the status and body reach the caller unchanged.
  Response down = Send(Get(server.Url("/down")));
  EXPECT_TRUE(down.ok()) << down.error;
  EXPECT_EQ(down.status, 503);
  EXPECT_EQ(down.body, "{\"error\":\"down\"}");
}

TEST_F(HttpTest, FailuresBeforeTheStatusAreSendFailures) {
  // Refused: a bound socket that does not listen.
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The socket is bound but never listening, so a connect to its loopback port is refused. Closing
  // it only after Send keeps the port reserved until then.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  Response refused = Send(Get("http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/"));
  close(fd);
  EXPECT_EQ(refused.failure, Failure::kSend) << refused.error;
  EXPECT_FALSE(refused.timedOut);

  // Dropped without an answer.
  {
    // The handler writes nothing, so the server closes right after reading the request: no status
    // line arrives.
    RawServer server([](int, const std::string&) {});
    Response r = Send(Get(server.Url("/x")));
    EXPECT_EQ(r.failure, Failure::kSend) << r.error;
    EXPECT_EQ(server.connections(), 1);
  }

  // Time-out while waiting for the status: one overall limit.
  {
    // The handler holds the connection for up to 5 s. Finishing in well under 3 s shows that the
    // 200 ms request time-out ended the wait.
    RawServer server([](int fd, const std::string&) { WaitForClose(fd); });
    auto start = std::chrono::steady_clock::now();
    Response r = Send(Get(server.Url("/slow"), std::chrono::milliseconds(200)));
    auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(r.failure, Failure::kSend) << r.error;
    EXPECT_TRUE(r.timedOut);
    EXPECT_EQ(r.status, 0);
    EXPECT_LT(elapsed, std::chrono::seconds(3));
  }
}

TEST_F(HttpTest, FailuresAfterTheStatusAreBodyFailures) {
  struct Case {
    const char* name;
    RawServer::Handler handler;
  } cases[] = {
      {"truncated",
       [](int fd, const std::string&) {
         // Declares 10 body bytes but sends only 3 and then closes, after the status line has
         // already arrived.
         WriteAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc");
       }},
      {"time-out mid-body",
       [](int fd, const std::string&) {
         WriteAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc");
         WaitForClose(fd);
       }},
      {"bad gzip",
       RawServer::Reply("200 OK", "this is not gzip", "Content-Encoding: gzip\r\n")},
  };
  for (const Case& c : cases) {
    RawServer server(c.handler);
    // Each handler sends a status first. Failures after it must be kReadBody and still report
    // status 200; only the held-open case sets timedOut.
    Response r = Send(Get(server.Url("/x"), std::chrono::milliseconds(300)));
    EXPECT_EQ(r.failure, Failure::kReadBody) << c.name << ": " << r.error;
    EXPECT_EQ(r.timedOut, std::string_view(c.name) == "time-out mid-body") << c.name;
    EXPECT_EQ(r.status, 200) << c.name;
    if (std::string_view(c.name) == "bad gzip") {
      EXPECT_EQ(r.error, "gzip: invalid header");
    }
  }
}

TEST_F(HttpTest, UnpacksGzip) {
  // A fixed gzip stream served with Content-Encoding: gzip; Send must hand back the inflated text.
  static const char kGzip[] =
      "\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03\xcb\x48\xcd\xc9\xc9\x57\x48\xaf\xca\x2c\x00"
      "\x00\x19\x6a\xd2\xdf\x0a\x00\x00\x00";
  // sizeof - 1 drops the terminating NUL that the string literal adds.
  RawServer server(RawServer::Reply("200 OK", std::string(kGzip, sizeof kGzip - 1),
                                    "Content-Encoding: gzip\r\n"));
  Response r = Send(Get(server.Url("/z")));
  ASSERT_TRUE(r.ok()) << r.error;
  EXPECT_EQ(r.body, "hello gzip");
}

// Sends the head of a 200 answer declaring `length` body bytes, then body
// bytes until the client hangs up.
RawServer::Handler Endless(uint64_t length) {
  // Sends 64 KiB chunks until `length` bytes are out or the client hangs up. With 8 GiB declared,
  // the client's bound ends the transfer long before.
  return [length](int fd, const std::string&) {
    WriteAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n");
    const std::string chunk(1 << 16, 'x');
    for (uint64_t sent = 0; sent < length; sent += chunk.size()) {
      if (send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) <= 0) return;
    }
  };
}

// The body is bounded after decoding: a body of exactly the bound arrives
// whole; one byte more, an endless body or a small gzip body that inflates
// past the bound ends the transfer as a body failure.
TEST_F(HttpTest, AnswerBodyIsBoundedAfterDecoding) {
  // kMaxAnswerBody is 32 << 20, so kBoundMiB is 32. The ok case expects GzipZeros(kBoundMiB) to
  // inflate to exactly kMaxAnswerBody bytes.
  constexpr uint64_t kBoundMiB = kMaxAnswerBody >> 20;
  const std::string gzipHeader = "Content-Encoding: gzip\r\n";
  struct Case {
    const char* name;
    RawServer::Handler handler;
    bool ok;
  } cases[] = {
      {"exactly the bound", RawServer::Reply("200 OK", std::string(kMaxAnswerBody, 'a')), true},
      {"one byte more", RawServer::Reply("200 OK", std::string(kMaxAnswerBody + 1, 'a')), false},
      {"8 GiB", Endless(uint64_t{8} << 30), false},
      {"gzip inflating to the bound",
       RawServer::Reply("200 OK", quarn::testing::GzipZeros(kBoundMiB), gzipHeader), true},
      {"gzip inflating to 1 GiB",
       RawServer::Reply("200 OK", quarn::testing::GzipZeros(1024), gzipHeader), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawServer server(c.handler);
    // 20 s leaves room to move 32 MiB over loopback, so a failing case fails because of the bound,
    // not the clock.
    Response r = Send(Get(server.Url("/big"), std::chrono::seconds(20)));
    EXPECT_EQ(r.status, 200);
    if (c.ok) {
      EXPECT_TRUE(r.ok()) << r.error;
      EXPECT_EQ(r.body.size(), kMaxAnswerBody);
    } else {
      EXPECT_EQ(r.failure, Failure::kReadBody);
      EXPECT_EQ(r.error, "http: response body too large");
      // What was read up to the bound may be kept, but never more than the bound.
      EXPECT_LE(r.body.size(), kMaxAnswerBody);
    }
  }
}

TEST_F(HttpTest, ChoosesProxiesByGoRules) {
  struct Case {
    std::vector<std::pair<const char*, const char*>> env;
    const char* url;
    // An empty HTTP_PROXY falls through to http_proxy. An http proxy is never used for https. A
    // socks5 value comes back as socks5h. ":bad" yields a direct connection.
    const char* proxy;
  } cases[] = {
      {{}, "http://gw.example.com/", ""},
      {{{"HTTP_PROXY", "http://p:3128"}}, "http://gw.example.com/", "http://p:3128"},
      {{{"HTTP_PROXY", "p:3128"}}, "http://gw.example.com/", "http://p:3128"},
      {{{"http_proxy", "http://low:1"}}, "http://gw.example.com/", "http://low:1"},
      {{{"HTTP_PROXY", "http://up:1"}, {"http_proxy", "http://low:1"}}, "http://gw.example.com/",
       "http://up:1"},
      {{{"HTTP_PROXY", ""}, {"http_proxy", "http://low:1"}}, "http://gw.example.com/",
       "http://low:1"},
      {{{"HTTP_PROXY", "http://p:1"}}, "https://gw.example.com/", ""},
      {{{"https_proxy", "https://sp:1"}}, "https://gw.example.com/", "https://sp:1"},
      {{{"HTTPS_PROXY", "socks5://s:1080"}}, "https://gw.example.com/", "socks5h://s:1080"},
      {{{"ALL_PROXY", "http://all:1"}, {"all_proxy", "http://all:1"}}, "http://gw.example.com/",
       ""},
      {{{"HTTP_PROXY", ":bad"}}, "http://gw.example.com/", ""},
      // Loopback is never proxied.
      {{{"HTTP_PROXY", "p:1"}}, "http://localhost:8080/", ""},
      {{{"HTTP_PROXY", "p:1"}}, "http://127.0.0.2/", ""},
      {{{"HTTP_PROXY", "p:1"}}, "http://[::1]:80/", ""},
      // NO_PROXY forms.
      {{{"HTTP_PROXY", "p:1"}, {"NO_PROXY", "*"}}, "http://gw.example.com/", ""},
      {{{"HTTP_PROXY", "p:1"}, {"NO_PROXY", "example.com"}}, "http://example.com/", ""},
      {{{"HTTP_PROXY", "p:1"}, {"NO_PROXY", "example.com"}}, "http://gw.example.com/", ""},
      {{{"HTTP_PROXY", "p:1"}, {"NO_PROXY", "example.com"}}, "http://notexample.com/",
       "http://p:1"},
      {{{"HTTP_PROXY", "p:1"}, {"NO_PROXY", ".example.com"}}, "http://example.com/",
       "http://p:1"},
      {{{"HTTP_PROXY", "p:1"}, {"NO_PROXY", ".example.com"}}, "http://gw.example.com/", ""},
      {{{"HTTP_PROXY", "p:1"}, {"NO_PROXY", "*.example.com"}}, "http://gw.example.com/", ""},
      {{{"HTTP_PROXY", "p:1"}, {"NO_PROXY", "example.com:8080"}}, "http://example.com:8080/",
       ""},
      {{{"HTTP_PROXY", "p:1"}, {"NO_PROXY", "example.com:8080"}}, "http://example.com/",
       "http://p:1"},
      {{{"HTTP_PROXY", "p:1"}, {"NO_PROXY", "10.0.0.0/8"}}, "http://10.1.2.3/", ""},
      {{{"HTTP_PROXY", "p:1"}, {"NO_PROXY", "10.0.0.0/8"}}, "http://11.1.2.3/", "http://p:1"},
      {{{"HTTP_PROXY", "p:1"}, {"NO_PROXY", "10.1.2.3:80"}}, "http://10.1.2.3/", ""},
      {{{"HTTP_PROXY", "p:1"}, {"NO_PROXY", "10.1.2.3:81"}}, "http://10.1.2.3/", "http://p:1"},
      {{{"HTTP_PROXY", "p:1"}, {"NO_PROXY", " other , Example.COM "}}, "http://GW.example.com/",
       ""},
      {{{"HTTP_PROXY", "p:1"}, {"NO_PROXY", ""}, {"no_proxy", "example.com"}},
       "http://example.com/", ""},
  };
  for (const Case& c : cases) {
    // A fresh ProxyEnv per case stops one case's variables from leaking into the next.
    ProxyEnv env;
    env.ClearProxies();
    std::string label;
    for (const auto& [name, value] : c.env) {
      env.Set(name, value);
      label += std::string(name) + "=" + value + " ";
    }
    EXPECT_EQ(ProxyFor(c.url), c.proxy) << label << c.url;
  }
}

TEST_F(HttpTest, SendsThroughTheChosenProxyOnly) {
  RawServer proxy;
  env_.Set("HTTP_PROXY", proxy.Url(""));
  // The .invalid name cannot resolve, so success proves the request went to the proxy, which sees
  // the absolute URL as the request target.
  Response r = Send(Get("http://gateway.invalid/v1/x?q=1"));
  ASSERT_TRUE(r.ok()) << r.error;
  EXPECT_EQ(RequestLine(proxy.requests().at(0)), "GET http://gateway.invalid/v1/x?q=1 HTTP/1.1");

  // Variables libcurl would read by itself never send loopback traffic to a proxy.
  RawServer direct;
  env_.Unset("HTTP_PROXY");
  env_.Set("http_proxy", proxy.Url(""));
  env_.Set("ALL_PROXY", proxy.Url(""));
  env_.Set("all_proxy", proxy.Url(""));
  r = Send(Get(direct.Url("/direct")));
  ASSERT_TRUE(r.ok()) << r.error;
  EXPECT_EQ(direct.connections(), 1);
  // The proxy still has its one connection from the first request: the loopback request went
  // direct even with http_proxy and both ALL_PROXY spellings set.
  EXPECT_EQ(proxy.connections(), 1);
}

TEST_F(HttpTest, CgiEnvironmentRefusesAnHttpProxy) {
  RawServer server;
  env_.Set("REQUEST_METHOD", "GET");
  env_.Set("HTTP_PROXY", "http://127.0.0.1:1");
  Response r = Send(Get(server.Url("/x")));
  EXPECT_EQ(r.failure, Failure::kSend);
  EXPECT_EQ(server.connections(), 0);

  env_.Unset("HTTP_PROXY");
  EXPECT_TRUE(Send(Get(server.Url("/x"))).ok());
}

}  // namespace
}  // namespace quarn::http
