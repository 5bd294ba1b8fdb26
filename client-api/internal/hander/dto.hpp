#pragma once
// The records of the websocket channel and the result codes of its replies.
//
// Every reply carries a Resp; its `code` is settled in two stages: a
// dispatcher branch may apply one of the per-method rows below from its own
// error texts, then setCode() runs on every dispatched reply.

#include <string>
#include <string_view>

#include "client-api/internal/hander/body_decoder.hpp"
#include "pkg/base/errors.hpp"

namespace tavrel::hander {

// The request envelope, written by the user interface.
struct WssReqMsg {
  std::string ReqId;
  std::string Method;
  std::string Body;  // the method's parameters as JSON text; "{}" when none

  static constexpr std::string_view recordName = "WssReqMsg";
  static constexpr auto fields() {
    return std::tuple{field("reqId", &WssReqMsg::ReqId), field("method", &WssReqMsg::Method),
                      field("body", &WssReqMsg::Body)};
  }
};

// The payload of every reply. `Data` is null when the method has no result.
struct Resp {
  std::string Error;      // text for the user, empty on success
  Json Data;              // the method's result
  std::string SystemMsg;  // technical detail
  int Code = 0;           // result code, 0 on success
};

// The reply envelope.
struct WssRespMsg {
  std::string Method;
  Resp Data;
  std::string ReqId;
};

// JSON of the records, keys in the channel's order, every field written:
// Resp {error, data, systemMsg, code}; WssRespMsg {method, data, reqId}.
Json toJson(const Resp& r);
Json toJson(const WssRespMsg& m);
// The compact JSON text of a reply; invalid UTF-8 in texts is replaced, so
// encoding does not fail on odd controller texts.
std::string encodeReply(const WssRespMsg& m);

// The answer of the HTTP ticker route: {code, msg, data}.
struct TvHttpResponse {
  int code = 0;
  std::string msg;
  Json data;  // on success the Base64 text of the encrypted record, else null
};
Json toJson(const TvHttpResponse& r);
// {code -1, msg, data null}.
TvHttpResponse Err500(std::string msg);

// ---- result codes ---------------------------------------------------------

// The final stage for every dispatched reply: settles `code` (and for some
// rows `error` and `systemMsg`) from substrings of `error` and `systemMsg`,
// the first matching row winning. The "UNKNOWN" replies of unreadable frames
// never pass through here.
void setCode(Resp& r);

// Unknown method name: data "Not Supported", code 5594, error empty.
void notSupported(Resp& r);

// TerminalCheck failure: `error` := the check's error text, `code` from the
// terminal-check rows (4500-4505) or left 0 for setCode.
void terminalCheckFailure(Resp& r, std::string_view checkError);

// CheckCode failure: `error` := the first error text, `systemMsg` := the
// controller's text, `code` from the second-factor rows (5500-5508) tested on
// the controller's text, or left 0.
void checkCodeFailure(Resp& r, std::string_view firstError, std::string_view controllerText);
// The second-factor row for a controller text, 0 when no row matches.
int secondFactorCode(std::string_view controllerText);

// UserInfo, CheckUserToken and ApplicationUpgrade: the first error's text
// goes to `error` and the profile/application rows (5099, 5001) apply; a
// second error's text then replaces `systemMsg`.
void profileFailure(Resp& r, const errs::Errors2& errors);

// UserEditPassword failure: `error` := text, `code` 5592.
void userEditPasswordFailure(Resp& r, std::string_view text);

// OpenUserOTP failure: `error` := text; a text containing "invalid" gives 5508.
void openUserOTPFailure(Resp& r, std::string_view text);

// ServerSYNC: a first error containing "域名解析错误" gives 5599; texts are
// left as the two-error rule put them.
void serverSYNCCode(Resp& r, std::string_view firstError);

// AccessLogReport: the report could not be encoded.
void accessLogReportEncodeFailure(Resp& r, std::string_view encoderMessage);

// ClientTicker: the profile failed (error1, optional error2) or the host
// facts failed; both give 5594.
void clientTickerProfileFailure(Resp& r, std::string_view error1, std::string_view error2);
void clientTickerDeviceFailure(Resp& r, std::string_view error);

}  // namespace tavrel::hander
