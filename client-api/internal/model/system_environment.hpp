#pragma once
// The device-posture record that every access-check and ping frame carries as
// "env". The user interface sends most of it (what the shell collected plus
// the application's version); the sidecar completes it with what it knows
// itself — host name, LAN address, client certificate — and keeps the last
// good record for the frames.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client-api/utils/record.hpp"
#include "pkg/base/errors.hpp"

namespace tavrel::model {

struct AppInfo {
  std::string Name;
  bool State = false;
  std::string Version;
  static constexpr auto jsonFields() {
    return std::make_tuple(utils::field("name", &AppInfo::Name), utils::field("state", &AppInfo::State),
                           utils::field("version", &AppInfo::Version));
  }
};

// The client certificate as the controller sees it; empty or zero members are
// left out of the JSON.
struct certInfo {
  std::string Sn;
  std::string Signer;
  std::string Subject;
  std::int64_t StartDate = 0;
  std::int64_t EndDate = 0;
  static constexpr auto jsonFields() {
    return std::make_tuple(utils::field("Sn", &certInfo::Sn), utils::field("Signer", &certInfo::Signer),
                           utils::field("Subject", &certInfo::Subject),
                           utils::field("StartDate", &certInfo::StartDate),
                           utils::field("EndDate", &certInfo::EndDate));
  }
};

// Lists that the user interface did not send stay absent and are written as
// null; lists it sent empty are written as [].
struct systemEnvironment {
  std::string Name;
  std::string Mac;
  std::string AppVersion;
  std::string OsVersion;
  std::string Title;
  std::optional<std::vector<std::string>> UsePort;
  std::string PublicIp;
  std::optional<std::vector<AppInfo>> ApplicationList;
  std::optional<std::vector<certInfo>> Certs;
  static constexpr auto jsonFields() {
    using S = systemEnvironment;
    return std::make_tuple(utils::field("name", &S::Name), utils::field("mac", &S::Mac),
                           utils::field("appVersion", &S::AppVersion), utils::field("osVersion", &S::OsVersion),
                           utils::field("osNameTitle", &S::Title), utils::field("portList", &S::UsePort),
                           utils::field("publicIp", &S::PublicIp), utils::field("AppList", &S::ApplicationList),
                           utils::field("Certs", &S::Certs));
  }
};

// Decodes `params` (the user interface's posture JSON; keys matched without
// regard to case, unknown keys such as "processList" ignored), completes it
// with the host name, the LAN address and the client certificate, and stores
// it. On any failure the previous record stays.
errs::MaybeError SyncSystemEnvironment(std::string_view params);

// The stored record as the JSON text put into "env" (the empty record before
// the first successful SyncSystemEnvironment).
errs::Result<std::string> GetSystemEnvironment();

}  // namespace tavrel::model
