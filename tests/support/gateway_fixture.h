// A test fixture for in-process code that talks to the gateway: a fresh
// StateEnv and a stub gateway, with HTTP set up once per suite.
#ifndef QUARN_TESTS_SUPPORT_GATEWAY_FIXTURE_H_
#define QUARN_TESTS_SUPPORT_GATEWAY_FIXTURE_H_

#include <string>

#include "base/http.h"
#include "gtest/gtest.h"
#include "tests/support/charter_testenv.h"
#include "tests/support/stub_gateway.h"

namespace quarn::testing {

class GatewayFixture : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { http::GlobalInit(); }

  // Sets the key and agent identity, and points QUARN_GATEWAY_URL at the stub.
  void SignIn(const std::string& key, const std::string& agent) {
    env_.Set("QUARN_API_KEY", key);
    env_.Set("QUARN_AGENT_ID", agent);
    env_.Set("QUARN_GATEWAY_URL", gw_.Url());
  }

  StateEnv env_;
  StubGateway gw_;
};

}  // namespace quarn::testing

#endif  // QUARN_TESTS_SUPPORT_GATEWAY_FIXTURE_H_
