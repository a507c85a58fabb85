/*
 * Runs a loopback HTTP/1.1 server on its own threads that answers each connection with one
 * scripted or computed answer and records every request exactly as its bytes arrived. The
 * constructor binds an ephemeral port and starts an acceptor thread. Each accepted socket gets a
 * worker thread that reads one request, picks an answer under the shared mutex, waits out any
 * delay, writes the reply and closes the socket. Routes, prefix handlers, answer counters and the
 * request log all live in Impl behind that mutex, which the stop condition variable also uses. The
 * destructor sets the stop flag, wakes delayed workers, and joins the acceptor before the workers.
 */
#include "tests/support/stub_gateway.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <thread>

// A hand-written server rather than a library one: the stub must show exactly
// what the client put on the wire, and general-purpose servers drop headers
// with empty values and decode escapes in header values.

namespace quarn::testing {

namespace {

// Lower-cases each byte before comparing, so "content-length" matches "Content-Length"; strings of
// different lengths never match. The unsigned cast keeps negative chars out of tolower.
bool EqualFold(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// Returns "" when the text is only spaces and tabs, so "Name:   " gives an empty value. Example: "
// \tabc " gives b=2 and last=4, so substr(2, 3) is "abc".
std::string TrimSpaceTab(const std::string& s) {
  size_t b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(" \t") - b + 1);
}

// Codes not listed still get the phrase "Status", so the status line always has three parts.
const char* Reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 409: return "Conflict";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "Status";
  }
}

// False once the peer has gone.
bool WriteAll(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    // MSG_NOSIGNAL makes a send to a closed peer return an error instead of raising SIGPIPE in the
    // test process; a short send loops from the new offset.
    ssize_t n = send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

// A linear scan is needed because the multimap orders names case-sensitively, so find() would miss
// other spellings. An absent header and an empty one both give "", which is why HasHeader exists.
std::string Received::Header(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) return v;
  }
  return "";
}

bool Received::HasHeader(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) return true;
  }
  return false;
}

struct StubGateway::Impl {
  int listenFd = -1;
  std::thread acceptor;
  std::atomic<bool> stopping{false};
  std::atomic<bool> accepting{false};  // the acceptor thread has started
  // Raised before the worker is stored, so Settle never sees zero while an accepted connection has
  // no thread yet.
  std::atomic<int> serving{0};         // connections accepted and not yet closed
  std::atomic<int64_t> everyDelayMs{0};  // added to every answer's delay
  std::atomic<bool> refusing{false};     // the socket no longer listens

  std::mutex mu;
  std::condition_variable stopCv;
  std::vector<std::thread> workers;
  std::map<std::string, std::vector<Answer>> routes;  // "METHOD /path"
  // Reset to 0 by On; it indexes the route's answers and is clamped to the last one.
  std::map<std::string, size_t> used;                 // answers given per route
  struct Prefix {
    std::string method, prefix;
    std::function<Answer(const Received&)> fn;
  };
  std::vector<Prefix> prefixes;  // the longest matching prefix wins
  std::vector<Received> log;

  // The 20 ms poll timeout bounds how long stopping goes unnoticed. While refusing, the loop only
  // sleeps and leaves the shut-down socket alone. Workers are stored under mu because Settle and
  // the destructor walk the same vector.
  void AcceptLoop() {
    accepting = true;
    while (!stopping) {
      if (refusing) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        continue;
      }
      pollfd p{listenFd, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      ++serving;
      std::lock_guard<std::mutex> lock(mu);
      workers.emplace_back([this, fd] {
        Serve(fd);
        close(fd);
        --serving;
      });
    }
  }

  // Reads more bytes into `data`; false on close, error, or stop.
  bool ReadMore(int fd, std::string* data) {
    for (;;) {
      if (stopping) return false;
      pollfd p{fd, POLLIN, 0};
      // The 50 ms timeout lets a blocked read notice stopping; after one recv the call returns so
      // the caller can recheck what it has.
      int ready = poll(&p, 1, 50);
      if (ready < 0) return false;
      if (ready == 0) continue;
      char buf[65536];
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return false;
      data->append(buf, static_cast<size_t>(n));
      return true;
    }
  }

  // Splits the request line at its first and last space, so the target is everything between them.
  // Example: "GET /v1/charters?x=1 HTTP/1.1" gives method GET, path /v1/charters and query x=1.
  std::optional<Received> ReadRequest(int fd) {
    std::string data;
    size_t headEnd;
    while ((headEnd = data.find("\r\n\r\n")) == std::string::npos) {
      if (!ReadMore(fd, &data)) return std::nullopt;
    }
    Received r;
    size_t lineEnd = data.find("\r\n");
    std::string line = data.substr(0, lineEnd);
    size_t sp1 = line.find(' '), sp2 = line.rfind(' ');
    // A request line with fewer than two spaces ends the connection with no answer.
    if (sp1 == std::string::npos || sp2 == sp1) return std::nullopt;
    r.method = line.substr(0, sp1);
    std::string target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    size_t q = target.find('?');
    r.path = target.substr(0, q);
    r.query = q == std::string::npos ? "" : target.substr(q + 1);

    size_t contentLength = 0;
    // The bound headEnd + 2 includes the last header line, whose CRLF begins at headEnd. Lines
    // without a colon are skipped; "X-A:   " is stored as X-A with an empty value.
    for (size_t pos = lineEnd + 2; pos < headEnd + 2;) {
      size_t eol = data.find("\r\n", pos);
      std::string h = data.substr(pos, eol - pos);
      pos = eol + 2;
      size_t colon = h.find(':');
      if (colon == std::string::npos) continue;
      std::string name = h.substr(0, colon), value = TrimSpaceTab(h.substr(colon + 1));
      if (EqualFold(name, "Content-Length")) {
        // A repeated Content-Length overwrites the earlier one; a missing or non-numeric one
        // leaves 0, so no body is read.
        contentLength = std::strtoul(value.c_str(), nullptr, 10);
      }
      r.headers.emplace(std::move(name), std::move(value));
    }
    // The body may arrive in later reads; bytes past Content-Length are ignored.
    while (data.size() < headEnd + 4 + contentLength) {
      if (!ReadMore(fd, &data)) return std::nullopt;
    }
    r.body = data.substr(headEnd + 4, contentLength);
    return r;
  }

  // The request is logged before an answer is chosen, so delayed and dropped requests appear too.
  // With two scripted answers, calls 1, 2 and 3 use indices 0, 1 and 1. A route with an empty
  // answer list falls through to the prefixes.
  Answer Choose(const Received& r) {
    std::function<Answer(const Received&)> fn;
    {
      std::lock_guard<std::mutex> lock(mu);
      log.push_back(r);
      const std::string key = r.method + " " + r.path;
      if (auto it = routes.find(key); it != routes.end() && !it->second.empty()) {
        size_t& i = used[key];
        Answer a = it->second[std::min(i, it->second.size() - 1)];
        ++i;
        return a;
      }
      size_t longest = 0;
      for (const Prefix& p : prefixes) {
        if (p.method == r.method && r.path.compare(0, p.prefix.size(), p.prefix) == 0 &&
            (!fn || p.prefix.size() >= longest)) {
          fn = p.fn;
          longest = p.prefix.size();
        }
      }
    }
    // The handler runs after the lock is released, so it can call Refuse or other locking methods
    // without deadlock. With no match the answer is 404 with an empty body.
    if (fn) return fn(r);
    return Answer{404, "", "text/plain"};
  }

  void Serve(int fd) {
    std::optional<Received> r = ReadRequest(fd);
    if (!r) return;
    Answer a = Choose(*r);
    const std::chrono::milliseconds delay = a.delay + std::chrono::milliseconds(everyDelayMs);
    if (delay.count() > 0) {
      std::unique_lock<std::mutex> lock(mu);
      // The predicate is true once stopping is set, so the worker returns without answering and
      // the destructor does not wait out the delay. The destructor sets stopping under mu, so the
      // wakeup cannot be missed.
      if (stopCv.wait_for(lock, delay, [this] { return stopping.load(); })) return;
    }
    if (a.drop) {
      // Only shut down here; the worker lambda closes the descriptor.
      shutdown(fd, SHUT_RDWR);
      return;
    }
    std::string out = "HTTP/1.1 " + std::to_string(a.status) + " " + Reason(a.status) + "\r\n";
    // 1xx, 204 and 304 carry no body headers. Content-Length counts every repeat: a 3-byte body
    // with repeat 4 gives 12.
    bool bodiless = (a.status >= 100 && a.status < 200) || a.status == 204 || a.status == 304;
    if (!bodiless) {
      if (!a.contentType.empty()) out += "Content-Type: " + a.contentType + "\r\n";
      if (!a.contentEncoding.empty()) out += "Content-Encoding: " + a.contentEncoding + "\r\n";
      out += "Content-Length: " + std::to_string(a.body.size() * a.repeat) + "\r\n";
    }
    out += "Connection: close\r\n\r\n";
    bool open = WriteAll(fd, out);
    // HEAD gets the same headers but no body. The loop ends early on a failed write or on stop.
    if (!bodiless && r->method != "HEAD") {
      for (uint64_t i = 0; open && i < a.repeat && !stopping; ++i) open = WriteAll(fd, a.body);
    }
    // The half-close marks the end of the response; the worker lambda closes the socket
    // afterwards.
    shutdown(fd, SHUT_WR);
  }
};

StubGateway::StubGateway() : impl_(std::make_unique<Impl>()) {
  Impl* impl = impl_.get();
  // The port in the zeroed address is 0, so the kernel picks one, and getsockname reads it back.
  // Any failed step throws.
  impl->listenFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (impl->listenFd < 0 ||
      bind(impl->listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(impl->listenFd, 64) != 0 ||
      getsockname(impl->listenFd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("stub gateway: cannot listen on 127.0.0.1");
  }
  port_ = ntohs(addr.sin_port);
  // The thread holds the raw Impl pointer, which stays valid until the destructor joins it.
  impl->acceptor = std::thread([impl] { impl->AcceptLoop(); });
}

StubGateway::~StubGateway() {
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    // Set under mu so a worker in wait_for cannot check the predicate and then miss the
    // notification.
    impl_->stopping = true;
  }
  impl_->stopCv.notify_all();
  impl_->acceptor.join();
  // No new workers start once the acceptor has ended.
  for (std::thread& t : impl_->workers) t.join();
  close(impl_->listenFd);
}

// Polls every millisecond until the acceptor has run and no accepted connection is open, then
// joins the finished workers and clears the vector. Connections accepted after it returns are not
// covered.
void StubGateway::Settle() {
  while (!impl_->accepting || impl_->serving > 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::lock_guard<std::mutex> lock(impl_->mu);
  for (std::thread& t : impl_->workers) t.join();
  impl_->workers.clear();
}

std::string StubGateway::Url() const { return "http://127.0.0.1:" + std::to_string(port_); }

// Replacing a route resets its counter, so answers start again from the first.
void StubGateway::On(const std::string& method, const std::string& path,
                     std::vector<Answer> answers) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  const std::string key = method + " " + path;
  impl_->routes[key] = std::move(answers);
  impl_->used[key] = 0;
}

// Handlers are appended and never removed.
void StubGateway::OnPrefix(const std::string& method, const std::string& pathPrefix,
                           std::function<Answer(const Received&)> fn) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->prefixes.push_back({method, pathPrefix, std::move(fn)});
}

void StubGateway::DelayEvery(std::chrono::milliseconds delay) {
  // Each worker reads this when it computes its delay, so it applies to answers not yet sent.
  impl_->everyDelayMs = delay.count();
}

void StubGateway::Refuse() {
  // A listening socket shut down takes no more connections: they are refused.
  impl_->refusing = true;
  shutdown(impl_->listenFd, SHUT_RDWR);
}

std::vector<Received> StubGateway::Requests() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  // Returns a copy taken under the lock.
  return impl_->log;
}

// Matches method and path exactly; the query is ignored.
std::vector<Received> StubGateway::Requests(const std::string& method,
                                            const std::string& path) const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  std::vector<Received> out;
  for (const Received& r : impl_->log) {
    if (r.method == method && r.path == path) out.push_back(r);
  }
  return out;
}

void StubGateway::ClearRequests() {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->log.clear();
}

}  // namespace quarn::testing
