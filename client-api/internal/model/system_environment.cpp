/*
 * Builds a description of this machine and hands it out as JSON text. SyncSystemEnvironment
 * decodes the caller's JSON into a local record, fills in certificate, host name and LAN address
 * from the system, and only then swaps the record into the shared state under the lock. A failure
 * at any step returns early and leaves the earlier record in place. GetSystemEnvironment encodes
 * whatever record is stored, which is a default one until a sync succeeds.
 */
#include "client-api/internal/model/system_environment.hpp"

#include <mutex>

#include "client-api/utils/host_info.hpp"
#include "client-api/utils/text.hpp"
#include "pkg/certificateBuilder/certificate_builder.hpp"

namespace tavrel::model {
namespace {

struct State {
  std::mutex envLocker;  // guards sharedSystemEnvironment, held for nothing else
  systemEnvironment sharedSystemEnvironment;
};

State& state() {
  static State s;
  return s;
}

// Compact JSON with "<", ">", "&", U+2028 and U+2029 escaped, as the
// controller's other texts are written. In compact JSON these can only occur
// inside strings, so replacing them in the text escapes exactly the strings.
std::string writeJson(const nlohmann::ordered_json& j) {
  // Broken UTF-8 becomes U+FFFD here; the default error handler would throw instead.
  const std::string text = j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xE2' && i + 2 < text.size() && text[i + 1] == '\x80' &&
               (text[i + 2] == '\xA8' || text[i + 2] == '\xA9')) {
      out += text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      // The loop's own increment skips the first of the three bytes, so only two are added here.
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

nlohmann::ordered_json encode(const systemEnvironment& env) {
  auto j = utils::encodeRecord(env);
  // Certificate entries leave out what they do not know.
  if (auto& certs = j["Certs"]; certs.is_array()) {
    for (auto& cert : certs) {
      nlohmann::ordered_json kept = nlohmann::ordered_json::object();
      for (auto it = cert.begin(); it != cert.end(); ++it) {
        const auto& v = it.value();
        // Only certificate entries are thinned this way; empty texts and zeros elsewhere in the
        // record stay in the output.
        if ((v.is_string() && v.get_ref<const std::string&>().empty()) || (v.is_number() && v == 0)) continue;
        kept[it.key()] = v;
      }
      // The entry is replaced after the inner loop, because the iterators still point into it
      // until then.
      cert = std::move(kept);
    }
  }
  return j;
}

}  // namespace

errs::MaybeError SyncSystemEnvironment(std::string_view params) {
  systemEnvironment env;
  if (auto err = utils::decodeRecordText(params, env)) return err;

  auto cert = certificateBuilder::GetCertInfoFromMem();
  if (!cert.ok()) {
    return errs::Error("[SyncSystemEnvironment] call certificateBuilder.GetCertInfoFromMem() failed:" +
                       cert.error().message());
  }
  auto device = utils::GetDeviceInfo();
  if (device.error || !device.info) {
    // The lookup may return no info and no error either; the cause is then empty.
    const std::string cause = device.error ? device.error->message() : std::string();
    return errs::Error("Description Failed to obtain device hardware information\xEF\xBC\x9A" + cause);
  }
  auto lan = utils::GetLANIP();
  if (!lan.ok()) return errs::wrap("GetLANIP", lan.error());

  std::string name = device.info->Hostname;
  // "mac.local" becomes "mac"; a name without the suffix stays as it is.
  if (constexpr std::string_view local = ".local"; name.ends_with(local)) name.resize(name.size() - local.size());
  // Name, PublicIp and Certs are overwritten whatever params held for them.
  env.Name = std::move(name);
  env.PublicIp = lan->to_string();
  env.Certs = std::vector<certInfo>{certInfo{cert->Code, cert->Issuer, cert->Subject, cert->StartDate, cert->EndDate}};
  env.AppVersion = utils::Unicode2utf8(env.AppVersion);
  env.OsVersion = utils::Unicode2utf8(env.OsVersion);
  env.Title = utils::Unicode2utf8(env.Title);
  if (env.ApplicationList) {
    for (auto& app : *env.ApplicationList) app.Name = utils::Unicode2utf8(app.Name);
  }

  auto& s = state();
  // The lock is taken only after all lookups, so a reader waits for no more than the move.
  std::lock_guard lock(s.envLocker);
  s.sharedSystemEnvironment = std::move(env);
  return std::nullopt;
}

errs::Result<std::string> GetSystemEnvironment() {
  auto& s = state();
  std::lock_guard lock(s.envLocker);
  return writeJson(encode(s.sharedSystemEnvironment));
}

}  // namespace tavrel::model
