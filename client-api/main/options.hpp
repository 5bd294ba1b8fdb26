#pragma once
// The command line of `client`: one option, `port`, written "-port N" or
// "-port=N" (a single dash, as the desktop shell passes it).

#include <cstdint>
#include <string>
#include <variant>

namespace tavrel::main {

struct Options {
  std::int64_t port = 0;  // below 1 means the default port
};

// What the program prints and its exit status when the command line is refused.
struct OptionError {
  std::string text;  // the problem, then the usage text
  int status = 2;
};

std::variant<Options, OptionError> parseOptions(int argc, const char* const* argv);

constexpr int defaultPort = 23456;

}  // namespace tavrel::main
