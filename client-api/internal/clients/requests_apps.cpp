/*
 * Builds the request maps for applications, login methods, the version check and custom methods,
 * and picks the part of the reply each caller wants. Requests sent through detail::request have
 * their "error" member judged there; those sent through sendCustomMessageBasic hand it on as text
 * or leave it unread. Objects with a known shape pass through convert, the others are returned as
 * maps.
 */
#include "client-api/internal/clients/requests_apps.hpp"

#include <nlohmann/json.hpp>

#include "client-api/internal/clients/control_channel.hpp"
#include "client-api/utils/glog/glog.hpp"

namespace tavrel::clients {
namespace {

// Reads the object under `key` into a new R through its JSON text, so keys
// match without regard to case and each value must have its member's type.
template <class R>
Converted<R> convert(const Map& reply, std::string_view key) {
  const auto object = reply.GetMap(key);
  // A missing key and a value that is not an object both end here as a null map, giving neither
  // record nor error, so callers must test the record before using it.
  if (object.IsNull()) return {};
  const auto json = nlohmann::json::parse(object.AsJSON(), nullptr, /*allow_exceptions=*/false);
  R record;
  if (json.is_discarded()) return {record, errs::Error("decode " + std::string(key) + ": no JSON form")};
  // The record is filled in place and can be partly set when one member fails, so it is returned
  // next to the error. With "builtIn" sent as text and "ldap" true, LDAP is true and the error
  // names "builtIn".
  auto error = utils::StructToPB(json, record);
  return {record, std::move(error)};
}

asio::awaitable<CustomMethodResult> customMethod(Map req, const std::string& methodName) {
  auto reply = co_await detail::sendCustomMessageBasic(std::move(req));
  if (!reply.ok()) {
    co_return CustomMethodResult{"", "", errs::wrap("sendCustomMessageBasic() exec failed:" + methodName, reply.error())};
  }
  // The controller's error text is a result here: sendErr stays empty once a reply has arrived,
  // even for "invalid token provided".
  co_return CustomMethodResult{reply->GetString("jsonResp"), reply->GetString("error"), std::nullopt};
}

}  // namespace

asio::awaitable<Reply2<Map>> ApplicationList(const std::string& name, int size, int page) {
  Map req{{"method", "application.list"}, {"name", name}, {"size", size}, {"page", page}};
  auto out = co_await detail::request(std::move(req));
  if (!out.ok()) co_return Reply2<Map>{Map(), out.errors()};
  co_return Reply2<Map>{out.reply.GetMap("applications"), {}};
}

asio::awaitable<errs::Result<Map>> ApplicationOption() {
  Map req{{"method", "application.option"}};
  auto out = co_await detail::request(std::move(req));
  // Each stage other than Done sets error in detail::request, so there is a value to dereference.
  if (!out.ok()) co_return *out.error;
  co_return out.reply.GetMap("applications");
}

asio::awaitable<Converted<LoginMethodsResp>> LoginMethods() {
  Map req{{"method", "config.loginMethods"}};
  auto out = co_await detail::request(std::move(req));
  if (!out.ok()) co_return Converted<LoginMethodsResp>{std::nullopt, out.error};
  co_return convert<LoginMethodsResp>(out.reply, "methods");
}

asio::awaitable<Converted<PolicyAppVersionResp>> AppVersionCheck(const std::string& version, const std::string& plat,
                                                                 const std::string& account) {
  Map req{{"method", "app.versionCheck"}, {"version", version}, {"plat", plat}, {"account", account}};
  auto reply = co_await detail::sendCustomMessageBasic(std::move(req));
  if (!reply.ok()) {
    co_return Converted<PolicyAppVersionResp>{std::nullopt,
                                              errs::wrap("send custom[app.versionCheck] message", reply.error())};
  }
  co_return convert<PolicyAppVersionResp>(*reply, "updateInfo");
}

asio::awaitable<CustomMethodResult> CustomMethodExec(const std::string& methodName, const std::string& jsonBody) {
  // Without a session the token goes out as an empty text, and refusing it is left to the
  // controller.
  Map req{{"token", GetToken()},
          {"method", "client.CustomMethodExec"},
          {"realMethod", methodName},
          {"jsonBody", jsonBody}};
  co_return co_await customMethod(std::move(req), methodName);
}

asio::awaitable<CustomMethodResult> CustomMethodExecNoToken(const std::string& methodName,
                                                            const std::string& jsonBody) {
  Map req{{"method", "client.CustomMethodExecNoToken"}, {"realMethod", methodName}, {"jsonBody", jsonBody}};
  auto result = co_await customMethod(std::move(req), methodName);
  // Only when the controller answered: a sending failure has no error text of its own.
  if (!result.sendErr) glog::Glog.Error("errStrInMap: {}", result.errStrInMap);
  co_return result;
}

}  // namespace tavrel::clients
