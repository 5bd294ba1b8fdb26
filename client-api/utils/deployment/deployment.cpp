/*
 * Loads the deployment settings from a JSON file, finds that file and holds the settings in force
 * for the whole process. load checks everything and returns either a full Settings or the first
 * problem, without touching the shared state; publishing takes a separate call to setCurrent.
 * Readers go through current, and a mutex guards the shared pointer behind both.
 */
#include "client-api/utils/deployment/deployment.hpp"

#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>

#include <nlohmann/json.hpp>

#include "pkg/base/json_depth.hpp"

namespace tavrel::deployment {
namespace {

// Returns an empty text when there is no problem. The length is tested first, so "short" for a
// 24-character key gives "must be 24 characters, has 5".
std::string printableProblem(const std::string& key, const std::string& value, std::size_t exact) {
  if (exact && value.size() != exact)
    return key + " must be " + std::to_string(exact) + " characters, has " + std::to_string(value.size());
  for (unsigned char c : value)
    if (c < 0x20 || c > 0x7e) return key + " must be printable ASCII";
  return {};
}

std::mutex settingsLock;
std::shared_ptr<const Settings> settings;

}  // namespace

errs::Result<Settings> load(const std::filesystem::path& path) {
  const auto fail = [&](const std::string& problem) {
    return errs::Error("deployment settings " + path.string() + ": " + problem);
  };
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail("cannot be opened");
  std::stringstream text;
  text << in.rdbuf();
  nlohmann::json j;
  // Nesting is checked on the raw text first, so content that is too deep is refused before the
  // parser builds anything from it.
  if (!base::jsonDepthWithin(text.str())) return fail("not valid JSON (" + std::string(base::kJsonTooDeep) + ")");
  try {
    j = nlohmann::json::parse(text.str());
  } catch (const nlohmann::json::exception& e) {
    return fail(std::string("not valid JSON (") + e.what() + ")");
  }
  if (!j.is_object()) return fail("not a JSON object");

  Settings s;
  const auto text_of = [&](const char* key, std::string& out) -> std::string {
    auto it = j.find(key);
    if (it == j.end()) return std::string("missing ") + key;
    if (!it->is_string()) return std::string(key) + " must be a text";
    out = it->get<std::string>();
    return {};
  };
  const struct {
    const char* key;
    std::string* out;
    std::size_t exact;
  } texts[] = {
      {"channelKey", &s.channelKey, 24}, {"channelIv", &s.channelIv, 16},   {"knockKey", &s.knockKey, 32},
      {"aesDefaultIv", &s.aesDefaultIv, 16}, {"caPem", &s.caPem, 0},         {"logArchivePassword", &s.logArchivePassword, 0},
      {"runtimeDownloadUrl", &s.runtimeDownloadUrl, 0},
  };
  // Table order decides which problem is reported: a file holding only a valid channelKey fails
  // with "missing channelIv". Entries with an exact length of 0 need only be texts, and may be
  // empty.
  for (const auto& t : texts) {
    if (auto problem = text_of(t.key, *t.out); !problem.empty()) return fail(problem);
    if (t.exact)
      if (auto problem = printableProblem(t.key, *t.out, t.exact); !problem.empty()) return fail(problem);
  }
  if (s.caPem.find("-----BEGIN CERTIFICATE-----") == std::string::npos) return fail("caPem holds no certificate");
  auto urls = j.find("publicIpUrls");
  if (urls == j.end()) return fail("missing publicIpUrls");
  if (!urls->is_array()) return fail("publicIpUrls must be a list of texts");
  // An empty list passes, and the order in the file is kept.
  for (const auto& u : *urls) {
    if (!u.is_string()) return fail("publicIpUrls must be a list of texts");
    s.publicIpUrls.push_back(u.get<std::string>());
  }
  return s;
}

std::filesystem::path defaultPath(const std::filesystem::path& executable) {
  // A variable that is set but empty counts as not set.
  if (const char* env = std::getenv("TAVREL_DEPLOYMENT"); env && *env) return env;
  std::error_code ec;
  // Resolves symbolic links, so a program started through a link looks beside the real executable;
  // if that fails, the path is used as given.
  auto exe = std::filesystem::weakly_canonical(executable, ec);
  if (ec) exe = executable;
  return exe.parent_path() / "deployment.json";
}

// Before the first setCurrent this gives a Settings with empty fields, not an error. The lock
// covers only the choice of object; reading through the reference needs none, as a published
// Settings is const.
const Settings& current() {
  std::lock_guard lock(settingsLock);
  static const Settings empty;
  return settings ? *settings : empty;
}

void setCurrent(Settings s) {
  std::lock_guard lock(settingsLock);
  // Earlier settings stay alive: references handed out by current() remain valid.
  static std::vector<std::shared_ptr<const Settings>> kept;
  if (settings) kept.push_back(settings);
  settings = std::make_shared<const Settings>(std::move(s));
}

}  // namespace tavrel::deployment
