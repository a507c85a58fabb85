/*
 * Tests the hook's gateway conventions: the gating time-out parsed from QUARN_TIMEOUT_MS, the base
 * URL override, requests built from the environment, and the observability headers. ScopedEnv sets
 * or unsets each variable for one case or block only, so cases do not leak environment into each
 * other.
 */
#include "hook/gateway.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "policy/adapter_version.h"
#include "tests/support/scoped_env.h"

namespace quarn::hook {
namespace {

using quarn::testing::ScopedEnv;

// Returns the value of the first header whose name matches exactly, or nullopt when none does.
std::optional<std::string> Header(const http::Request& req, std::string_view name) {
  for (const auto& [k, v] : req.headers) {
    if (k == name) return v;
  }
  return std::nullopt;
}

TEST(GatingHTTPTimeoutTest, Table) {
  using std::chrono::milliseconds;
  const milliseconds kDefault(15000);
  // Surrounding whitespace and a leading + are accepted. Fractions, exponents, units, hex, inner
  // spaces, zero and negatives all give 15 s. 9223372036854775808 is 2^63, one past the int64
  // maximum, so it fails to parse rather than being clamped.
  const struct {
    std::optional<std::string> value;
    milliseconds want;
  } cases[] = {
      {std::nullopt, kDefault},
      {"", kDefault},
      {"250", milliseconds(250)},
      {"  250 \n", milliseconds(250)},
      {"+250", milliseconds(250)},
      {"1", milliseconds(1)},
      {"0", kDefault},
      {"-5", kDefault},
      {"2.5", kDefault},
      {"1e3", kDefault},
      {"abc", kDefault},
      {"250ms", kDefault},
      {"0x10", kDefault},
      {"2 50", kDefault},
      {"9223372036854775808", kDefault},  // beyond int64: not a number
      {"-9223372036854775809", kDefault},
      {"86400000", milliseconds(86400000)},  // no upper bound at a day
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("<unset>"));
    ScopedEnv e("QUARN_TIMEOUT_MS", c.value);
    EXPECT_EQ(GatingHTTPTimeout(), c.want);
  }
}

TEST(GatingHTTPTimeoutTest, HugeValuesStayPositiveAndUsable) {
  // 9223372036854775807 (the int64 maximum) and 9e15 ms (about 285,000 years) are both clamped to
  // the cap of 3,153,600,000,000 ms.
  for (const char* v : {"9223372036854775807", "9000000000000000"}) {
    SCOPED_TRACE(v);
    ScopedEnv e("QUARN_TIMEOUT_MS", v);
    auto t = GatingHTTPTimeout();
    EXPECT_GE(t, std::chrono::hours(24 * 365 * 50));
    // A deadline from now must still be representable on a nanosecond clock.
    auto deadline = std::chrono::steady_clock::now() +
                    std::chrono::duration_cast<std::chrono::nanoseconds>(t);
    EXPECT_GT(deadline, std::chrono::steady_clock::now());
  }
}

TEST(GatewayBaseURLTest, UntrimmedOverrideElseDefault) {
  {
    // Unset and empty both give the built-in default.
    ScopedEnv e("QUARN_GATEWAY_URL", std::nullopt);
    EXPECT_EQ(GatewayBaseURL(), "https://gateway.quarn.dev");
  }
  {
    ScopedEnv e("QUARN_GATEWAY_URL", "");
    EXPECT_EQ(GatewayBaseURL(), kDefaultGatewayURL);
  }
  {
    // Surrounding whitespace is kept, since only an exactly empty value falls back.
    ScopedEnv e("QUARN_GATEWAY_URL", " http://127.0.0.1:9/ ");
    EXPECT_EQ(GatewayBaseURL(), " http://127.0.0.1:9/ ");
  }
}

TEST(NewGatewayRequestFromEnvTest, ConcatenatesPathAndSetsKeyAndContentType) {
  // Base and path are concatenated plainly, so a trailing slash and a leading slash give "//".
  ScopedEnv url("QUARN_GATEWAY_URL", "http://127.0.0.1:8080/");
  ScopedEnv key("QUARN_API_KEY", " k-123 ");
  http::Request post = NewGatewayRequestFromEnv("POST", "/v1/tool/evaluate",
                                                std::chrono::milliseconds(250), R"({"a":1})");
  EXPECT_EQ(post.method, "POST");
  EXPECT_EQ(post.url, "http://127.0.0.1:8080//v1/tool/evaluate");
  EXPECT_EQ(post.timeout, std::chrono::milliseconds(250));
  EXPECT_EQ(post.body, R"({"a":1})");
  // The key is sent exactly as the environment holds it, including surrounding spaces.
  EXPECT_EQ(Header(post, "X-Quarn-Api-Key"), " k-123 ");  // as the environment holds it
  EXPECT_EQ(Header(post, "Content-Type"), "application/json");

  // A request without a body gets no Content-Type, and the builder adds no observability headers.
  http::Request get = NewGatewayRequestFromEnv("GET", "/v1/orgs/me", std::chrono::seconds(5));
  EXPECT_EQ(get.url, "http://127.0.0.1:8080//v1/orgs/me");
  EXPECT_EQ(Header(get, "Content-Type"), std::nullopt);
  EXPECT_EQ(Header(get, "X-Quarn-Agent-Id"), std::nullopt);
}

TEST(SetObservabilityHeadersTest, AgentSessionAndAdapter) {
  ScopedEnv id("QUARN_AGENT_ID", " builder-7 ");
  http::Request req;
  SetObservabilityHeaders(&req, "");
  // The agent id comes back trimmed here, unlike the session id below.
  EXPECT_EQ(Header(req, "X-Quarn-Agent-Id"), "builder-7");
  EXPECT_EQ(Header(req, "X-Quarn-Session-Id"), std::nullopt);
  EXPECT_EQ(Header(req, "X-Quarn-Adapter"), "quarn-claude-code/0.2.0");

  // Replaces earlier values; the session id is taken untrimmed.
  policy::SetAdapterVersion("1.4.2");
  // Setting the headers again replaces each value in place; the final count of 3 shows no
  // duplicates were added.
  SetObservabilityHeaders(&req, " s-1 ");
  // The adapter version is process-wide, so it is restored before any assertion can affect later
  // tests.
  policy::SetAdapterVersion(policy::kDefaultAdapterVersion);
  EXPECT_EQ(Header(req, "X-Quarn-Session-Id"), " s-1 ");
  EXPECT_EQ(Header(req, "X-Quarn-Adapter"), "quarn-claude-code/1.4.2");
  EXPECT_EQ(req.headers.size(), 3u);
}

}  // namespace
}  // namespace quarn::hook
