// A scripted stand-in for the governance gateway on 127.0.0.1 (ephemeral port).
// It speaks plain HTTP/1.1, one request per connection, and logs every request
// as it came over the wire: raw path and query, header values untouched
// (empty ones included), body bytes.
#ifndef QUARN_TESTS_SUPPORT_STUB_GATEWAY_H_
#define QUARN_TESTS_SUPPORT_STUB_GATEWAY_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace quarn::testing {

// One scripted answer.
struct Answer {
  int status = 200;
  std::string body{};
  std::string contentType = "application/json";
  std::chrono::milliseconds delay{0};  // wait before answering
  bool drop = false;                   // close the connection without an answer
  uint64_t repeat = 1;                 // the body is sent this many times over (streamed)
  std::string contentEncoding{};       // a Content-Encoding header when not empty
};

// One request the stub received.
struct Received {
  std::string method;
  std::string path;   // path without the query
  std::string query;  // raw query, without "?"
  std::multimap<std::string, std::string> headers;  // names as received
  std::string body;

  // First value of a header (case-insensitive name), "" when absent.
  std::string Header(const std::string& name) const;
  bool HasHeader(const std::string& name) const;
};

class StubGateway {
 public:
  StubGateway();   // starts listening
  ~StubGateway();  // stops and joins

  // "http://127.0.0.1:<port>"
  std::string Url() const;
  int port() const { return port_; }

  // Scripts the answers for "METHOD /path" (path without query). Answers are
  // used in order; the last one repeats. Unscripted routes answer 404.
  void On(const std::string& method, const std::string& path, std::vector<Answer> answers);
  void On(const std::string& method, const std::string& path, Answer answer) {
    On(method, path, std::vector<Answer>{std::move(answer)});
  }
  // A computed answer (for paths with ids).
  void OnPrefix(const std::string& method, const std::string& pathPrefix,
                std::function<Answer(const Received&)> fn);

  // Every answer, scripted or not, waits this much longer (a slow gateway).
  void DelayEvery(std::chrono::milliseconds delay);
  // From now on every connection is refused (a gateway gone down); those
  // already accepted are still answered. Also from within a computed answer.
  void Refuse();

  std::vector<Received> Requests() const;
  // Requests matching "METHOD /path".
  std::vector<Received> Requests(const std::string& method, const std::string& path) const;
  void ClearRequests();

  // Waits until the stub's threads are idle: the acceptor started and every
  // connection served and its thread joined. A test that forks while the stub
  // runs calls this first, so no stub thread holds an allocator lock the
  // child would inherit.
  void Settle();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
};

}  // namespace quarn::testing

#endif  // QUARN_TESTS_SUPPORT_STUB_GATEWAY_H_
