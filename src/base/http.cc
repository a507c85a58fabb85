#include "base/http.h"

#include <arpa/inet.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <optional>

#include "base/curl_loader.h"
#include "base/file.h"
#include "base/text.h"

namespace quarn::http {

namespace {

using text::FoldASCII;
using text::HexValue;
using text::IsAlnum;
using text::IsAlpha;
using text::IsDigit;
using text::IsHex;

// The library, once Send has checked that it loaded.
const CurlApi& Curl() { return *LoadCurl(nullptr); }

// ---------------------------------------------------------------------------
// URL parsing: what URLParses accepts, and the parts Send needs.

// `s` with its ASCII letters in lower case.
std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = FoldASCII(c);
  return out;
}

enum class Mode { kPath, kHost, kZone, kUserPassword, kFragment };

// Whether byte `c` must be percent-escaped in the part of a URL `mode` names.
bool ShouldEscape(unsigned char c, Mode mode) {
  if (IsAlnum(c)) return false;
  if (mode == Mode::kHost || mode == Mode::kZone) {
    switch (c) {
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+':
      case ',': case ';': case '=': case ':': case '[': case ']': case '<': case '>':
      case '"':
        return false;
    }
  }
  switch (c) {
    case '-': case '_': case '.': case '~':
      return false;
    case '$': case '&': case '+': case ',': case '/': case ':': case ';': case '=':
    case '?': case '@':
      switch (mode) {
        case Mode::kPath: return c == '?';
        case Mode::kUserPassword: return c == '@' || c == '/' || c == '?' || c == ':';
        case Mode::kFragment: return false;
        default: break;
      }
  }
  if (mode == Mode::kFragment) {
    switch (c) {
      case '!': case '(': case ')': case '*':
        return false;
    }
  }
  return true;
}

// Decodes the %XX escapes of `s` into *out (when not null); false with *err
// set for a bad escape, in a host an escape of ASCII other than "%25", and a
// byte a host may not hold.
bool Unescape(std::string_view s, Mode mode, std::string* out, std::string* err) {
  std::string res;
  for (size_t i = 0; i < s.size();) {
    unsigned char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) {
        *err = "invalid URL escape \"" + std::string(s.substr(i, 3)) + "\"";
        return false;
      }
      int v = HexValue(s[i + 1]) << 4 | HexValue(s[i + 2]);
      if (mode == Mode::kHost && HexValue(s[i + 1]) < 8 && s.substr(i, 3) != "%25") {
        *err = "invalid URL escape \"" + std::string(s.substr(i, 3)) + "\"";
        return false;
      }
      if (mode == Mode::kZone && s.substr(i, 3) != "%25" && v != ' ' &&
          ShouldEscape(static_cast<unsigned char>(v), Mode::kHost)) {
        *err = "invalid URL escape \"" + std::string(s.substr(i, 3)) + "\"";
        return false;
      }
      res.push_back(static_cast<char>(v));
      i += 3;
      continue;
    }
    if ((mode == Mode::kHost || mode == Mode::kZone) && c < 0x80 && ShouldEscape(c, mode)) {
      *err = "invalid character \"" + std::string(1, static_cast<char>(c)) + "\" in host name";
      return false;
    }
    res.push_back(static_cast<char>(c));
    ++i;
  }
  if (out) *out = std::move(res);
  return true;
}

// A decoded path percent-escaped: the bytes ShouldEscape(c, Mode::kPath)
// leaves alone besides letters and digits stay as they are.
std::string EscapePath(std::string_view s) { return text::PercentEscape(s, "-_.~$&+,/:;=@"); }

// Whether every byte of a raw path may stand as written on the wire.
bool ValidEncodedPath(std::string_view s) {
  for (unsigned char c : s) {
    switch (c) {
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+':
      case ',': case ';': case '=': case ':': case '@': case '[': case ']': case '%':
        continue;
      default:
        if (ShouldEscape(c, Mode::kPath)) return false;
    }
  }
  return true;
}

bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (unsigned char c : port.substr(1)) {
    if (!IsDigit(c)) return false;
  }
  return true;
}

bool ValidUserinfo(std::string_view s) {
  for (unsigned char c : s) {
    if (IsAlnum(c)) continue;
    if (std::strchr("-._:~!$&'()*+,;=%@", c) == nullptr || c == 0) return false;
  }
  return true;
}

bool ParseHost(std::string_view host, std::string* err) {
  if (!host.empty() && host[0] == '[') {
    size_t i = host.rfind(']');
    if (i == std::string_view::npos) {
      *err = "missing ']' in host";
      return false;
    }
    std::string_view colonPort = host.substr(i + 1);
    if (!ValidOptionalPort(colonPort)) {
      *err = "invalid port \"" + std::string(colonPort) + "\" after host";
      return false;
    }
    size_t zone = host.substr(0, i).find("%25");
    if (zone != std::string_view::npos) {
      return Unescape(host.substr(0, zone), Mode::kHost, nullptr, err) &&
             Unescape(host.substr(zone, i - zone), Mode::kZone, nullptr, err) &&
             Unescape(host.substr(i), Mode::kHost, nullptr, err);
    }
  } else if (size_t i = host.rfind(':'); i != std::string_view::npos) {
    std::string_view colonPort = host.substr(i);
    if (!ValidOptionalPort(colonPort)) {
      *err = "invalid port \"" + std::string(colonPort) + "\" after host";
      return false;
    }
  }
  return Unescape(host, Mode::kHost, nullptr, err);
}

struct URL {
  std::string scheme;  // lower case
  std::string opaque;
  bool hasAuthority = false;
  std::string userinfo;  // raw
  bool hasUserinfo = false;
  std::string host;      // raw, port included
  std::string rawPath;   // as written
  std::string path;      // decoded
  std::string query;     // raw
  bool forceQuery = false;

  // The path as it goes on the wire: as written when that is valid, else re-escaped.
  std::string EscapedPath() const {
    if (ValidEncodedPath(rawPath)) return rawPath;  // % escapes were validated
    return EscapePath(path);
  }
  // The host without brackets, and the port ("" when none): the digits after
  // the last ":" when only digits follow it.
  void SplitHostPort(std::string* hostname, std::string* port) const {
    std::string_view h = host;
    size_t colon = h.rfind(':');
    port->clear();
    if (colon != std::string_view::npos && ValidOptionalPort(h.substr(colon))) {
      *port = std::string(h.substr(colon + 1));
      h = h.substr(0, colon);
    }
    if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
    *hostname = std::string(h);
  }
};

std::optional<URL> ParseURL(std::string_view raw, std::string* err) {
  std::string_view fragment;
  bool hasFragment = false;
  if (size_t hash = raw.find('#'); hash != std::string_view::npos) {
    fragment = raw.substr(hash + 1);
    hasFragment = true;
    raw = raw.substr(0, hash);
  }
  for (unsigned char c : raw) {
    if (c < 0x20 || c == 0x7f) {
      *err = "net/url: invalid control character in URL";
      return std::nullopt;
    }
  }
  URL u;
  if (raw == "*") {
    u.rawPath = u.path = "*";
    return u;
  }
  std::string_view rest = raw;
  for (size_t i = 0; i < raw.size(); ++i) {
    unsigned char c = raw[i];
    if (IsAlpha(c)) continue;
    if (IsDigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) {
        *err = "missing protocol scheme";
        return std::nullopt;
      }
      u.scheme = ToLower(raw.substr(0, i));
      rest = raw.substr(i + 1);
    }
    break;
  }
  size_t q = rest.find('?');
  if (q != std::string_view::npos && q == rest.size() - 1) {
    u.forceQuery = true;
    rest = rest.substr(0, q);
  } else if (q != std::string_view::npos) {
    u.query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (rest.empty() || rest[0] != '/') {
    if (!u.scheme.empty()) {
      u.opaque = std::string(rest);
      return u;
    }
    std::string_view segment = rest.substr(0, rest.find('/'));
    if (segment.find(':') != std::string_view::npos) {
      *err = "first path segment in URL cannot contain colon";
      return std::nullopt;
    }
  }
  if ((!u.scheme.empty() || rest.substr(0, 3) != "///") && rest.substr(0, 2) == "//") {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (size_t slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    u.hasAuthority = true;
    size_t at = authority.rfind('@');
    std::string_view host = at == std::string_view::npos ? authority : authority.substr(at + 1);
    if (!ParseHost(host, err)) return std::nullopt;
    u.host = std::string(host);
    if (at != std::string_view::npos) {
      std::string_view userinfo = authority.substr(0, at);
      if (!ValidUserinfo(userinfo)) {
        *err = "net/url: invalid userinfo";
        return std::nullopt;
      }
      size_t colon = userinfo.find(':');
      if (!Unescape(userinfo.substr(0, colon), Mode::kUserPassword, nullptr, err)) {
        return std::nullopt;
      }
      if (colon != std::string_view::npos &&
          !Unescape(userinfo.substr(colon + 1), Mode::kUserPassword, nullptr, err)) {
        return std::nullopt;
      }
      u.userinfo = std::string(userinfo);
      u.hasUserinfo = true;
    }
  }
  if (!Unescape(rest, Mode::kPath, &u.path, err)) return std::nullopt;
  u.rawPath = std::string(rest);
  if (hasFragment && !Unescape(fragment, Mode::kFragment, nullptr, err)) return std::nullopt;
  return u;
}

// The URL as errors show it: the password of its user information as "***".
std::string RedactedURL(std::string_view raw) {
  std::string s(raw);
  size_t start = s.find("://");
  if (start == std::string::npos) return s;
  start += 3;
  size_t end = s.find_first_of("/?#", start);
  if (end == std::string::npos) end = s.size();
  size_t at = s.rfind('@', end - 1);
  if (at == std::string::npos || at < start) return s;
  size_t colon = s.find(':', start);
  if (colon == std::string::npos || colon > at) return s;
  return s.substr(0, colon + 1) + "***" + s.substr(at);
}

// ---------------------------------------------------------------------------
// Proxy selection from the environment (see ProxyFor).

struct IP {
  std::array<unsigned char, 16> b{};  // IPv4 kept as IPv4-mapped IPv6
  bool v4 = false;
};

// An IPv4 or IPv6 address (no zones, no leading zeros in IPv4).
std::optional<IP> ParseIP(const std::string& s) {
  IP ip;
  unsigned char v4[4];
  if (inet_pton(AF_INET, s.c_str(), v4) == 1) {
    ip.b[10] = ip.b[11] = 0xff;
    std::memcpy(&ip.b[12], v4, 4);
    ip.v4 = true;
    return ip;
  }
  if (inet_pton(AF_INET6, s.c_str(), ip.b.data()) == 1) {
    static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    ip.v4 = std::memcmp(ip.b.data(), kMapped, 12) == 0;
    return ip;
  }
  return std::nullopt;
}

bool IsLoopback(const IP& ip) {
  if (ip.v4) return ip.b[12] == 127;
  static const std::array<unsigned char, 16> kOne = {0, 0, 0, 0, 0, 0, 0, 0,
                                                      0, 0, 0, 0, 0, 0, 0, 1};
  return ip.b == kOne;
}

struct Cidr {
  IP net;
  int bits = 0;  // prefix length in the family's own width
  bool Contains(const IP& ip) const {
    if (net.v4 != ip.v4) return false;
    int offset = net.v4 ? 12 : 0;
    for (int i = 0; i < bits; ++i) {
      int byte = offset + i / 8, mask = 0x80 >> (i % 8);
      if ((net.b[byte] & mask) != (ip.b[byte] & mask)) return false;
    }
    return true;
  }
};

std::optional<Cidr> ParseCidr(const std::string& s) {
  size_t slash = s.find('/');
  if (slash == std::string::npos) return std::nullopt;
  auto ip = ParseIP(s.substr(0, slash));
  std::string n = s.substr(slash + 1);
  if (!ip || n.empty() || n.size() > 3) return std::nullopt;
  for (unsigned char c : n) {
    if (!IsDigit(c)) return std::nullopt;
  }
  int bits = std::atoi(n.c_str());
  bool writtenAsV6 = s.substr(0, slash).find(':') != std::string::npos;
  if (bits > (writtenAsV6 ? 128 : 32)) return std::nullopt;
  // An IPv4-mapped network written in IPv6 form masks the IPv4 part only.
  if (ip->v4 && writtenAsV6) bits = bits > 96 ? bits - 96 : 0;
  return Cidr{*ip, bits};
}

// "host:port" or "[host]:port" split in two; false when there is no port, a
// bracket is out of place or an unbracketed host holds a colon.
bool SplitHostPort(const std::string& hostport, std::string* host, std::string* port) {
  size_t colon = hostport.rfind(':');
  if (colon == std::string::npos) return false;
  if (!hostport.empty() && hostport[0] == '[') {
    size_t end = hostport.find(']');
    if (end == std::string::npos) return false;
    if (end + 1 != colon) return false;
    *host = hostport.substr(1, end - 1);
  } else {
    *host = hostport.substr(0, colon);
    if (host->find(':') != std::string::npos) return false;  // too many colons
  }
  if (host->find_first_of("[]") != std::string::npos) return false;
  *port = hostport.substr(colon + 1);
  if (port->find_first_of("[]") != std::string::npos) return false;
  return true;
}

std::string EnvAny(const char* upper, const char* lower) {
  for (const char* name : {upper, lower}) {
    const char* v = std::getenv(name);
    if (v != nullptr && *v != '\0') return v;
  }
  return "";
}

// The proxy URL a variable's value names: as it is when its scheme is http,
// https or socks5, else "http://" + value; "" when unset or unusable.
std::string ParseProxy(const std::string& value) {
  if (value.empty()) return "";
  std::string err;
  auto u = ParseURL(value, &err);
  if (!u || (u->scheme != "http" && u->scheme != "https" && u->scheme != "socks5")) {
    std::string withScheme = "http://" + value;
    if (ParseURL(withScheme, &err)) return withScheme;
  }
  if (!u) return "";
  return value;
}

// Whether NO_PROXY (or loopback) exempts host:port.
bool UseProxy(const std::string& hostname, const std::string& port) {
  if (hostname == "localhost") return false;
  auto ip = ParseIP(hostname);
  if (ip && IsLoopback(*ip)) return false;
  std::string host = ToLower(hostname);
  std::string noProxy = EnvAny("NO_PROXY", "no_proxy");
  size_t start = 0;
  while (start <= noProxy.size()) {
    size_t comma = noProxy.find(',', start);
    if (comma == std::string::npos) comma = noProxy.size();
    std::string p = noProxy.substr(start, comma - start);
    start = comma + 1;
    size_t b = p.find_first_not_of(" \t\r\n\v\f");
    size_t e = p.find_last_not_of(" \t\r\n\v\f");
    p = b == std::string::npos ? "" : ToLower(p.substr(b, e - b + 1));
    if (p.empty()) continue;
    if (p == "*") return false;
    if (auto cidr = ParseCidr(p)) {
      if (ip && cidr->Contains(*ip)) return false;
      continue;
    }
    std::string phost, pport;
    if (SplitHostPort(p, &phost, &pport)) {
      if (phost.empty()) continue;
      if (phost.front() == '[' && phost.back() == ']') phost = phost.substr(1, phost.size() - 2);
    } else {
      phost = p;
    }
    if (auto pip = ParseIP(phost)) {
      if (ip && pip->b == ip->b && (pport.empty() || pport == port)) return false;
      continue;
    }
    if (phost.empty()) continue;
    if (phost.compare(0, 2, "*.") == 0) phost = phost.substr(1);
    bool matchHost = false;
    if (phost[0] != '.') {
      matchHost = true;
      phost = "." + phost;
    }
    bool suffix = host.size() >= phost.size() &&
                  host.compare(host.size() - phost.size(), phost.size(), phost) == 0;
    if ((suffix || (matchHost && host == phost.substr(1))) &&
        (pport.empty() || pport == port)) {
      return false;
    }
  }
  return true;
}

struct ProxyChoice {
  std::string url;        // "" for a direct connection
  bool refused = false;   // CGI environment with an http proxy configured
};

ProxyChoice ChooseProxy(const URL& u) {
  ProxyChoice choice;
  std::string proxy;
  if (u.scheme == "https") {
    proxy = ParseProxy(EnvAny("HTTPS_PROXY", "https_proxy"));
  } else if (u.scheme == "http") {
    proxy = ParseProxy(EnvAny("HTTP_PROXY", "http_proxy"));
    const char* cgi = std::getenv("REQUEST_METHOD");
    if (!proxy.empty() && cgi != nullptr && *cgi != '\0') {
      choice.refused = true;
      return choice;
    }
  }
  if (proxy.empty()) return choice;
  std::string hostname, port;
  u.SplitHostPort(&hostname, &port);
  if (port.empty()) port = u.scheme == "https" ? "443" : "80";
  if (!UseProxy(hostname, port)) return choice;
  // Through a SOCKS5 proxy the proxy resolves the host name.
  if (ToLower(proxy.substr(0, 9)) == "socks5://") proxy = "socks5h://" + proxy.substr(9);
  choice.url = proxy;
  return choice;
}

// ---------------------------------------------------------------------------
// Headers.

bool IsTokenChar(unsigned char c) {
  return IsAlnum(c) || (c != 0 && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr);
}

bool ValidHeaderName(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (!IsTokenChar(c)) return false;
  }
  return true;
}

bool ValidHeaderValue(std::string_view value) {
  for (unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

// A valid header name in canonical form: the first letter and each letter
// after "-" upper case, the others lower case ("x-quarn-api-key" as
// "X-Quarn-Api-Key").
std::string CanonicalName(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    else if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

std::string_view TrimSpaceTab(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return v;
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (FoldASCII(a[i]) != FoldASCII(b[i])) return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// Sending.

// Where the answer body goes while libcurl reads it (decoded). Refusing a
// chunk (a count other than the chunk's size) ends the transfer at once.
struct BodySink {
  std::string* body;
  bool tooLarge = false;     // the body would pass kMaxAnswerBody
  bool outOfMemory = false;  // no memory for the body; thrown once libcurl is done
};

// Past this size the body gets room for kMaxAnswerBody at once: pages are
// only touched as the body fills them, and no chain of freed doublings stays
// behind in the process.
constexpr size_t kBodyGrowthLimit = 1u << 20;

size_t AppendBody(char* data, size_t size, size_t n, void* userp) {
  auto* sink = static_cast<BodySink*>(userp);
  std::string& body = *sink->body;
  const size_t len = size * n;
  if (len > kMaxAnswerBody - body.size()) {
    sink->tooLarge = true;
    return 0;
  }
  try {
    if (body.size() + len > body.capacity() && body.size() + len > kBodyGrowthLimit) {
      body.reserve(kMaxAnswerBody);
    }
    body.append(data, len);
  } catch (const std::bad_alloc&) {  // must not unwind through libcurl
    sink->outOfMemory = true;
    return 0;
  }
  return len;
}

struct CurlList {
  curl_slist* head = nullptr;
  ~CurlList() { Curl().slist_free_all(head); }
  bool Add(const std::string& line) {
    curl_slist* next = Curl().slist_append(head, line.c_str());
    if (next == nullptr) return false;
    head = next;
    return true;
  }
};

struct Easy {
  CURL* h = Curl().easy_init();
  ~Easy() {
    if (h != nullptr) Curl().easy_cleanup(h);
  }
};

// The cause of a transfer that got no answer: "dial tcp host:port: connect:
// <errno text>", "dial tcp: lookup <host>: no such host", a time-out as
// "context deadline exceeded (Client.Timeout exceeded while awaiting headers)",
// "EOF" for a connection closed without an answer, else libcurl's words.
std::string DescribeSendError(CURL* h, CURLcode rc, const char* errbuf, const URL& u) {
  long osErrno = 0;
  Curl().easy_getinfo(h, CURLINFO_OS_ERRNO, &osErrno);
  std::string hostname, port;
  u.SplitHostPort(&hostname, &port);
  if (port.empty()) port = u.scheme == "https" ? "443" : "80";
  switch (rc) {
    case CURLE_OPERATION_TIMEDOUT:
      return "context deadline exceeded (Client.Timeout exceeded while awaiting headers)";
    case CURLE_COULDNT_CONNECT:
      if (osErrno != 0) {
        return "dial tcp " + hostname + ":" + port + ": connect: " + file::ErrnoText(static_cast<int>(osErrno));
      }
      break;
    case CURLE_COULDNT_RESOLVE_HOST:
      return "dial tcp: lookup " + hostname + ": no such host";
    case CURLE_GOT_NOTHING:
      return "EOF";
    default:
      break;
  }
  return *errbuf != '\0' ? std::string(errbuf) : std::string(Curl().easy_strerror(rc));
}

// The cause of an answer whose body could not be read whole: a time-out,
// "unexpected EOF" for a body cut short, "gzip: invalid header", else
// libcurl's words.
std::string DescribeBodyError(CURLcode rc, const char* errbuf) {
  switch (rc) {
    case CURLE_OPERATION_TIMEDOUT:
      return "context deadline exceeded (Client.Timeout or context cancellation while reading "
             "body)";
    case CURLE_PARTIAL_FILE:
      return "unexpected EOF";
    case CURLE_BAD_CONTENT_ENCODING:
      return "gzip: invalid header";
    default:
      break;
  }
  return *errbuf != '\0' ? std::string(errbuf) : std::string(Curl().easy_strerror(rc));
}

// The prefix of a request's error: `Get "http://host/path": `.
std::string Op(const Request& req) {
  std::string op = ToLower(req.method);
  if (!op.empty() && op[0] >= 'a' && op[0] <= 'z') op[0] = static_cast<char>(op[0] - 'a' + 'A');
  return op + " " + text::Quote(RedactedURL(req.url)) + ": ";
}

bool MethodWantsBody(const std::string& method) {
  return method == "POST" || method == "PUT" || method == "PATCH";
}

// Why the request cannot be sent as it stands, checked before anything is:
// a bad header name or value, a scheme other than http and https, a bad
// method, no host. "" when it can.
std::string Refusal(const Request& req, const URL& u) {
  for (const auto& [name, value] : req.headers) {
    if (!ValidHeaderName(name)) return "net/http: invalid header field name";
    if (!ValidHeaderValue(value)) {
      return "net/http: invalid header field value for \"" + name + "\"";
    }
  }
  if (u.scheme != "http" && u.scheme != "https") {
    return "unsupported protocol scheme \"" + u.scheme + "\"";
  }
  if (!ValidHeaderName(req.method)) return "net/http: invalid method \"" + req.method + "\"";
  if (u.host.empty()) return "http: no Host in request URL";
  return "";
}

// The URL handed to libcurl: the path as it goes on the wire, the query
// verbatim, no fragment.
std::string WireURL(const URL& u) {
  std::string wire = u.scheme + "://";
  if (u.hasUserinfo) wire += u.userinfo + "@";
  wire += u.host;
  wire += u.EscapedPath();
  if (u.forceQuery || !u.query.empty()) wire += "?" + u.query;
  return wire;
}

// The request's header lines, names canonical and values trimmed; an empty
// "Accept:", "Expect:" and, with a body, "Content-Type:" keep libcurl from
// adding its own. False when out of memory.
bool AddHeaders(const Request& req, bool wantBody, CurlList* list) {
  bool hasContentType = false, hasAccept = false, hasExpect = false;
  for (const auto& [name, value] : req.headers) {
    hasContentType |= EqualFold(name, "Content-Type");
    hasAccept |= EqualFold(name, "Accept");
    hasExpect |= EqualFold(name, "Expect");
    std::string_view v = TrimSpaceTab(value);
    std::string line = CanonicalName(name);
    line += v.empty() ? ";" : ": " + std::string(v);
    if (!list->Add(line)) return false;
  }
  if (!hasAccept && !list->Add("Accept:")) return false;
  if (!hasExpect && !list->Add("Expect:")) return false;
  if (wantBody && !hasContentType && !list->Add("Content-Type:")) return false;
  return true;
}

// The transfer's options: one overall time-out, http and https only, the path
// as given, no redirects, gzip, a fresh connection, exactly the proxy chosen
// (none of libcurl's own choosing), the certificates SSL_CERT_FILE and
// SSL_CERT_DIR name, and the method with its body.
void SetOptions(CURL* h, const Request& req, const std::string& wire, const std::string& proxy,
                bool wantBody) {
  Curl().easy_setopt(h, CURLOPT_URL, wire.c_str());
  Curl().easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  Curl().easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(req.timeout.count()));
  Curl().easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  Curl().easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  Curl().easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
  Curl().easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  Curl().easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "gzip");
  Curl().easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  Curl().easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
  Curl().easy_setopt(h, CURLOPT_PROXY, proxy.c_str());
  Curl().easy_setopt(h, CURLOPT_NOPROXY, "");
  if (const char* f = std::getenv("SSL_CERT_FILE"); f != nullptr && *f != '\0') {
    Curl().easy_setopt(h, CURLOPT_CAINFO, f);
  }
  if (const char* d = std::getenv("SSL_CERT_DIR"); d != nullptr && *d != '\0') {
    Curl().easy_setopt(h, CURLOPT_CAPATH, d);
  }
  if (req.method == "HEAD") {
    Curl().easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (wantBody) {
    Curl().easy_setopt(h, CURLOPT_POST, 1L);
    Curl().easy_setopt(h, CURLOPT_POSTFIELDS, req.body.data());
    Curl().easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    if (req.method != "POST") Curl().easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  } else if (req.method != "GET") {
    Curl().easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
}

// What a finished transfer came to: an answer; no answer (kSend, the failure
// described as the request's); or an answer whose body could not be read
// whole (kReadBody).
void Classify(CURL* h, CURLcode rc, const char* errbuf, const BodySink& sink, const Request& req,
              const URL& u, Response* resp) {
  long status = 0;
  Curl().easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  resp->status = static_cast<int>(status);
  if (rc == CURLE_OK) return;
  resp->timedOut = rc == CURLE_OPERATION_TIMEDOUT;
  if (status == 0) {
    resp->body.clear();
    resp->failure = Failure::kSend;
    resp->error = Op(req) + DescribeSendError(h, rc, errbuf, u);
    return;
  }
  resp->failure = Failure::kReadBody;
  resp->error = sink.tooLarge ? "http: response body too large" : DescribeBodyError(rc, errbuf);
}

}  // namespace

void Request::SetHeader(std::string_view name, std::string_view value) {
  for (auto it = headers.begin(); it != headers.end();) {
    if (EqualFold(it->first, name)) {
      it = headers.erase(it);
    } else {
      ++it;
    }
  }
  headers.emplace_back(std::string(name), std::string(value));
}

void GlobalInit() { LoadCurl(nullptr); }

std::string EscapePathSegment(std::string_view segment) {
  return text::PercentEscape(segment, "-._~");
}

bool URLParses(std::string_view url) {
  std::string err;
  return ParseURL(url, &err).has_value();
}

std::string ProxyFor(std::string_view url) {
  std::string err;
  auto u = ParseURL(url, &err);
  if (!u) return "";
  return ChooseProxy(*u).url;
}

Response Send(const Request& req) {
  Response resp;
  auto fail = [&](Failure f, std::string why) {
    resp.failure = f;
    resp.error = Op(req) + why;
    return resp;
  };

  std::string err;
  std::optional<URL> u = ParseURL(req.url, &err);
  if (!u) {
    resp.failure = Failure::kBuild;
    std::string raw = req.url.substr(0, req.url.find('#'));
    resp.error = "parse " + text::Quote(RedactedURL(raw)) + ": " + err;
    return resp;
  }
  std::string loadError;
  if (LoadCurl(&loadError) == nullptr) return fail(Failure::kSend, loadError);

  // Everything below fails before anything is sent.
  if (std::string why = Refusal(req, *u); !why.empty()) return fail(Failure::kSend, why);
  ProxyChoice proxy = ChooseProxy(*u);
  if (proxy.refused) {
    return fail(Failure::kSend,
                "proxyconnect: refusing to use HTTP_PROXY value in CGI environment");
  }
  Easy easy;
  if (easy.h == nullptr) return fail(Failure::kSend, "cannot create a transfer");
  const bool wantBody = !req.body.empty() || MethodWantsBody(req.method);
  CurlList headers;
  if (!AddHeaders(req, wantBody, &headers)) return fail(Failure::kSend, "out of memory");

  CURL* h = easy.h;
  SetOptions(h, req, WireURL(*u), proxy.url, wantBody);
  char errbuf[CURL_ERROR_SIZE] = {0};
  BodySink sink{&resp.body};
  Curl().easy_setopt(h, CURLOPT_HTTPHEADER, headers.head);
  Curl().easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  Curl().easy_setopt(h, CURLOPT_WRITEFUNCTION, AppendBody);
  Curl().easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  CURLcode rc = Curl().easy_perform(h);
  if (sink.outOfMemory) throw std::bad_alloc();
  Classify(h, rc, errbuf, sink, req, *u, &resp);
  return resp;
}

}  // namespace quarn::http
