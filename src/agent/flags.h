#pragma once
// Command-line flags: one or two dashes, "-name=value" or "-name value" for texts, switches alone
// (or "-name=true|false"); parsing stops at "--" or the first argument that is no flag.
#include <map>
#include <ostream>
#include <string>
#include <vector>

namespace tlx::agent {

class FlagSet {
 public:
  explicit FlagSet(std::string program) : program_(std::move(program)) {}

  void Switch(const std::string& name, const std::string& help);
  void Text(const std::string& name, const std::string& def, const std::string& help);
  // A switch that the usage does not list (set by the service definition, not typed by users).
  void HiddenSwitch(const std::string& name);

  enum class Outcome { ok, help, error };
  // Parses args (without the program name); on error or help the usage goes to err.
  Outcome Parse(const std::vector<std::string>& args, std::ostream& err);

  bool On(const std::string& name) const;
  const std::string& Value(const std::string& name) const;
  const std::vector<std::string>& Rest() const { return rest_; }
  void PrintUsage(std::ostream& out) const;

 private:
  struct Flag {
    bool is_switch = false;
    bool hidden = false;
    std::string help;
    std::string def;
    std::string value;
  };
  std::string program_;
  std::map<std::string, Flag> flags_;  // sorted, as the usage lists them
  std::vector<std::string> rest_;
};

}  // namespace tlx::agent
