#include "policy/adapter_version.h"

namespace quarn::policy {

namespace {

// Never destroyed: readers may run on background threads while the process exits.
std::string& Version() {
  static std::string& v = *new std::string(kDefaultAdapterVersion);
  return v;
}

}  // namespace

const std::string& AdapterVersion() { return Version(); }

void SetAdapterVersion(std::string_view version) { Version().assign(version); }

std::string CapturedByString() {
  std::string s(kAdapterName);
  s += '@';
  s += AdapterVersion();
  return s;
}

}  // namespace quarn::policy
