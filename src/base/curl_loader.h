// libcurl, loaded on first use. Most hook calls are decided from local state
// and never send a request; loading libcurl and the thirty-odd libraries it
// pulls in would cost them several milliseconds at start.
#ifndef QUARN_BASE_CURL_LOADER_H_
#define QUARN_BASE_CURL_LOADER_H_

#include <curl/curl.h>

#include <string>

namespace quarn::http {

struct CurlApi {
  decltype(&curl_global_init) global_init;
  decltype(&curl_easy_init) easy_init;
  decltype(&curl_easy_cleanup) easy_cleanup;
  decltype(&curl_easy_setopt) easy_setopt;
  decltype(&curl_easy_getinfo) easy_getinfo;
  decltype(&curl_easy_perform) easy_perform;
  decltype(&curl_easy_strerror) easy_strerror;
  decltype(&curl_slist_append) slist_append;
  decltype(&curl_slist_free_all) slist_free_all;
};

// The loaded and globally initialised library, or nullptr with *error set
// when it cannot be loaded. Safe to call from any thread.
const CurlApi* LoadCurl(std::string* error);

}  // namespace quarn::http

#endif  // QUARN_BASE_CURL_LOADER_H_
