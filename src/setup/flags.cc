#include "setup/flags.h"

#include <algorithm>

#include "base/text.h"

namespace quarn::setup {

void FlagSet::Bool(const std::string& name, bool* target, bool def, const std::string& usage) {
  *target = def;
  flags_.push_back(Flag{name, true, target, nullptr, def ? "true" : "false", usage});
}

void FlagSet::String(const std::string& name, std::string* target, const std::string& def,
                     const std::string& usage) {
  *target = def;
  flags_.push_back(Flag{name, false, nullptr, target, def, usage});
}

FlagSet::Flag* FlagSet::Find(const std::string& name) {
  for (Flag& f : flags_) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

std::string FlagSet::ParseOne(const std::vector<std::string>& args, size_t* i, bool* stop,
                              bool* help) {
  const std::string& s = args[*i];
  if (s.size() < 2 || s[0] != '-') {
    *stop = true;
    return "";
  }
  size_t dashes = 1;
  if (s[1] == '-') {
    dashes = 2;
    if (s.size() == 2) {  // "--" ends the flags and is consumed
      ++*i;
      *stop = true;
      return "";
    }
  }
  std::string name = s.substr(dashes);
  if (name.empty() || name[0] == '-' || name[0] == '=') return "bad flag syntax: " + s;
  ++*i;

  bool hasValue = false;
  std::string value;
  if (size_t eq = name.find('=', 1); eq != std::string::npos) {
    value = name.substr(eq + 1);
    name.resize(eq);
    hasValue = true;
  }
  Flag* f = Find(name);
  if (f == nullptr) {
    if (name == "help" || name == "h") {
      *help = true;
      return "";
    }
    return "flag provided but not defined: -" + name;
  }
  if (f->isBool) {
    if (!hasValue) {
      *f->b = true;
      return "";
    }
    Result<bool> b = text::ParseBool(value);
    if (!b.ok())
      return "invalid boolean value " + text::Quote(value) + " for -" + name + ": parse error";
    *f->b = *b;
    return "";
  }
  if (!hasValue) {
    if (*i >= args.size()) return "flag needs an argument: -" + name;
    value = args[*i];
    ++*i;
  }
  *f->s = value;
  return "";
}

bool FlagSet::Parse(const std::vector<std::string>& args, const output::Sink& err) {
  rest_.clear();
  size_t i = 0;
  while (i < args.size()) {
    bool stop = false, help = false;
    std::string error = ParseOne(args, &i, &stop, &help);
    if (help) {
      err(Usage());
      return false;
    }
    if (!error.empty()) {
      err(error + "\n");
      err(Usage());
      return false;
    }
    if (stop) break;
  }
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return true;
}

std::string FlagSet::Usage() const {
  std::vector<const Flag*> sorted;
  for (const Flag& f : flags_) sorted.push_back(&f);
  std::sort(sorted.begin(), sorted.end(),
            [](const Flag* a, const Flag* b) { return a->name < b->name; });
  std::string out = "Usage of " + name_ + ":\n";
  for (const Flag* f : sorted) {
    std::string line = "  -" + f->name;
    if (!f->isBool) line += " string";
    // A one-letter boolean keeps its text on the same line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    line += text::ReplaceAll(f->usage, "\n", "\n    \t");
    if (f->isBool) {
      if (f->def == "true") line += " (default true)";
    } else if (!f->def.empty()) {
      line += " (default " + text::Quote(f->def) + ")";
    }
    out += line + "\n";
  }
  return out;
}

}  // namespace quarn::setup
