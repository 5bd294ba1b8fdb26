#pragma once
// The dispatcher's branches, one function per branch, grouped by family.
// Each is registered under its method name(s) in dispatcher.cpp.

#include "client-api/internal/hander/dto.hpp"
#include "pkg/base/asio.hpp"

namespace tavrel::hander::branches {

// Service: need nothing of the sidecar core (branch_service.cpp).
asio::awaitable<void> DllVersion(const WssReqMsg& req, Resp& resp);
asio::awaitable<void> CertificateInfo(const WssReqMsg& req, Resp& resp);

// Controller selection and the saved controller list (branch_selection.cpp).
asio::awaitable<void> ServerList(const WssReqMsg& req, Resp& resp);
asio::awaitable<void> ServerAdd(const WssReqMsg& req, Resp& resp);
asio::awaitable<void> ServerEdit(const WssReqMsg& req, Resp& resp);
asio::awaitable<void> ServerDelete(const WssReqMsg& req, Resp& resp);
asio::awaitable<void> ServerAuth(const WssReqMsg& req, Resp& resp);
asio::awaitable<void> ServerSYNC(const WssReqMsg& req, Resp& resp);

// Login, terminal check, posture and device (branch_login.cpp).
asio::awaitable<void> LoginMethods(const WssReqMsg& req, Resp& resp);
asio::awaitable<void> UserLoginV2(const WssReqMsg& req, Resp& resp);
asio::awaitable<void> TerminalCheck(const WssReqMsg& req, Resp& resp);
asio::awaitable<void> SyncSystemEnvironment(const WssReqMsg& req, Resp& resp);
asio::awaitable<void> SetAndroidEnv(const WssReqMsg& req, Resp& resp);
asio::awaitable<void> DeviceInfo(const WssReqMsg& req, Resp& resp);

// Applications, version check and custom methods (branch_apps.cpp).
asio::awaitable<void> ApplicationList(const WssReqMsg& req, Resp& resp);
asio::awaitable<void> ApplicationOption(const WssReqMsg& req, Resp& resp);
asio::awaitable<void> ApplicationUpgrade(const WssReqMsg& req, Resp& resp);
asio::awaitable<void> TagList(const WssReqMsg& req, Resp& resp);
asio::awaitable<void> MyLikeOpt(const WssReqMsg& req, Resp& resp);
asio::awaitable<void> ReleaseInfo(const WssReqMsg& req, Resp& resp);
asio::awaitable<void> BoxToken(const WssReqMsg& req, Resp& resp);
asio::awaitable<void> AppVersionCheck(const WssReqMsg& req, Resp& resp);
asio::awaitable<void> CustomMethod(const WssReqMsg& req, Resp& resp);
asio::awaitable<void> CustomMethodNoToken(const WssReqMsg& req, Resp& resp);
asio::awaitable<void> AccessLogReport(const WssReqMsg& req, Resp& resp);

// Gateways and tunnel configuration (branch_gateways.cpp).
asio::awaitable<void> GatewayList(const WssReqMsg& req, Resp& resp);
asio::awaitable<void> GatewayPing(const WssReqMsg& req, Resp& resp);
asio::awaitable<void> GatewaySet(const WssReqMsg& req, Resp& resp);
asio::awaitable<void> ServerConfig(const WssReqMsg& req, Resp& resp);

// Account, session, one-time passwords and second factor
// (branch_account.cpp). UserLogout ends the process instead of replying.
asio::awaitable<void> UserInfo(const WssReqMsg& req, Resp& resp);
asio::awaitable<void> UserLogout(const WssReqMsg& req, Resp& resp);
asio::awaitable<void> ClientTicker(const WssReqMsg& req, Resp& resp);
asio::awaitable<void> UserEditInfo(const WssReqMsg& req, Resp& resp);
asio::awaitable<void> UserEditPassword(const WssReqMsg& req, Resp& resp);
asio::awaitable<void> CheckAccountOTP(const WssReqMsg& req, Resp& resp);
asio::awaitable<void> EnableUserOTP(const WssReqMsg& req, Resp& resp);
asio::awaitable<void> OpenUserOTP(const WssReqMsg& req, Resp& resp);
asio::awaitable<void> CloseUserOTP(const WssReqMsg& req, Resp& resp);
asio::awaitable<void> DoubleAuthConfig(const WssReqMsg& req, Resp& resp);
asio::awaitable<void> SendSMSCode(const WssReqMsg& req, Resp& resp);
asio::awaitable<void> SendMailCode(const WssReqMsg& req, Resp& resp);
asio::awaitable<void> CheckCode(const WssReqMsg& req, Resp& resp);

}  // namespace tavrel::hander::branches
