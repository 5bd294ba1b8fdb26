/*
 * Masks secrets by member name and keeps received events in two lists, knocks and frames, with an
 * optional copy to a file. add() stores an event as given, so bodies have to pass through
 * maskSecrets() first. One mutex guards the lists and the file.
 */
#include "testing/controller/recorder.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <set>

namespace tavrel::refctl {
namespace {

bool isSecretKey(std::string key) {
  static const std::set<std::string> secret = {"password", "old", "new", "code", "token",
                                               "secret", "doubleauthkey", "key", "otpsecret"};
  std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return std::tolower(c); });
  return secret.count(key) > 0;
}

}  // namespace

json maskSecrets(const json& body) {
  if (body.is_array()) {
    json out = json::array();
    for (const auto& v : body) out.push_back(maskSecrets(v));
    return out;
  }
  if (!body.is_object()) return body;
  json out = json::object();
  for (const auto& [k, v] : body.items()) {
    // Null and "" stay, which shows that nothing was sent; a number such as 123456 becomes "***".
    // Objects and arrays are searched member by member instead.
    if (isSecretKey(k) && !v.is_object() && !v.is_array())
      out[k] = (v.is_string() && v.get<std::string>().empty()) || v.is_null() ? v : json("***");
    else
      out[k] = maskSecrets(v);
  }
  return out;
}

Recorder::Recorder(const std::string& path) {
  if (!path.empty()) file_.open(path, std::ios::app);
}

void Recorder::add(json event) {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  event["time"] = std::chrono::duration<double>(now).count();
  std::lock_guard lock(recordLock_);
  if (file_.is_open()) {
    // Invalid UTF-8 is replaced, because dump() would otherwise throw. The flush makes each line
    // readable at once.
    file_ << event.dump(-1, ' ', false, json::error_handler_t::replace) << '\n';
    file_.flush();
  }
  (event.value("event", "") == "knock" ? knocks_ : frames_).push_back(std::move(event));
}

json Recorder::snapshot() const {
  std::lock_guard lock(recordLock_);
  return {{"knocks", knocks_}, {"frames", frames_}};
}

void Recorder::clear() {
  std::lock_guard lock(recordLock_);
  knocks_.clear();
  frames_.clear();
}

}  // namespace tavrel::refctl
