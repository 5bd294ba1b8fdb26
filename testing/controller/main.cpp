// tavrel-refctl: the reference controller for tests and the local demo.
// Prints one JSON line when ready and serves until SIGINT or SIGTERM.

#include <csignal>
#include <iostream>
#include <string>
#include <vector>

#include <boost/program_options.hpp>

#include "testing/controller/controller.hpp"

namespace po = boost::program_options;
using namespace tavrel;

namespace {

// The local demo's ports: the same on every run, so a controller address the
// user saved last time still answers. Below the sidecar's ports (30000 up)
// and the kernel's ephemeral range, where tests and port 0 draw theirs.
constexpr unsigned kDefaultControlPort = 24443;
constexpr unsigned kDefaultAdminPort = 24444;

}  // namespace

int main(int argc, char** argv) {
  refctl::Options o;
  std::string deploymentPath;
  unsigned port = kDefaultControlPort, knockPort = 32000, adminPort = kDefaultAdminPort, window = 60, skew = 60;
  po::options_description desc("tavrel-refctl options");
  desc.add_options()
      ("help", "show this help")
      ("addr", po::value(&o.addr)->default_value("127.0.0.1"), "loopback address to serve on (within 127.0.0.0/8)")
      ("port", po::value(&port)->default_value(kDefaultControlPort),
       "control port (0 picks a free port; the default is taken again on every run, and a free one only while another program holds it)")
      ("knock-port", po::value(&knockPort)->default_value(32000), "knock port (0 picks a free port)")
      ("admin-port", po::value(&adminPort)->default_value(kDefaultAdminPort),
       "control-interface port (0 picks a free port; the default as for --port)")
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
  // A port named on the command line is the one asked for: taken, the start
  // fails. Only the defaults give way.
  o.freeControlPortIfTaken = vm["port"].defaulted();
  o.freeAdminPortIfTaken = vm["admin-port"].defaulted();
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
  // One line when a default port gave way (the address saved last time does
  // not answer this run), written before the ready line, so that whoever
  // waits for that line finds it.
  std::vector<std::string> taken;
  if (port != 0 && (*controller)->controlPort() != port) taken.push_back("control port " + std::to_string(port));
  if (adminPort != 0 && (*controller)->adminPort() != adminPort) taken.push_back("control-interface port " + std::to_string(adminPort));
  if (taken.size() == 1)
    std::cerr << "tavrel-refctl: another program holds the " << taken[0] << ", so this run takes a free one instead";
  if (taken.size() == 2)
    std::cerr << "tavrel-refctl: another program holds the " << taken[0] << " and the " << taken[1]
              << ", so this run takes free ones instead";
  if (!taken.empty())
    std::cerr << " (control " << (*controller)->controlAddress() << ", control interface " << (*controller)->adminAddress()
              << ")" << std::endl;
  nlohmann::ordered_json ready = {{"event", "listening"}, {"knock", (*controller)->knockAddress()},
                                  {"control", (*controller)->controlAddress()}, {"admin", (*controller)->adminAddress()}};
  std::cout << ready.dump() << std::endl;
  int received = 0;
  sigwait(&stopSignals, &received);
  (*controller)->stop();
  std::cout << nlohmann::json{{"event", "stopped"}, {"signal", received == SIGINT ? "SIGINT" : "SIGTERM"}}.dump() << std::endl;
  return 0;
}
