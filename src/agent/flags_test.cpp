#include "agent/flags.h"

#include <gtest/gtest.h>

#include <sstream>

using tlx::agent::FlagSet;

namespace {
FlagSet make() {
  FlagSet f("telvarinox-agent");
  f.Switch("version", "Show version and exit");
  f.Switch("stop", "stop it");
  f.Text("register", "", "Register agent with given code and exit (used by install scripts)");
  f.Text("password", "", "pw");
  return f;
}
}  // namespace

TEST(Flags, Forms) {
  struct Case {
    std::vector<std::string> args;
    bool version;
    bool stop;
    std::string reg;
    std::vector<std::string> rest;
  } cases[] = {
      {{"-version"}, true, false, "", {}},
      {{"--version"}, true, false, "", {}},
      {{"--version=false", "-stop"}, false, true, "", {}},
      {{"-register=ABC-123"}, false, false, "ABC-123", {}},
      {{"--register", "ABC-123", "--stop"}, false, true, "ABC-123", {}},
      {{"-register", "-stop"}, false, false, "-stop", {}},  // a text flag takes the next argument as it is
      {{"-stop", "extra", "-version"}, false, true, "", {"extra", "-version"}},
      {{"--", "-version"}, false, false, "", {"-version"}},
  };
  for (const auto& c : cases) {
    FlagSet f = make();
    std::ostringstream err;
    ASSERT_EQ(f.Parse(c.args, err), FlagSet::Outcome::ok) << err.str();
    EXPECT_EQ(f.On("version"), c.version);
    EXPECT_EQ(f.On("stop"), c.stop);
    EXPECT_EQ(f.Value("register"), c.reg);
    EXPECT_EQ(f.Rest(), c.rest);
  }
}

TEST(Flags, ErrorsAndHelpPrintUsage) {
  struct Case {
    std::vector<std::string> args;
    FlagSet::Outcome outcome;
    std::string first_line;
  } cases[] = {
      {{"--nosuch"}, FlagSet::Outcome::error, "flag provided but not defined: -nosuch"},
      {{"-register"}, FlagSet::Outcome::error, "flag needs an argument: -register"},
      {{"-version=maybe"}, FlagSet::Outcome::error, "invalid boolean value \"maybe\" for -version: parse error"},
      {{"---version"}, FlagSet::Outcome::error, "bad flag syntax: ---version"},
      {{"-h"}, FlagSet::Outcome::help, "Usage of telvarinox-agent:"},
      {{"--help"}, FlagSet::Outcome::help, "Usage of telvarinox-agent:"},
  };
  for (const auto& c : cases) {
    FlagSet f = make();
    std::ostringstream err;
    EXPECT_EQ(f.Parse(c.args, err), c.outcome) << c.args[0];
    std::string text = err.str();
    EXPECT_EQ(text.substr(0, text.find('\n')), c.first_line);
    EXPECT_NE(text.find("  -register string\n    \tRegister agent with given code and exit (used by install scripts)\n"),
              std::string::npos)
        << text;
  }
}

TEST(Flags, HiddenSwitchIsParsedButNotListed) {
  FlagSet f = make();
  f.HiddenSwitch("service");
  std::ostringstream err;
  ASSERT_EQ(f.Parse({"--service"}, err), FlagSet::Outcome::ok) << err.str();
  EXPECT_TRUE(f.On("service"));
  std::ostringstream usage;
  f.PrintUsage(usage);
  EXPECT_EQ(usage.str().find("service"), std::string::npos) << usage.str();
  EXPECT_NE(usage.str().find("-version"), std::string::npos);
}
