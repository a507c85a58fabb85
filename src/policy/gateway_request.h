// The conventions every request to the governance gateway follows, whichever
// layer sends it: the URL, the API key header, the content type of a JSON body
// and one overall time-out. The observability headers are the sender's to add
// (hook/gateway.h), since only some requests carry them.
#ifndef QUARN_POLICY_GATEWAY_REQUEST_H_
#define QUARN_POLICY_GATEWAY_REQUEST_H_

#include <chrono>
#include <string>
#include <string_view>

#include "base/http.h"

namespace quarn::policy {

// A request to `baseURL` followed by `path` (plain concatenation: a base
// ending in "/" gives a doubled slash), carrying X-Quarn-Api-Key with `apiKey`
// as given (untrimmed; an empty key is an empty header), "Content-Type:
// application/json" when `jsonBody` is not empty, and `timeout`. Nothing is
// checked here: a URL that does not parse comes back from http::Send as
// Failure::kBuild, before anything is sent.
http::Request NewGatewayRequest(std::string_view baseURL, std::string_view apiKey,
                                std::string_view method, std::string_view path,
                                std::chrono::milliseconds timeout, std::string jsonBody = {});

}  // namespace quarn::policy

#endif  // QUARN_POLICY_GATEWAY_REQUEST_H_
