/*
 * Checks parseOptions on accepted and refused command lines, through one helper that builds argv.
 */
#include "client-api/main/options.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace tavrel::main {
namespace {

std::variant<Options, OptionError> parse(std::vector<const char*> args) {
  // parseOptions reads from index 1, so a filler must hold index 0.
  args.insert(args.begin(), "client");
  return parseOptions(static_cast<int>(args.size()), args.data());
}

TEST(Options, PortForms) {
  // "-port", "-5" reaches the parser joined as "-port=-5"; split, the value would be taken for an
  // option.
  const struct {
    std::vector<const char*> args;
    std::int64_t port;
  } cases[] = {
      {{}, 0},
      {{"-port", "30001"}, 30001},
      {{"-port=30002"}, 30002},
      {{"--port", "30003"}, 30003},
      {{"-port", "-5"}, -5},
      {{"-port=0"}, 0},
      {{"-port", "70000"}, 70000},  // refused later, by the listener
  };
  for (const auto& c : cases) {
    auto r = parse(c.args);
    // The first case is empty, so args[0] must not be read for its message.
    ASSERT_TRUE(std::holds_alternative<Options>(r)) << (c.args.empty() ? "" : c.args[0]);
    EXPECT_EQ(std::get<Options>(r).port, c.port);
  }
}

TEST(Options, RefusedWithUsageAndStatus2) {
  // "-p" is refused because no style flag lets a prefix stand for "port".
  const std::vector<std::vector<const char*>> cases = {
      {"-port", "abc"}, {"-port=1x"}, {"-verbose"}, {"-port"}, {"-p", "1"},
  };
  for (const auto& args : cases) {
    auto r = parse(args);
    ASSERT_TRUE(std::holds_alternative<OptionError>(r)) << args[0];
    const auto& e = std::get<OptionError>(r);
    EXPECT_EQ(e.status, 2);
    EXPECT_NE(e.text.find("Usage of client:"), std::string::npos);
    EXPECT_NE(e.text.find("The Websocket Server Port"), std::string::npos);
  }
}

}  // namespace
}  // namespace tavrel::main
