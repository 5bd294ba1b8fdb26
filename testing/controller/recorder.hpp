#pragma once
// What the test controller received, kept in memory for the control
// interface and written as one JSON line per event to the record file.
// Secrets (passwords, codes, tokens, keys, OTP secrets) are masked before an
// event is stored anywhere, so neither the file nor the interface shows them.

#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tavrel::refctl {

using nlohmann::json;

// A copy of `body` with every secret-bearing member's value masked ("***"
// for a non-empty value, "" stays ""), at any depth.
json maskSecrets(const json& body);

class Recorder {
 public:
  // Appends records to `path` when it is not empty.
  explicit Recorder(const std::string& path = "");

  // `event` is "knock" or "frame"; adds "time" (seconds since the epoch, with fraction).
  void add(json event);

  // {"knocks": [...], "frames": [...]}, in arrival order.
  json snapshot() const;
  void clear();

 private:
  mutable std::mutex recordLock_;
  std::vector<json> knocks_;
  std::vector<json> frames_;
  std::ofstream file_;
};

}  // namespace tavrel::refctl
