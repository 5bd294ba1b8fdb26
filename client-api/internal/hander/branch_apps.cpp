// Branches: applications, version check and custom methods.
#include <cstdint>
#include <vector>

#include "client-api/api/applications.hpp"
#include "client-api/api/forwarding.hpp"
#include "client-api/internal/hander/branches.hpp"
#include "client-api/utils/host_info.hpp"
#include "client-api/utils/public_ip.hpp"
#include "client-api/utils/record.hpp"

namespace tavrel::hander::branches {
namespace {

// ---- bodies ----------------------------------------------------------------

struct AppVersionCheckReq {
  std::string version;
  std::string appPlat;
  std::string account;
  static constexpr std::string_view recordName = "AppVersionCheckReq";
  // These names are the keys of the body and also appear in failure messages. A key that is not
  // sent leaves an empty text, which AppVersionCheck passes on.
  static constexpr auto fields() {
    return std::tuple{field("version", &AppVersionCheckReq::version), field("appPlat", &AppVersionCheckReq::appPlat),
                      field("account", &AppVersionCheckReq::account)};
  }
};

// Since jsonBody is a text field, a body that carries it as a nested object is a type mismatch and
// the method is not called.
struct CustomMethodReq {
  std::string methodName;
  std::string jsonBody;  // a JSON text carried as a string, passed on unchanged
  static constexpr std::string_view recordName = "CustomMethodReq";
  static constexpr auto fields() {
    return std::tuple{field("methodName", &CustomMethodReq::methodName),
                      field("jsonBody", &CustomMethodReq::jsonBody)};
  }
};

// Unlike the other request records this one is also written out again: AccessLogReport reads it,
// replaces sn and os, replaces ip when a public address is found, and sends the result on.
struct AccessLogReportReq {
  std::string account;
  std::string name;  // the user's display name
  std::string ip;
  std::string sn;
  std::string os;
  std::string appName;
  std::string appAddress;
  static constexpr std::string_view recordName = "AccessLogReportReq";
  static constexpr auto fields() {
    return std::tuple{field("account", &AccessLogReportReq::account), field("name", &AccessLogReportReq::name),
                      field("ip", &AccessLogReportReq::ip),           field("sn", &AccessLogReportReq::sn),
                      field("os", &AccessLogReportReq::os),           field("appName", &AccessLogReportReq::appName),
                      field("appAddress", &AccessLogReportReq::appAddress)};
  }
  // The keys repeat those of fields() by hand. A field added only there would be read from the
  // user interface but never reported.
  Json toJson() const {
    return Json{{"account", account}, {"name", name}, {"ip", ip}, {"sn", sn}, {"os", os}, {"appName", appName},
                {"appAddress", appAddress}};
  }
};

// ---- controller answers of the custom methods -------------------------------

struct AccountRec {
  std::int64_t id = 0;
  std::string name;
  std::string loginUrl;
  // Used in failure messages, which therefore read "Account.id" and not the name of the struct.
  static constexpr std::string_view recordName = "Account";
  static constexpr auto fields() {
    return std::tuple{field("id", &AccountRec::id), field("name", &AccountRec::name),
                      field("loginUrl", &AccountRec::loginUrl)};
  }
  // Every item is a pair starting with a text, which is what makes nlohmann's Json build an object
  // from the braces and not an array. Values the controller left out appear as 0 or an empty text.
  Json toJson() const { return Json{{"id", id}, {"name", name}, {"loginUrl", loginUrl}}; }
};

// The controller's answer is read into this record and written out again, so a key not listed here
// is dropped on the way. A new field needs the member, an entry in fields() and one in toJson().
struct ApplicationRec {
  std::int64_t id = 0;
  std::string name;
  std::string logo;
  std::string address;
  std::string sourceIp;
  std::vector<AccountRec> accounts;
  std::vector<std::string> tags;
  bool enableLog = false;
  bool isLike = false;
  static constexpr std::string_view recordName = "Application";
  static constexpr auto fields() {
    return std::tuple{field("id", &ApplicationRec::id),           field("name", &ApplicationRec::name),
                      field("logo", &ApplicationRec::logo),       field("address", &ApplicationRec::address),
                      field("sourceIp", &ApplicationRec::sourceIp), field("accounts", &ApplicationRec::accounts),
                      field("tags", &ApplicationRec::tags),       field("enableLog", &ApplicationRec::enableLog),
                      field("isLike", &ApplicationRec::isLike)};
  }
  Json toJson() const {
    // Starts as an array and not as a default Json, so an application without accounts shows []
    // instead of null.
    Json list = Json::array();
    for (const auto& a : accounts) list.push_back(a.toJson());
    return Json{{"id", id},         {"name", name},     {"logo", logo},           {"address", address},
                {"sourceIp", sourceIp}, {"accounts", list}, {"tags", Json(tags)}, {"enableLog", enableLog},
                {"isLike", isLike}};
  }
};

struct UserApp {
  std::int64_t total = 0;
  std::vector<ApplicationRec> applications;
  static constexpr std::string_view recordName = "UserApp";
  static constexpr auto fields() {
    return std::tuple{field("total", &UserApp::total), field("applications", &UserApp::applications)};
  }
  // total is passed on as the controller sent it and is not counted from the list.
  Json toJson() const {
    Json list = Json::array();
    for (const auto& a : applications) list.push_back(a.toJson());
    return Json{{"total", total}, {"applications", list}};
  }
};

struct AppTag {
  std::int64_t Id = 0;
  std::string Name;
  static constexpr std::string_view recordName = "AppTag";
  static constexpr auto fields() { return std::tuple{field("Id", &AppTag::Id), field("Name", &AppTag::Name)}; }
  // Zero values are left out, unlike in the application records: id 0 with name "x" gives
  // {"Name":"x"}, and a tag with neither gives {}.
  Json toJson() const {
    Json j = Json::object();
    if (Id != 0) j["Id"] = Id;
    if (!Name.empty()) j["Name"] = Name;
    return j;
  }
};

struct AppTags {
  std::vector<AppTag> Tags;
  static constexpr std::string_view recordName = "AppTags";
  static constexpr auto fields() { return std::tuple{field("Tags", &AppTags::Tags)}; }
  Json toJson() const {
    Json j = Json::object();
    // An absent, null or empty list all come out as {} without a "Tags" key, so a reader must not
    // expect an empty array.
    if (Tags.empty()) return j;
    Json list = Json::array();
    // A tag without values still adds its {}, so the list keeps its length.
    for (const auto& t : Tags) list.push_back(t.toJson());
    j["Tags"] = std::move(list);
    return j;
  }
};

struct ReleaseInfoResp {
  std::string sdpVersion;
  std::string iamVersion;
  static constexpr std::string_view recordName = "releaseInfo";
  static constexpr auto fields() {
    return std::tuple{field("sdpVersion", &ReleaseInfoResp::sdpVersion), field("iamVersion", &ReleaseInfoResp::iamVersion)};
  }
  Json toJson() const { return Json{{"sdpVersion", sdpVersion}, {"iamVersion", iamVersion}}; }
};

// ErrMsg and ErrCode are part of the data. BoxToken does not turn them into a failure of the
// reply, so the receiver has to look at them. A number outside the 32-bit range in ErrCode or
// Expire fails the decoding of the whole answer.
struct BoxTokenResp {
  std::string Token;
  std::string ErrMsg;
  std::int32_t ErrCode = 0;
  std::int32_t Expire = 0;
  static constexpr std::string_view recordName = "boxTokenResp";
  static constexpr auto fields() {
    return std::tuple{field("Token", &BoxTokenResp::Token), field("ErrMsg", &BoxTokenResp::ErrMsg),
                      field("ErrCode", &BoxTokenResp::ErrCode), field("Expire", &BoxTokenResp::Expire)};
  }
  Json toJson() const { return Json{{"Token", Token}, {"ErrMsg", ErrMsg}, {"ErrCode", ErrCode}, {"Expire", Expire}}; }
};

// ---- shared rules ------------------------------------------------------------

// The body rule: a body that does not decode answers "JSON 解析异常" with the
// decoder's message, and the operation is not called.
void bodyFailure(Resp& resp, const errs::Error& e) {
  // Serves two cases: a request body that does not decode, and a controller answer that does not.
  // The reply has the same Error for both; only SystemMsg tells more.
  resp.Error = "JSON 解析异常";
  resp.SystemMsg = e.message();
}

// A custom method that could not be delivered.
void sendFailure(Resp& resp, const clients::CustomMethodResult& r) {
  resp.Error = "服务调用失败";
  // Needs sendErr to be set, which the callers check first. The two texts are joined without a
  // separator.
  resp.SystemMsg = r.sendErr->message() + r.errStrInMap;
}

// The custom-method rule: controller method `method` with `body`; its answer
// text decoded into R. The controller's error text is not looked at once the
// request was delivered, so a failed method without an answer shows as a
// decoding failure of the empty text.
template <class R>
asio::awaitable<void> customMethodRule(std::string method, std::string body, Resp& resp) {
  // method and body are taken by value, so the coroutine frame owns them while it is suspended,
  // even when the caller passed a literal. resp is a reference and has to outlive the call, which
  // holds because the branches await it directly.
  auto r = co_await api::CustomMethodAPI(std::move(method), std::move(body));
  if (r.sendErr) {
    sendFailure(resp, r);
    co_return;
  }
  // Some outcomes for UserApp: an empty answer fails with "unexpected end of JSON input" as
  // SystemMsg, while an answer of null decodes to a zero record and gives
  // {"total":0,"applications":[]}.
  auto record = decodeBody<R>(r.jsonResp);
  if (!record) {
    bodyFailure(resp, record.error());
    co_return;
  }
  // Writing the record out again, instead of forwarding the text, gives the keys one spelling and
  // order whatever case the controller used.
  resp.Data = record->toJson();
}

// Shared by CustomMethod and CustomMethodNoToken, which differ only in the API function used. The
// controller's answer is handed over as text, without being decoded.
asio::awaitable<void> customMethodPassThrough(bool withToken, const WssReqMsg& req, Resp& resp) {
  auto body = decodeBody<CustomMethodReq>(req.Body);
  if (!body) {
    bodyFailure(resp, body.error());
    co_return;
  }
  clients::CustomMethodResult r;
  if (withToken) r = co_await api::CustomMethodAPI(std::move(body->methodName), std::move(body->jsonBody));
  else r = co_await api::CustomMethodNoTokenAPI(std::move(body->methodName), std::move(body->jsonBody));
  if (r.sendErr) {
    // Here the delivery failure's own text becomes Error, unlike in sendFailure, where Error is a
    // fixed text and the cause goes to SystemMsg.
    resp.Error = r.sendErr->message();
    co_return;
  }
  // A method that was delivered but failed at the controller is still a reply without Error; the
  // caller finds the controller's text in logicError.
  resp.Data = Json{{"logicError", r.errStrInMap}, {"jsonResp", r.jsonResp}};
}

}  // namespace

asio::awaitable<void> ApplicationList(const WssReqMsg& req, Resp& resp) {
  // The body goes to the controller as received. It is not decoded first, so a malformed one is
  // not answered with the body rule here.
  co_await customMethodRule<UserApp>("application.list", req.Body, resp);
}

asio::awaitable<void> ApplicationOption(const WssReqMsg&, Resp& resp) {
  auto r = co_await api::ApplicationOption();
  if (r.error) {
    resp.Error = r.error->message();
    co_return;
  }
  // An answer with neither error nor record leaves the data unset.
  if (r.resp) resp.Data = utils::encodeRecord(*r.resp);
}

asio::awaitable<void> ApplicationUpgrade(const WssReqMsg&, Resp& resp) {
  auto r = co_await api::ApplicationUpgrade();
  // Called whether or not something failed. Only a user error withholds the data; other error
  // texts can go out together with it.
  profileFailure(resp, r.errors);
  if (!r.errors.user) resp.Data = Json{{"opt", r.opt}, {"name", r.name}};
}

asio::awaitable<void> TagList(const WssReqMsg& req, Resp& resp) {
  co_await customMethodRule<AppTags>("tag.list", req.Body, resp);
}

asio::awaitable<void> MyLikeOpt(const WssReqMsg& req, Resp& resp) {
  // Only the delivery decides the reply. The answer and the controller's error text are not read,
  // so "OK" means that the request was delivered.
  auto r = co_await api::CustomMethodAPI("MyLikeOpt", req.Body);
  if (r.sendErr) {
    sendFailure(resp, r);
    co_return;
  }
  resp.Data = "OK";
}

asio::awaitable<void> ReleaseInfo(const WssReqMsg& req, Resp& resp) {
  co_await customMethodRule<ReleaseInfoResp>("release.info", req.Body, resp);
}

asio::awaitable<void> BoxToken(const WssReqMsg&, Resp& resp) {
  // The branch takes no input: whatever body the user interface sent is ignored and the controller
  // gets an empty text.
  co_await customMethodRule<BoxTokenResp>("sanbox.token", "", resp);
}

asio::awaitable<void> AppVersionCheck(const WssReqMsg& req, Resp& resp) {
  auto body = decodeBody<AppVersionCheckReq>(req.Body);
  if (!body) {
    bodyFailure(resp, body.error());
    co_return;
  }
  auto r = co_await api::AppVersionCheck(std::move(body->version), std::move(body->appPlat), std::move(body->account));
  if (r.error) {
    resp.Error = r.error->message();
    co_return;
  }
  resp.Data = Json{{"latest", r.latest}, {"appVersion", r.appVersion}, {"appPlat", r.appPlat}, {"link", r.link},
                   {"desc", r.desc}};
}

asio::awaitable<void> CustomMethod(const WssReqMsg& req, Resp& resp) {
  co_await customMethodPassThrough(true, req, resp);
}

asio::awaitable<void> CustomMethodNoToken(const WssReqMsg& req, Resp& resp) {
  co_await customMethodPassThrough(false, req, resp);
}

// Completes the user interface's report with what the sidecar knows of the host and sends it to
// the controller. The device information is required, the public address is optional.
asio::awaitable<void> AccessLogReport(const WssReqMsg& req, Resp& resp) {
  auto body = decodeBody<AccessLogReportReq>(req.Body);
  if (!body) {
    bodyFailure(resp, body.error());
    co_return;
  }
  auto report = std::move(*body);
  auto device = utils::GetDeviceInfo();
  // Checked before the address lookup, so a report that cannot be completed does not wait for it.
  // A missing record without an error counts as a failure with an empty SystemMsg.
  if (device.error || !device.info) {
    resp.Error = "获取设备信息失败";
    resp.SystemMsg = device.error ? device.error->message() : std::string();
    co_return;
  }
  // Replaces what the user interface sent, even when it filled these fields in.
  report.sn = device.info->HostID;
  report.os = device.info->Platform;
  // Without a public address the report keeps the one the user interface sent.
  if (auto ip = co_await utils::GetExternalIP(); ip.ok()) report.ip = ip->to_string();

  std::string text;
  // dump throws on bytes that are not UTF-8. The texts from the body were mended while it was
  // parsed, but the host id and platform did not pass through that step. Only the encoding is
  // inside the try, so an exception from sending is not mistaken for an encoding failure.
  try {
    text = report.toJson().dump();  // strict: a text that is not UTF-8 cannot be reported
  } catch (const Json::exception& e) {
    accessLogReportEncodeFailure(resp, e.what());
    co_return;
  }
  auto r = co_await api::CustomMethodAPI("accessLog.report", std::move(text));
  if (r.sendErr) {
    sendFailure(resp, r);
    co_return;
  }
  // As in MyLikeOpt, this confirms the delivery and says nothing about the controller's own
  // answer.
  resp.Data = "OK";
}

}  // namespace tavrel::hander::branches
