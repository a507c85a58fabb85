#include "policy/gateway_request.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quarn::policy {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

TEST(GatewayRequestTest, CarriesTheConventionsAndNothingElse) {
  http::Request post = NewGatewayRequest("http://127.0.0.1:8080", " k-1 ", "POST",
                                         "/v1/sessions/state", std::chrono::seconds(3), "{}");
  EXPECT_EQ(post.method, "POST");
  EXPECT_EQ(post.url, "http://127.0.0.1:8080/v1/sessions/state");
  EXPECT_EQ(post.timeout, std::chrono::seconds(3));
  EXPECT_EQ(post.body, "{}");
  EXPECT_EQ(post.headers,
            (Headers{{"X-Quarn-Api-Key", " k-1 "}, {"Content-Type", "application/json"}}));

  // No body, no content type; the base is taken as written, a trailing slash
  // and a query in the path included; an empty key is still sent.
  http::Request get =
      NewGatewayRequest(" http://h/ ", "", "GET", "/v1/x?a=1", std::chrono::milliseconds(1));
  EXPECT_EQ(get.url, " http://h/ /v1/x?a=1");
  EXPECT_EQ(get.body, "");
  EXPECT_EQ(get.headers, (Headers{{"X-Quarn-Api-Key", ""}}));
}

}  // namespace
}  // namespace quarn::policy
