#pragma once
// The reference controller: the controller's side of the knock, the
// mutual-TLS control port and its frames, for the sidecar's tests and the
// local demo. It runs on its own thread; every accessor below is safe from
// any thread.
//
// Contact order, as the sidecar expects it: a knock on UDP (default port
// 32000) opens the control port for the knocking address for `knockWindow`;
// before that, connections are refused (nothing listens) and connections
// from other addresses are reset. The control port speaks TLS 1.2+ with a
// server certificate made at start and requires the sidecar's client
// certificate.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "client-api/utils/deployment/deployment.hpp"
#include "pkg/base/errors.hpp"

namespace tavrel::refctl {

using nlohmann::json;

struct Options {
  std::string addr = "127.0.0.1";  // must lie in 127.0.0.0/8
  std::uint16_t port = 0;          // control port; 0 picks a free one
  std::uint16_t knockPort = 32000;  // 0 picks a free one (tests running side by side)
  std::uint16_t adminPort = 0;     // the control interface; 0 picks a free one
  // A port above that another socket holds is replaced by a free one instead
  // of failing the start (the demo's fixed ports, when something else took
  // them). The knock port never is: the sidecar knocks at 32000 only.
  bool freeControlPortIfTaken = false;
  bool freeAdminPortIfTaken = false;
  std::string dataPath;            // the organisation (JSON)
  std::string recordPath;          // one JSON line per knock and frame; none when empty
  deployment::Settings settings;   // knock key and authority
  std::chrono::seconds knockWindow{60};  // how long a knock opens the control port
  std::chrono::seconds knockSkew{60};    // accepted difference between knock time and now
};

// Fault switches for tests. Reply faults apply to the frames named in
// `only` ("login" for login frames, else the method name), or to every
// answered frame when `only` is empty.
struct Faults {
  int delayMs = 0;            // wait before replying
  bool neverReply = false;    // read the request, answer nothing, keep the connection
  int pingsFirst = 0;         // send this many ping frames (type 3) before the reply
  bool closeMidFrame = false;  // send half the reply frame, then close
  bool wrongType = false;     // reply with type 1 to methods and type 7 to logins
  bool oversize = false;      // reply header announces 2 MiB + 1 bytes
  bool invalidJson = false;   // reply body is not JSON
  std::string loginFailure;   // answer logins with a type-255 frame {"error": this}
  bool expireToken = false;   // every token answers "expired token"
  bool refuseKnock = false;   // valid knocks do not open the control port
  bool stopReading = false;   // complete the handshake, then read nothing; record how the connection ended
  // Merged into the reply body (JSON merge patch: a null member removes it),
  // so tests can send members of another JSON type or leave them out.
  json replyPatch = json::object();
  std::vector<std::string> only;
};
void to_json(json& j, const Faults& f);
// Applies the members present in `patch`; unknown members or wrong types fail.
errs::MaybeError applyFaults(Faults& f, const json& patch);

class Controller {
 public:
  // Loads the data, binds every socket and starts serving.
  static errs::Result<std::unique_ptr<Controller>> start(Options options);
  ~Controller();  // stops

  // Stops serving and joins the thread; safe to call twice.
  void stop();

  // "A:P" texts of the three endpoints.
  std::string knockAddress() const;
  std::string controlAddress() const;
  std::string adminAddress() const;
  std::uint16_t controlPort() const;
  std::uint16_t knockPort() const;
  std::uint16_t adminPort() const;
  // The line printed when ready.
  json listeningEvent() const;

  // What was received: {"knocks": [...], "frames": [...]}.
  json records() const;
  void clearRecords();

  Faults faults() const;
  errs::MaybeError setFaults(const json& patch);
  void clearFaults();

  json codes() const;
  json tokens() const;
  json data() const;
  errs::MaybeError setData(const json& data);
  errs::MaybeError setVerdict(const std::string& name);
  // Addresses the control port is open to right now.
  std::vector<std::string> openTo() const;

  struct Impl;

 private:
  explicit Controller(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Whether `addr` is an IPv4 address in 127.0.0.0/8.
bool isLoopbackV4(const std::string& addr);

}  // namespace tavrel::refctl
