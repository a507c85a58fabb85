// HTTP client over libcurl: one overall time-out, no retries, no redirects,
// the proxy ProxyFor names and never one for loopback, header names and values
// checked before anything is sent. A request that gets no answer fails as
// "Get \"https://host/path\": <cause>", a password in the URL shown as "***".
#ifndef QUARN_BASE_HTTP_H_
#define QUARN_BASE_HTTP_H_

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quarn::http {

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // sent when non-empty or method is POST, PUT or PATCH
  std::chrono::milliseconds timeout{15000};

  // Replaces any earlier value of the same name (case-insensitive). Names go on
  // the wire in canonical form ("x-quarn-api-key" as "X-Quarn-Api-Key"), values
  // trimmed of spaces and tabs; an empty value is sent as an empty header.
  void SetHeader(std::string_view name, std::string_view value);
};

enum class Failure {
  kNone,       // a status line arrived and the whole body was read
  kBuild,      // the URL does not parse (URLParses): nothing sent
  kSend,       // no answer: bad scheme/host, bad header, DNS, refused, TLS, time-out
  kReadBody,   // a status arrived but the body could not be read (or passed kMaxAnswerBody)
};

// The longest answer body Send keeps, counted after decoding (gzip): a longer
// answer ends its transfer as soon as the bound is passed and comes back as
// Failure::kReadBody, so neither a huge body nor a small one that inflates
// hugely can grow the process.
inline constexpr size_t kMaxAnswerBody = 32u << 20;

struct Response {
  Failure failure = Failure::kNone;
  std::string error;  // description of the failure (engine text; never compared)
  int status = 0;     // HTTP status, when one arrived
  bool timedOut = false;  // the request's time-out ended it (with or without an answer)
  std::string body;

  bool ok() const { return failure == Failure::kNone; }
};

// Loads and initialises libcurl now. Optional: Send does it on first use.
// A test that forks after starting threads calls it first.
void GlobalInit();

Response Send(const Request& req);

// One path segment of a URL that is put together by concatenation: ASCII
// letters, digits and "-._~" stay, every other byte ("/", "?", "#" and "%"
// among them) becomes %XX, so the segment can name nothing but itself.
std::string EscapePathSegment(std::string_view segment);

// Whether `url` parses, the check before Send builds a request: no control
// character; "%" only before two hexadecimal digits; a scheme, if any, of a
// letter and then letters, digits, "+", "-" and "."; no ":" in the first
// segment of a path without a scheme; an authority's user information and
// host of the characters each may hold, an IPv6 address in brackets (with an
// optional "%25" zone) and a port of digits only.
bool URLParses(std::string_view url);
// The proxy Send uses for `url`, from the process environment, or "" for a
// direct connection: HTTPS_PROXY for https and HTTP_PROXY for http URLs (each
// also in lower case, the upper-case name first; a value without the scheme
// http, https or socks5 is read as "http://" + value). None for "localhost",
// a loopback address, or a host NO_PROXY (no_proxy) exempts: "*", an address
// or a CIDR range, or a name with its subdomains (only the subdomains after a
// leading "." or "*."), each with an optional port. "" too when the URL does
// not parse, or when Send refuses the request (REQUEST_METHOD set while an
// http proxy is configured for an http:// URL).
std::string ProxyFor(std::string_view url);

}  // namespace quarn::http

#endif  // QUARN_BASE_HTTP_H_
