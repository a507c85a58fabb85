// The command-line flag parser shared by install, uninstall and survival.
//
// A flag takes one or two leading dashes; a value follows "=" or comes as the
// next argument; a boolean flag alone means true ("-apply=false" also works).
// Parsing stops at the first argument that is not a flag ("-" alone, or one
// without a leading dash) and after "--"; the rest is left to the caller.
// An unknown flag or a bad value prints the error and the flag list; "-h" and
// "-help" (unless defined) print the flag list alone. A command whose flags do
// not parse exits with output::kExitUsage.
#ifndef QUARN_SETUP_FLAGS_H_
#define QUARN_SETUP_FLAGS_H_

#include <string>
#include <vector>

#include "base/output.h"

namespace quarn::setup {

class FlagSet {
 public:
  // `name` is the command shown in the usage listing ("quarn-hook install").
  explicit FlagSet(std::string name) : name_(std::move(name)) {}

  // Registers a flag; `*target` takes the default now and the parsed value later.
  void Bool(const std::string& name, bool* target, bool def, const std::string& usage);
  void String(const std::string& name, std::string* target, const std::string& def,
              const std::string& usage);

  // Parses `args`. On a flag error writes "<error>\n" and the usage listing to
  // `err`, on a help request the usage listing alone, and returns false.
  bool Parse(const std::vector<std::string>& args, const output::Sink& err);

  // The arguments left after the flags.
  const std::vector<std::string>& rest() const { return rest_; }

  // "Usage of <name>:\n" and one entry per flag in name order.
  std::string Usage() const;

 private:
  struct Flag {
    std::string name;
    bool isBool;
    bool* b;
    std::string* s;
    std::string def;  // as text, for the listing
    std::string usage;
  };
  Flag* Find(const std::string& name);
  // "" on success, else the error text.
  std::string ParseOne(const std::vector<std::string>& args, size_t* i, bool* stop, bool* help);

  std::string name_;
  std::vector<Flag> flags_;
  std::vector<std::string> rest_;
};

}  // namespace quarn::setup

#endif  // QUARN_SETUP_FLAGS_H_
