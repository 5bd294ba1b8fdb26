#include "client-api/main/options.hpp"

#include <boost/program_options.hpp>

#include <vector>

namespace tavrel::main {
namespace po = boost::program_options;

namespace {

const char* const usage =
    "Usage of client:\n"
    "  -port int\n"
    "    \tThe Websocket Server Port\n";

}  // namespace

std::variant<Options, OptionError> parseOptions(int argc, const char* const* argv) {
  Options options;
  po::options_description described;
  described.add_options()("port", po::value<std::int64_t>(&options.port)->default_value(0),
                          "The Websocket Server Port");
  // Words after the options are not ours; they are accepted and ignored.
  po::options_description hidden;
  hidden.add_options()("args", po::value<std::vector<std::string>>());
  po::options_description all;
  all.add(described).add(hidden);
  po::positional_options_description positional;
  positional.add("args", -1);

  // A value of the option may itself start with a dash ("-port -5"); the
  // parser would take it for an option, so such a value is joined with "=".
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if ((arg == "-port" || arg == "--port") && i + 1 < argc && argv[i + 1][0] == '-') {
      args.push_back(arg + "=" + argv[++i]);
    } else {
      args.push_back(std::move(arg));
    }
  }

  const int style = po::command_line_style::allow_long | po::command_line_style::long_allow_adjacent |
                    po::command_line_style::long_allow_next | po::command_line_style::allow_long_disguise;
  try {
    po::variables_map vm;
    po::store(po::command_line_parser(args).options(all).positional(positional).style(style).run(), vm);
    po::notify(vm);
    // Without short options the parser passes "-x" on as a word; it is an
    // option we do not know.
    if (vm.count("args"))
      for (const auto& word : vm["args"].as<std::vector<std::string>>())
        if (word.size() > 1 && word[0] == '-') return OptionError{"flag provided but not defined: " + word + "\n" + usage, 2};
  } catch (const po::error& e) {
    return OptionError{std::string(e.what()) + "\n" + usage, 2};
  }
  return options;
}

}  // namespace tavrel::main
