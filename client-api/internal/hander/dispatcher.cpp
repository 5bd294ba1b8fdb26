#include "client-api/internal/hander/dispatcher.hpp"

#include <array>

#include "client-api/internal/hander/branches.hpp"

namespace tavrel::hander {
namespace {

namespace b = branches;

// Each name answers through the branch of its family; a name that is not
// here gets "Not Supported".
constexpr std::array<Route, 44> table{{
    // service
    {"DllVersion", b::DllVersion, Runs::atOnce},
    {"CertificateInfo", b::CertificateInfo, Runs::atOnce},
    // controller selection
    {"ServerList", b::ServerList},
    {"ServerAdd", b::ServerAdd},
    {"ServerEdit", b::ServerEdit},
    {"ServerDelete", b::ServerDelete},
    {"ServerAuth", b::ServerAuth},
    {"ServerSYNC", b::ServerSYNC},
    // login, terminal check, posture and device
    {"LoginMethods", b::LoginMethods},
    {"UserLoginV2", b::UserLoginV2},
    {"TerminalCheck", b::TerminalCheck},
    {"SyncSystemEnvironment", b::SyncSystemEnvironment},
    {"SetAndroidEnv", b::SetAndroidEnv},
    {"DeviceInfo", b::DeviceInfo},
    // gateways and tunnel configuration
    {"GatewayList", b::GatewayList},
    {"GatewayPing", b::GatewayPing},
    {"GatewaySet", b::GatewaySet},
    {"ServerConfig", b::ServerConfig},
    // account, session, one-time passwords and second factor
    {"UserInfo", b::UserInfo},
    {"CheckUserToken", b::UserInfo},  // same branch as UserInfo
    {"UserLogout", b::UserLogout},
    {"ClientTicker", b::ClientTicker},
    {"UserEditInfo", b::UserEditInfo},
    {"UserEditPassword", b::UserEditPassword},
    {"CheckAccountOTP", b::CheckAccountOTP},
    {"EnableUserOTP", b::EnableUserOTP},
    {"OpenUserOTP", b::OpenUserOTP},
    {"CloseUserOTP", b::CloseUserOTP},
    {"DoubleAuthConfig", b::DoubleAuthConfig},
    {"SendSMSCode", b::SendSMSCode},
    {"SendMailCode", b::SendMailCode},
    {"CheckCode", b::CheckCode},
    // applications, version check and custom methods
    {"ApplicationList", b::ApplicationList},
    {"application.list", b::ApplicationList},  // same branch as ApplicationList
    {"ApplicationOption", b::ApplicationOption},
    {"ApplicationUpgrade", b::ApplicationUpgrade},
    {"TagList", b::TagList},
    {"MyLikeOpt", b::MyLikeOpt},
    {"ReleaseInfo", b::ReleaseInfo},
    {"BoxToken", b::BoxToken},
    {"AppVersionCheck", b::AppVersionCheck},
    {"CustomMethod", b::CustomMethod},
    {"CustomMethodNoToken", b::CustomMethodNoToken},
    {"AccessLogReport", b::AccessLogReport},
}};

const Route* find(std::string_view method) {
  for (const auto& route : table)
    if (route.method == method) return &route;
  return nullptr;
}

}  // namespace

std::span<const Route> methodTable() { return table; }

asio::awaitable<void> dispatch(const WssReqMsg& req, Resp& resp) {
  if (const auto* route = find(req.Method)) {
    co_await route->branch(req, resp);
    co_return;
  }
  notSupported(resp);
}

bool answersAtOnce(std::string_view method) {
  const auto* route = find(method);
  return !route || route->runs == Runs::atOnce;
}

}  // namespace tavrel::hander
