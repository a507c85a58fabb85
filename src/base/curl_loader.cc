/*
 * Loads libcurl with dlopen on the first call to LoadCurl, binds its nine entry points into a
 * CurlApi, and runs curl_global_init. The outcome, either the table or an error text, is computed
 * once under std::call_once and kept for the life of the process. Every later call therefore
 * returns the same pointer or the same error.
 */
#include "base/curl_loader.h"

#include <dlfcn.h>

#include <mutex>

namespace quarn::http {
namespace {

constexpr char kCurlLibrary[] = "libcurl.so.4";

// The result of the one load. `ok` points at `api` only after every symbol is bound and global
// initialisation succeeded; otherwise `error` says why.
struct Loaded {
  CurlApi api{};
  const CurlApi* ok = nullptr;
  std::string error;
};

template <class F>
bool Bind(void* lib, const char* name, F* out, std::string* error) {
  *out = reinterpret_cast<F>(dlsym(lib, name));
  if (*out == nullptr) *error = std::string(kCurlLibrary) + ": missing symbol " + name;
  return *out != nullptr;
}

void Load(Loaded* l) {
  // RTLD_NOW resolves the library's symbols at load, so an unresolvable one fails here and not on
  // first use; RTLD_LOCAL keeps them out of the global symbol namespace.
  void* lib = dlopen(kCurlLibrary, RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) {
    const char* why = dlerror();
    l->error = why != nullptr ? why : "cannot load libcurl";
    return;
  }
  CurlApi& a = l->api;
  std::string* e = &l->error;
  // The chain stops at the first missing symbol, whose name Bind has written into the error.
  if (!Bind(lib, "curl_global_init", &a.global_init, e) ||
      !Bind(lib, "curl_easy_init", &a.easy_init, e) ||
      !Bind(lib, "curl_easy_cleanup", &a.easy_cleanup, e) ||
      !Bind(lib, "curl_easy_setopt", &a.easy_setopt, e) ||
      !Bind(lib, "curl_easy_getinfo", &a.easy_getinfo, e) ||
      !Bind(lib, "curl_easy_perform", &a.easy_perform, e) ||
      !Bind(lib, "curl_easy_strerror", &a.easy_strerror, e) ||
      !Bind(lib, "curl_slist_append", &a.slist_append, e) ||
      !Bind(lib, "curl_slist_free_all", &a.slist_free_all, e)) {
    return;
  }
  // This libcurl is built thread-safe, so initialising it here rather than
  // before any thread starts is sound.
  if (a.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
    l->error = "libcurl initialisation failed";
    return;
  }
  l->ok = &l->api;
}

}  // namespace

const CurlApi* LoadCurl(std::string* error) {
  // Allocated and never freed, so no destructor runs at exit and the returned pointer stays valid.
  static Loaded& loaded = *new Loaded;
  static std::once_flag once;
  std::call_once(once, Load, &loaded);
  if (loaded.ok == nullptr && error != nullptr) *error = loaded.error;
  return loaded.ok;
}

}  // namespace quarn::http
