// tavrel-refctl: the reference controller for tests and the local demo.
// Prints one JSON line when ready and serves until SIGINT or SIGTERM.

#include <csignal>
#include <iostream>

#include <boost/program_options.hpp>

#include "testing/controller/controller.hpp"

namespace po = boost::program_options;
using namespace tavrel;

int main(int argc, char** argv) {
  refctl::Options o;
  std::string deploymentPath;
  unsigned port = 0, knockPort = 32000, adminPort = 0, window = 60, skew = 60;
  po::options_description desc("tavrel-refctl options");
  desc.add_options()
      ("help", "show this help")
      ("addr", po::value(&o.addr)->default_value("127.0.0.1"), "loopback address to serve on (within 127.0.0.0/8)")
      ("port", po::value(&port)->default_value(0), "control port (0 picks a free port)")
      ("knock-port", po::value(&knockPort)->default_value(32000), "knock port (0 picks a free port)")
      ("admin-port", po::value(&adminPort)->default_value(0), "control-interface port (0 picks a free port)")
      ("deployment", po::value(&deploymentPath), "deployment settings (default: $TAVREL_DEPLOYMENT or deployment.json beside the program)")
      ("data", po::value(&o.dataPath)->default_value(TAVREL_REFCTL_DEMO_DATA), "organisation data (JSON)")
      ("record", po::value(&o.recordPath), "append one JSON line per knock and frame received (secrets masked)")
      ("knock-window", po::value(&window)->default_value(60), "seconds a valid knock opens the control port")
      ("knock-skew", po::value(&skew)->default_value(60), "accepted difference in seconds between knock time and now");
  po::variables_map vm;
  try {
    po::store(po::parse_command_line(argc, argv, desc), vm);
    po::notify(vm);
  } catch (const std::exception& e) {
    std::cerr << "tavrel-refctl: " << e.what() << "\n" << desc;
    return 2;
  }
  if (vm.count("help")) {
    std::cout << desc;
    return 0;
  }
  if (port > 65535 || knockPort > 65535 || adminPort > 65535) {
    std::cerr << "tavrel-refctl: ports must be 0..65535\n";
    return 2;
  }
  if (!refctl::isLoopbackV4(o.addr)) {
    std::cerr << "tavrel-refctl: --addr " << o.addr << " is not within 127.0.0.0/8\n";
    return 2;
  }
  o.port = static_cast<std::uint16_t>(port);
  o.knockPort = static_cast<std::uint16_t>(knockPort);
  o.adminPort = static_cast<std::uint16_t>(adminPort);
  o.knockWindow = std::chrono::seconds(window);
  o.knockSkew = std::chrono::seconds(skew);
  if (deploymentPath.empty()) deploymentPath = deployment::defaultPath(argv[0]).string();
  auto settings = deployment::load(deploymentPath);
  if (!settings) {
    std::cerr << "tavrel-refctl: " << settings.error().message() << "\n";
    return 1;
  }
  o.settings = std::move(*settings);

  // Block the stop signals before any thread starts, then wait for them here.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  auto controller = refctl::Controller::start(std::move(o));
  if (!controller) {
    std::cerr << "tavrel-refctl: " << controller.error().message() << "\n";
    return 1;
  }
  nlohmann::ordered_json ready = {{"event", "listening"}, {"knock", (*controller)->knockAddress()},
                                  {"control", (*controller)->controlAddress()}, {"admin", (*controller)->adminAddress()}};
  std::cout << ready.dump() << std::endl;
  int received = 0;
  sigwait(&stopSignals, &received);
  (*controller)->stop();
  std::cout << nlohmann::json{{"event", "stopped"}, {"signal", received == SIGINT ? "SIGINT" : "SIGTERM"}}.dump() << std::endl;
  return 0;
}
