/*
 * Builds the http::Request every gateway call uses: base URL and path joined as written, the API
 * key header, and a JSON content type only when there is a body.
 */
#include "policy/gateway_request.h"

#include <utility>

namespace quarn::policy {

http::Request NewGatewayRequest(std::string_view baseURL, std::string_view apiKey,
                                std::string_view method, std::string_view path,
                                std::chrono::milliseconds timeout, std::string jsonBody) {
  http::Request req;
  req.method = std::string(method);
  req.url = std::string(baseURL);
  req.url += path;
  req.timeout = timeout;
  req.SetHeader("X-Quarn-Api-Key", apiKey);
  if (!jsonBody.empty()) req.SetHeader("Content-Type", "application/json");
  // The body is moved only after its emptiness has decided the content type.
  req.body = std::move(jsonBody);
  return req;
}

}  // namespace quarn::policy
