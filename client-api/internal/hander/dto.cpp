/*
 * Builds the JSON text of replies and settles their result code and texts by searching the error
 * strings for known substrings. A per-method failure function fills the Resp first; setCode then
 * works on the same Resp and leaves a non-zero code alone, except for one text that it tests
 * before looking at the code. A code still at 0 therefore means that setCode decides. Matching is
 * case-sensitive and the first hit wins, so the order of the tests is part of the result.
 */
#include "client-api/internal/hander/dto.hpp"

#include <initializer_list>

namespace tavrel::hander {
namespace {

bool contains(std::string_view text, std::string_view needle) { return text.find(needle) != std::string_view::npos; }

bool containsAny(std::string_view text, std::initializer_list<std::string_view> needles) {
  for (auto n : needles)
    if (contains(text, n)) return true;
  return false;
}

// Rows 7-9 of setCode: the user sees a fixed text, the old one becomes the detail.
void replaceTexts(Resp& r, int code, std::string_view userText) {
  r.Code = code;
  // Has to precede the next assignment, which overwrites the old text; whatever SystemMsg held
  // before is lost.
  r.SystemMsg = std::move(r.Error);
  r.Error = userText;
}

}  // namespace

Json toJson(const Resp& r) {
  Json j = Json::object();
  j["error"] = r.Error;
  j["data"] = r.Data;
  j["systemMsg"] = r.SystemMsg;
  j["code"] = r.Code;
  return j;
}

Json toJson(const WssRespMsg& m) {
  Json j = Json::object();
  j["method"] = m.Method;
  j["data"] = toJson(m.Data);
  j["reqId"] = m.ReqId;
  return j;
}

std::string encodeReply(const WssRespMsg& m) {
  return toJson(m).dump(-1, ' ', false, Json::error_handler_t::replace);
}

Json toJson(const TvHttpResponse& r) {
  Json j = Json::object();
  j["code"] = r.code;
  j["msg"] = r.msg;
  j["data"] = r.data;
  return j;
}

TvHttpResponse Err500(std::string msg) { return TvHttpResponse{-1, std::move(msg), nullptr}; }

void setCode(Resp& r) {
  // Views into r's own strings: nothing may read them once replaceTexts has changed those strings.
  const std::string_view e = r.Error, s = r.SystemMsg;
  if (contains(e, "IAM节点网络连接异常") || contains(s, "IAM节点网络连接异常")) {
    // Tested ahead of the non-zero check, so it overrides even a per-method code: 5592 becomes
    // 5591.
    r.Code = 5591;
  } else if (r.Code != 0) {
    // the per-method code stays
  } else if (contains(e, "please set gateway")) {
    r.Code = 5596;
  } else if (contains(e, "当前网关被禁用")) {
    r.Code = 5595;
  } else if (containsAny(e, {"please log in again", "Unauthenticated", "请重新登录"}) ||
             contains(s, "connection was forcibly closed") || contains(e, "禁止登录")) {
    // Comes before the "rpc error" row, so "rpc error: code = Unauthenticated" gives 4001 and not
    // 5598.
    r.Code = 4001;
  } else if (contains(e, "connect pool is nil")) {
    // This text also contains "is nil", so testing it after that row would turn 5000 into 5598.
    r.Code = 5000;
  } else if (contains(e, "unreachable") || contains(s, "unreachable") || contains(s, "timeout") ||
             contains(e, "timeout") || contains(e, "host no available") || contains(s, "超时") || contains(e, "超时")) {
    // A match in systemMsg alone is enough: an empty error with "probe timeout" gets the fixed
    // text, and systemMsg ends up empty.
    replaceTexts(r, 5599, "网络超时");
  } else if (containsAny(e, {"rpc error", "connect write", "use of closed network", "is nil"})) {
    replaceTexts(r, 5598, "内部服务错误，请联系管理员");
  } else if (!e.empty()) {
    replaceTexts(r, 5594, "服务获取失败，正在重试");
  }
}

void notSupported(Resp& r) {
  r.Data = "Not Supported";
  r.Code = 5594;
}

void terminalCheckFailure(Resp& r, std::string_view checkError) {
  r.Error = checkError;
  static constexpr struct {
    std::string_view text;
    int code;
  } rows[] = {
      {"您的设备有威胁端口", 4504},   {"不满足软件准入规则", 4503},           {"您的IP不在安全范围内", 4502},
      {"非允许时间，禁止登录", 4500}, {"非常用地点登录，禁止登录", 4505},
  };
  for (const auto& row : rows)
    if (contains(checkError, row.text)) {
      r.Code = row.code;
      return;
    }
}

int secondFactorCode(std::string_view controllerText) {
  // "invalid key" and "invalid otp" must be tried before the bare "invalid".
  static constexpr struct {
    std::string_view text;
    int code;
  } rows[] = {
      {"请联系管理员开启二次验证短信验证", 5502},
      {"请联系管理员开启二次验证电子邮箱验证", 5503},
      {"请联系管理员配置二次验证电子邮箱配置参数", 5505},
      {"请联系管理员配置二次验证短信验证配置参数", 5504},
      {"expire key", 5506},
      {"invalid key", 5507},
      {"invalid otp", 5508},
      {"invalid", 5507},
      {"请联系管理员配置您的邮箱地址", 5500},
      {"请联系管理员配置您的联系电话", 5501},
  };
  for (const auto& row : rows)
    if (contains(controllerText, row.text)) return row.code;
  return 0;
}

void checkCodeFailure(Resp& r, std::string_view firstError, std::string_view controllerText) {
  r.Error = firstError;
  r.SystemMsg = controllerText;
  if (const int code = secondFactorCode(controllerText); code != 0) r.Code = code;
}

void profileFailure(Resp& r, const errs::Errors2& errors) {
  if (errors.user) {
    r.Error = errors.user->message();
    const std::string_view e = r.Error;
    if (containsAny(e, {"rpc error", "connect write", "use of closed network", "is nil"})) {
      // The order is the reverse of setCode's: "rpc error: timeout" gives 5099 here but 5599
      // there.
      replaceTexts(r, 5099, "内部服务错误，请联系管理员");
    } else if (containsAny(e, {"timeout", "dial tcp", "超时"})) {
      replaceTexts(r, 5001, "网络超时");
    }
  }
  // Comes last because replaceTexts writes SystemMsg too; with a second error the original text of
  // the first one is dropped.
  if (errors.detail) r.SystemMsg = errors.detail->message();
}

void userEditPasswordFailure(Resp& r, std::string_view text) {
  r.Error = text;
  r.Code = 5592;
}

void openUserOTPFailure(Resp& r, std::string_view text) {
  r.Error = text;
  if (contains(text, "invalid")) r.Code = 5508;
}

void serverSYNCCode(Resp& r, std::string_view firstError) {
  // Set here, 5599 leaves the texts alone; reached through setCode's timeout row it would replace
  // them.
  if (contains(firstError, "域名解析错误")) r.Code = 5599;
}

void accessLogReportEncodeFailure(Resp& r, std::string_view encoderMessage) {
  r.Error = "AccessLogReport json 序列化失败";
  r.SystemMsg = encoderMessage;
  r.Code = 6003;
}

void clientTickerProfileFailure(Resp& r, std::string_view error1, std::string_view error2) {
  r.Error = "服务调用失败";
  // Joined without a separator, so one has to be part of error2, as in "; detail".
  r.SystemMsg = std::string(error1) + std::string(error2);
  // The same code as setCode's last row, but a non-zero value here keeps that row from replacing
  // the two texts.
  r.Code = 5594;
}

void clientTickerDeviceFailure(Resp& r, std::string_view error) {
  r.Error = "获取设备信息失败";
  r.SystemMsg = error;
  r.Code = 5594;
}

}  // namespace tavrel::hander
