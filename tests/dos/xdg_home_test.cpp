// The XDG rule of where the tool's state and the archiver's cache lie: an
// absolute XDG variable, else its place in an absolute HOME, else none.

#include "xdg_home.h"

#include <gtest/gtest.h>

#include <map>

namespace tolvare {
namespace {

TEST(XdgHome, AnAbsoluteVariableElseItsPlaceInAnAbsoluteHome) {
  struct Case {
    const char* label;
    std::map<std::string, std::string> environment;
    std::string_view under_home;
    std::optional<std::string> home;
  };
  const Case cases[] = {
      {"the variable", {{"XDG_CACHE_HOME", "/c"}, {"HOME", "/h"}}, ".cache", "/c"},
      {"without it, HOME's", {{"HOME", "/h"}}, ".local/state", "/h/.local/state"},
      {"a relative one counts as none",
       {{"XDG_CACHE_HOME", "c"}, {"HOME", "/h"}},
       ".cache",
       "/h/.cache"},
      {"an empty one counts as none",
       {{"XDG_CACHE_HOME", ""}, {"HOME", "/h/"}},
       ".cache",
       "/h/.cache"},
      {"HOME at the root", {{"HOME", "/"}}, ".local/state", "/.local/state"},
      {"a relative HOME", {{"XDG_CACHE_HOME", "c"}, {"HOME", "h"}}, ".cache", std::nullopt},
      {"neither", {}, ".cache", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto environment = [&c](const std::string& name) -> std::optional<std::string> {
      const auto found = c.environment.find(name);
      if (found == c.environment.end()) return std::nullopt;
      return found->second;
    };
    const std::string variable = c.under_home == ".cache" ? "XDG_CACHE_HOME" : "XDG_STATE_HOME";
    EXPECT_EQ(xdg_home(environment, variable, c.under_home), c.home) << c.label;
  }
}

}  // namespace
}  // namespace tolvare
