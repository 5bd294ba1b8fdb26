/*
 * Checks how error texts become result codes and how replies are written as JSON. The setCode
 * table covers the final stage alone; the ResultRows tests call a per-method function and then
 * setCode on the same Resp, the order in which a real reply passes through them. That second call
 * matters, since it shows which codes and texts survive the final stage. The Records tests compare
 * whole JSON strings, so a changed key order or a dropped key fails them.
 */
#include "client-api/internal/hander/dto.hpp"

#include <gtest/gtest.h>

namespace tavrel::hander {
namespace {

// One run of setCode: the reply going in, then the code and the two texts expected afterwards.
struct SetCodeCase {
  const char* name;
  Resp in;
  int code;
  const char* error;
  const char* systemMsg;
};

// With the default code 0 setCode judges the texts; another code stands for a per-method row that
// has already been applied.
Resp resp(std::string error, std::string systemMsg = {}, int code = 0) {
  Resp r;
  r.Error = std::move(error);
  r.SystemMsg = std::move(systemMsg);
  r.Code = code;
  return r;
}

// Row numbers in the names follow the branches of setCode from top to bottom, row 2 being the
// non-zero code that stays. Several inputs would match a later row as well and so pin the order:
// "connect pool is nil" also contains "is nil", yet must give 5000.
TEST(SetCode, RowsInOrder) {
  const SetCodeCase cases[] = {
      {"success stays 0", resp(""), 0, "", ""},
      {"row1 in error", resp("login: IAM节点网络连接异常"), 5591, "login: IAM节点网络连接异常", ""},
      {"row1 in systemMsg over a method code", resp("x", "IAM节点网络连接异常", 5592), 5591, "x", "IAM节点网络连接异常"},
      {"row2 method code stays", resp("dial timeout", "d", 5592), 5592, "dial timeout", "d"},
      {"row3 gateway", resp("please set gateway first", "d"), 5596, "please set gateway first", "d"},
      {"row4 gateway disabled", resp("当前网关被禁用"), 5595, "当前网关被禁用", ""},
      {"row5 log in again", resp("please log in again"), 4001, "please log in again", ""},
      {"row5 unauthenticated", resp("rpc: Unauthenticated"), 4001, "rpc: Unauthenticated", ""},
      {"row5 chinese", resp("请重新登录"), 4001, "请重新登录", ""},
      {"row5 forcibly closed in systemMsg", resp("x", "connection was forcibly closed"), 4001, "x",
       "connection was forcibly closed"},
      {"row5 forbidden login", resp("非允许时间，禁止登录"), 4001, "非允许时间，禁止登录", ""},
      {"row6 before row8", resp("control pool dial: connect pool is nil"), 5000,
       "control pool dial: connect pool is nil", ""},
      {"row7 timeout loses detail", resp("read: i/o timeout", "other detail"), 5599, "网络超时", "read: i/o timeout"},
      {"row7 unreachable in systemMsg", resp("x", "network is unreachable"), 5599, "网络超时", "x"},
      {"row7 host no available", resp("host no available"), 5599, "网络超时", "host no available"},
      {"row7 chinese", resp("请求超时"), 5599, "网络超时", "请求超时"},
      {"row7 data with a note only", resp("", "probe timeout"), 5599, "网络超时", ""},
      {"row8 rpc error", resp("rpc error: code = 14"), 5598, "内部服务错误，请联系管理员", "rpc error: code = 14"},
      {"row8 connect write", resp("connect write: broken pipe"), 5598, "内部服务错误，请联系管理员",
       "connect write: broken pipe"},
      {"row8 closed network", resp("use of closed network connection"), 5598, "内部服务错误，请联系管理员",
       "use of closed network connection"},
      {"row8 is nil", resp("token is nil"), 5598, "内部服务错误，请联系管理员", "token is nil"},
      {"row9 refused dial", resp("dial tcp 127.0.0.1:443: connect: connection refused", "d"), 5594,
       "服务获取失败，正在重试", "dial tcp 127.0.0.1:443: connect: connection refused"},
      {"row9 any text", resp("证书未创建"), 5594, "服务获取失败，正在重试", "证书未创建"},
      {"texts are case-sensitive", resp("TIMEOUT"), 5594, "服务获取失败，正在重试", "TIMEOUT"},
  };
  for (const auto& c : cases) {
    Resp r = c.in;
    // Set in each case to show that setCode leaves the method's result alone, even where it
    // rewrites both texts.
    r.Data = "kept";
    setCode(r);
    EXPECT_EQ(r.Code, c.code) << c.name;
    EXPECT_EQ(r.Error, c.error) << c.name;
    EXPECT_EQ(r.SystemMsg, c.systemMsg) << c.name;
    EXPECT_EQ(r.Data, "kept") << c.name;
  }
}

// The two texts ending in 禁止登录 also match setCode's 4001 row; they keep 4500 and 4505 because the
// code is already non-zero when setCode runs.
TEST(ResultRows, TerminalCheck) {
  const struct {
    const char* text;
    int afterRow;   // code set by the terminal-check rows
    int afterSetCode;
  } cases[] = {
      {"您的设备有威胁端口: 3389", 4504, 4504},
      {"不满足软件准入规则", 4503, 4503},
      {"您的IP不在安全范围内", 4502, 4502},
      {"非允许时间，禁止登录", 4500, 4500},
      {"非常用地点登录，禁止登录", 4505, 4505},  // not 4001
      {"something new", 0, 5594},               // setCode decides
  };
  for (const auto& c : cases) {
    Resp r;
    terminalCheckFailure(r, c.text);
    EXPECT_EQ(r.Code, c.afterRow) << c.text;
    // Compared before setCode, whose last row moves "something new" to systemMsg and puts a fixed
    // text in its place.
    EXPECT_EQ(r.Error, c.text) << c.text;
    setCode(r);
    EXPECT_EQ(r.Code, c.afterSetCode) << c.text;
  }
}

// "invalid code" has no row of its own and reaches 5507 through the bare "invalid", while "invalid
// otp" must stop earlier at 5508.
TEST(ResultRows, SecondFactorOfCheckCode) {
  const struct {
    const char* controller;
    int code;
  } cases[] = {
      {"请联系管理员开启二次验证短信验证", 5502},
      {"请联系管理员开启二次验证电子邮箱验证", 5503},
      {"请联系管理员配置二次验证电子邮箱配置参数", 5505},
      {"请联系管理员配置二次验证短信验证配置参数", 5504},
      {"expire key", 5506},
      {"invalid key", 5507},
      {"invalid otp", 5508},
      {"invalid code", 5507},
      {"请联系管理员配置您的邮箱地址", 5500},
      {"请联系管理员配置您的联系电话", 5501},
  };
  for (const auto& c : cases) {
    Resp r;
    checkCodeFailure(r, "验证码错误", c.controller);
    setCode(r);
    EXPECT_EQ(r.Code, c.code) << c.controller;
    // Both texts are still the original ones after setCode, because a non-zero code skips the rows
    // that replace them.
    EXPECT_EQ(r.Error, "验证码错误") << c.controller;
    EXPECT_EQ(r.SystemMsg, c.controller) << c.controller;
  }
  // No row: setCode decides from the fixed first error.
  Resp r;
  checkCodeFailure(r, "验证码错误", "unheard of");
  // Still 0 after the first stage; the 5594 below comes from setCode's last row, which takes any
  // non-empty error.
  EXPECT_EQ(r.Code, 0);
  setCode(r);
  EXPECT_EQ(r.Code, 5594);
}

// "dial tcp" counts as a network timeout only in the profile rows: the refused dial gives 5001
// here, whereas setCode alone would give 5594.
TEST(ResultRows, ProfileAndApplication) {
  const struct {
    const char* first;
    const char* second;  // nullptr: no second error
    int code;
    const char* error;
    const char* systemMsg;
  } cases[] = {
      {"rpc error: x", nullptr, 5099, "内部服务错误，请联系管理员", "rpc error: x"},
      {"token is nil", "detail", 5099, "内部服务错误，请联系管理员", "detail"},
      {"read tcp: i/o timeout", nullptr, 5001, "网络超时", "read tcp: i/o timeout"},
      {"dial tcp 1.2.3.4:443: refused", nullptr, 5001, "网络超时", "dial tcp 1.2.3.4:443: refused"},
      {"请求超时", nullptr, 5001, "网络超时", "请求超时"},
      {"please log in again", nullptr, 4001, "please log in again", ""},  // no row: setCode decides
  };
  for (const auto& c : cases) {
    Resp r;
    // A null second text becomes an empty optional, so profileFailure leaves SystemMsg as the
    // first error made it.
    errs::Errors2 e{errs::Error(c.first), c.second ? errs::MaybeError(errs::Error(c.second)) : std::nullopt};
    profileFailure(r, e);
    setCode(r);
    EXPECT_EQ(r.Code, c.code) << c.first;
    EXPECT_EQ(r.Error, c.error) << c.first;
    EXPECT_EQ(r.SystemMsg, c.systemMsg) << c.first;
  }
}

// Each block starts from a fresh Resp, so no code carries over from one method to the next.
TEST(ResultRows, SingleRows) {
  {
    Resp r;
    userEditPasswordFailure(r, "read: i/o timeout");  // 5592 whatever the text
    setCode(r);
    EXPECT_EQ(r.Code, 5592);
    EXPECT_EQ(r.Error, "read: i/o timeout");
  }
  {
    Resp r;
    // The one text that wins over 5592, as setCode tests it before it looks at the code.
    userEditPasswordFailure(r, "IAM节点网络连接异常");
    setCode(r);
    EXPECT_EQ(r.Code, 5591);
  }
  // The second text lacks "invalid", so openUserOTPFailure leaves 0 and setCode finds its log-in
  // row.
  const struct {
    const char* text;
    int code;
  } otp[] = {{"invalid otp code", 5508}, {"请重新登录", 4001}};
  for (const auto& c : otp) {
    Resp r;
    openUserOTPFailure(r, c.text);
    setCode(r);
    EXPECT_EQ(r.Code, c.code) << c.text;
  }
  {
    Resp r;
    // Without the ServerSYNC row this text would fall to setCode's last row: 5594, with both texts
    // replaced.
    r.Error = "域名解析错误: example.invalid";
    serverSYNCCode(r, r.Error);
    setCode(r);
    EXPECT_EQ(r.Code, 5599);
    EXPECT_EQ(r.Error, "域名解析错误: example.invalid");  // texts unchanged
  }
  {
    Resp r;
    accessLogReportEncodeFailure(r, "invalid UTF-8");
    setCode(r);
    EXPECT_EQ(r.Code, 6003);
    EXPECT_EQ(r.Error, "AccessLogReport json 序列化失败");
    EXPECT_EQ(r.SystemMsg, "invalid UTF-8");
  }
  {
    Resp r;
    // The second text brings its own "; " because the two are joined as they are.
    clientTickerProfileFailure(r, "not logged in", "; detail");
    setCode(r);
    EXPECT_EQ(r.Code, 5594);
    EXPECT_EQ(r.Error, "服务调用失败");
    EXPECT_EQ(r.SystemMsg, "not logged in; detail");
  }
  {
    Resp r;
    clientTickerDeviceFailure(r, "no host id");
    setCode(r);
    EXPECT_EQ(r.Code, 5594);
    EXPECT_EQ(r.Error, "获取设备信息失败");
    EXPECT_EQ(r.SystemMsg, "no host id");
  }
  {
    Resp r;
    notSupported(r);
    setCode(r);
    EXPECT_EQ(r.Code, 5594);
    EXPECT_EQ(r.Data, "Not Supported");
    // The error stays empty: the code alone, already non-zero, marks the reply as failed.
    EXPECT_EQ(r.Error, "");
  }
}

TEST(Records, ReplyKeysInOrderAndAlwaysWritten) {
  // A default reply still writes each key, with data as null rather than left out.
  EXPECT_EQ(encodeReply(WssRespMsg{}),
            R"({"method":"","data":{"error":"","data":null,"systemMsg":"","code":0},"reqId":""})");
  Resp r;
  r.Data = Json::object({{"mail", true}, {"sms", false}});
  r.Code = 5594;
  EXPECT_EQ(encodeReply(WssRespMsg{"M", r, "id"}),
            R"({"method":"M","data":{"error":"","data":{"mail":true,"sms":false},"systemMsg":"","code":5594},"reqId":"id"})");
  EXPECT_EQ(toJson(Err500("boom")).dump(), R"({"code":-1,"msg":"boom","data":null})");
}

TEST(Records, InvalidUtf8DoesNotBreakTheReply) {
  Resp r;
  // The byte 0xFF never occurs in valid UTF-8, so a strict dump would throw here.
  r.Error = std::string("bad \xff byte");
  const std::string text = encodeReply(WssRespMsg{"M", r, "id"});
  // EF BF BD is U+FFFD in UTF-8: one bad byte becomes one replacement character and the text
  // around it stays.
  EXPECT_NE(text.find("bad \xEF\xBF\xBD byte"), std::string::npos);
}

}  // namespace
}  // namespace tavrel::hander
