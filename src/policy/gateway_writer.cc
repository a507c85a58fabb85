/*
 * Sends a session's origin event to the gateway as one POST made by the shared request builder,
 * and turns the HTTP outcome into a Status. WriteSessionState only reports that Status on standard
 * error and drops it.
 */
#include "policy/gateway_writer.h"

#include "base/http.h"
#include "base/output.h"
#include "policy/gateway_request.h"

namespace quarn::policy {

void GatewayWriter::WriteSessionState(const OriginCaptured& event) const {
  std::string body = EncodeOriginCaptured(event);
  if (Status s = Send("/v1/sessions/state", body); !s.ok()) {
    output::Err("[QUARN] session state write-through failed: " + s.message() + "\n");
  }
}

Status GatewayWriter::Send(std::string_view path, std::string_view body) const {
  http::Response resp = http::Send(
      NewGatewayRequest(gatewayURL_, apiKey_, "POST", path, timeout_, std::string(body)));
  switch (resp.failure) {
    case http::Failure::kBuild:
      // The build error passes unwrapped, so its message starts with the parser's own text rather
      // than with the "gateway write failed: " prefix that send errors get.
      return Error(resp.error);
    case http::Failure::kSend:
      return Error("gateway write failed: " + resp.error);
    case http::Failure::kReadBody:  // the status arrived; the body is not wanted
    case http::Failure::kNone:
      break;
  }
  // Only 200 through 299 inclusive succeed; a 301 gives "gateway returned 301".
  if (resp.status < 200 || resp.status > 299) {
    return Error("gateway returned " + std::to_string(resp.status));
  }
  return Status::OK();
}

}  // namespace quarn::policy
