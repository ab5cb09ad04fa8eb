#include "agent/flags.h"

namespace tlx::agent {

void FlagSet::Switch(const std::string& name, const std::string& help) {
  flags_[name] = Flag{true, false, help, "false", "false"};
}

void FlagSet::HiddenSwitch(const std::string& name) {
  flags_[name] = Flag{true, true, "", "false", "false"};
}

void FlagSet::Text(const std::string& name, const std::string& def, const std::string& help) {
  flags_[name] = Flag{false, false, help, def, def};
}

bool FlagSet::On(const std::string& name) const {
  auto it = flags_.find(name);
  return it != flags_.end() && it->second.value == "true";
}

const std::string& FlagSet::Value(const std::string& name) const {
  static const std::string empty;
  auto it = flags_.find(name);
  return it == flags_.end() ? empty : it->second.value;
}

void FlagSet::PrintUsage(std::ostream& out) const {
  out << "Usage of " << program_ << ":\n";
  for (const auto& [name, f] : flags_) {
    if (f.hidden) continue;
    out << "  -" << name;
    if (!f.is_switch) out << " string";
    out << "\n    \t" << f.help;
    if (!f.is_switch && !f.def.empty()) out << " (default \"" << f.def << "\")";
    out << "\n";
  }
}

FlagSet::Outcome FlagSet::Parse(const std::vector<std::string>& args, std::ostream& err) {
  auto failure = [&](const std::string& msg) {
    err << msg << "\n";
    PrintUsage(err);
    return Outcome::error;
  };
  size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.size() < 2 || a[0] != '-') break;
    size_t dashes = a[1] == '-' ? 2 : 1;
    if (dashes == 2 && a.size() == 2) {  // "--" ends the flags
      ++i;
      break;
    }
    std::string body = a.substr(dashes);
    if (body.empty() || body[0] == '-' || body[0] == '=') return failure("bad flag syntax: " + a);
    std::string name = body;
    std::string value;
    bool has_value = false;
    if (auto eq = body.find('='); eq != std::string::npos) {
      name = body.substr(0, eq);
      value = body.substr(eq + 1);
      has_value = true;
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      if (name == "h" || name == "help") {
        PrintUsage(err);
        return Outcome::help;
      }
      return failure("flag provided but not defined: -" + name);
    }
    Flag& f = it->second;
    if (f.is_switch) {
      if (!has_value) {
        f.value = "true";
      } else if (value == "true" || value == "1" || value == "t" || value == "T" || value == "TRUE" ||
                 value == "True") {
        f.value = "true";
      } else if (value == "false" || value == "0" || value == "f" || value == "F" || value == "FALSE" ||
                 value == "False") {
        f.value = "false";
      } else {
        return failure("invalid boolean value \"" + value + "\" for -" + name + ": parse error");
      }
      continue;
    }
    if (!has_value) {
      if (i + 1 >= args.size()) return failure("flag needs an argument: -" + name);
      value = args[++i];
    }
    f.value = value;
  }
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return Outcome::ok;
}

}  // namespace tlx::agent
