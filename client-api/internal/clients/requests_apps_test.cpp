/*
 * Runs the application, login-method, version and custom-method requests against the reference
 * controller and checks both what they return and what was sent. The table tests change the
 * controller's reply through patchReply or faults, make the call with run, then compare the
 * record, the texts and the error. requests() gives back the recorded frames, so a test can look
 * at the body that reached the controller. The last test stops the controller to see the dial
 * failures.
 */
#include "client-api/internal/clients/requests_apps.hpp"

#include <gtest/gtest.h>

#include "client-api/internal/clients/requests_test_fixture.hpp"

namespace tavrel::clients {
namespace {

using reqtest::json;
using reqtest::run;
using reqtest::startsWith;
using reqtest::text;

using AppRequests = reqtest::RequestsTest;

// "total" counts the matches over all pages, not the entries of this page: size 1, page 2 gives
// only Mail, yet the total stays 2. Filtering by Mail brings it down to 1.
TEST_F(AppRequests, ApplicationListPagesAndFilters) {
  loginOk("demo");
  const struct {
    const char* name;
    int size, page;
    std::int64_t total;
    std::vector<std::string> names;
  } cases[] = {
      {"", 1, 1, 2, {"Wiki"}},
      {"", 1, 2, 2, {"Mail"}},
      {"", 10, 1, 2, {"Wiki", "Mail"}},
      {"Mail", 10, 1, 1, {"Mail"}},
  };
  for (const auto& c : cases) {
    const auto r = run(ApplicationList(c.name, c.size, c.page));
    ASSERT_FALSE(r.errors.user) << r.errors.user->message();
    EXPECT_EQ(r.value.GetInt64("total"), c.total);
    std::vector<std::string> names;
    for (const auto& a : r.value.GetSlice("applications")) names.push_back(types::String(maps::Map(a.object()).Get("name")));
    EXPECT_EQ(names, c.names) << c.name << " " << c.size << " " << c.page;
  }
  // back() is the frame of the table's last row, the one filtered by Mail, so reordering the rows
  // breaks this check.
  const auto body = requests("application.list").back()["body"];
  EXPECT_EQ(body["name"], "Mail");
  EXPECT_TRUE(body["size"].is_number_integer());
  EXPECT_TRUE(body["page"].is_number_integer());

  patchReply("application.list", {{"applications", nullptr}});
  const auto absent = run(ApplicationList("", 10, 1));
  EXPECT_FALSE(absent.errors.user);
  EXPECT_TRUE(absent.value.IsNull());
}

TEST_F(AppRequests, ApplicationOptionListsIdsAndNames) {
  loginOk("demo");
  const auto r = run(ApplicationOption());
  ASSERT_TRUE(r.ok()) << r.error().message();
  const auto list = r->GetSlice("applications");
  ASSERT_EQ(list.size(), 2u);
  const maps::Map first(list[0].object());
  EXPECT_EQ(first.GetInt64("id"), 1);
  EXPECT_EQ(first.GetString("name"), "Wiki");

  // A text in place of the object passes as success too: GetMap gives a null map for it, so
  // callers cannot tell it from a missing member.
  patchReply("application.option", {{"applications", "not an object"}});
  const auto odd = run(ApplicationOption());
  ASSERT_TRUE(odd.ok());
  EXPECT_TRUE(odd->IsNull());
}

// The patch is laid over the demo reply, so members it does not name keep their values: the row
// that sends builtIn as text still expects ldap true. In the row with changed case, builtIn is
// null and BUILTIN true, and the record takes true. The last two rows give no record and no error.
TEST_F(AppRequests, LoginMethodsAreConvertedStrictlyButFillWhatTheyCan) {
  const struct {
    const char* name;
    json patch;
    bool record;
    const char* errorPrefix;  // nullptr: no error
    bool builtIn, ldap;
  } cases[] = {
      {"demo organisation", json::object(), true, nullptr, true, true},
      {"a member as text", {{"methods", {{"builtIn", "true"}}}}, true, "cannot decode string into field \"builtIn\"", false, true},
      {"keys in another case", {{"methods", {{"builtIn", nullptr}, {"BUILTIN", true}, {"ldap", false}}}}, true, nullptr, true, false},
      {"absent", {{"methods", nullptr}}, false, nullptr, false, false},
      {"not an object", {{"methods", "builtIn"}}, false, nullptr, false, false},
  };
  for (const auto& c : cases) {
    patchReply("config.loginMethods", c.patch);
    const auto r = run(LoginMethods());
    ASSERT_EQ(r.record.has_value(), c.record) << c.name;
    if (c.errorPrefix) {
      EXPECT_TRUE(startsWith(r.error, c.errorPrefix)) << c.name << ": " << text(r.error);
    } else {
      EXPECT_FALSE(r.error) << c.name << ": " << text(r.error);
    }
    if (r.record) {
      EXPECT_EQ(r.record->BuiltIn, c.builtIn) << c.name;
      EXPECT_EQ(r.record->LDAP, c.ldap) << c.name;
      EXPECT_FALSE(r.record->AD) << c.name;
    }
  }
}

// A record and an error can come together: "latest" sent as text leaves Latest false, while the
// other members are still filled. In the last row the reply has an error text and no updateInfo;
// the text must not surface, so record and error are both empty.
TEST_F(AppRequests, VersionCheckConvertsUpdateInfoAndIgnoresTheErrorMember) {
  const struct {
    const char* name;
    const char* version;
    json patch;
    bool record;
    const char* errorPrefix;
    bool latest;
  } cases[] = {
      {"newest", "1.3.13", json::object(), true, nullptr, true},
      {"older", "1.2.0", json::object(), true, nullptr, false},
      {"latest as text", "1.3.13", {{"updateInfo", {{"latest", "true"}}}}, true, "cannot decode string into field \"latest\"", false},
      {"only an error", "1.3.13", {{"error", "version check refused"}, {"updateInfo", nullptr}}, false, nullptr, false},
  };
  for (const auto& c : cases) {
    patchReply("app.versionCheck", c.patch);
    const auto r = run(AppVersionCheck(c.version, "windows", "demo"));
    ASSERT_EQ(r.record.has_value(), c.record) << c.name;
    if (c.errorPrefix) {
      EXPECT_TRUE(startsWith(r.error, c.errorPrefix)) << c.name << ": " << text(r.error);
    } else {
      EXPECT_FALSE(r.error) << c.name << ": " << text(r.error);
    }
    if (r.record) {
      EXPECT_EQ(r.record->Latest, c.latest) << c.name;
      EXPECT_EQ(r.record->AppVersion, "1.3.13") << c.name;  // filled even when another member fails
      EXPECT_EQ(r.record->Link, "https://127.0.0.1/tavrel-setup-1.3.13.exe") << c.name;
      EXPECT_EQ(r.record->AppPlat, "windows") << c.name;
    }
  }
  const auto body = requests("app.versionCheck").back()["body"];
  EXPECT_EQ(body["version"], "1.3.13");
  EXPECT_EQ(body["plat"], "windows");
  EXPECT_EQ(body["account"], "demo");
}

// Refusals count as answers: errStrInMap carries the controller's text and sendErr stays empty,
// also for a token error. In that row the patch adds only "error", so echo still returns the body
// {}. An object under "jsonResp" is rendered by GetString as map[k:v], not as JSON.
TEST_F(AppRequests, CustomMethodsGiveTheControllersTextsAsResults) {
  loginOk("demo");
  using Call = std::function<CustomMethodResult(const std::string&, const std::string&)>;
  const Call withToken = [](const std::string& m, const std::string& b) { return run(CustomMethodExec(m, b)); };
  const Call noToken = [](const std::string& m, const std::string& b) { return run(CustomMethodExecNoToken(m, b)); };
  const struct {
    const char* name;
    const Call* call;
    const char* method;
    const char* body;
    json patch;
    const char* jsonResp;
    const char* errStrInMap;
  } cases[] = {
      {"echo", &withToken, "echo", R"({"a":1,"b":"<x>"})", json::object(), R"({"a":1,"b":"<x>"})", ""},
      {"answer as JSON text", &withToken, "application.tags", "{}", json::object(), R"({"tags":["docs","office","mail"]})", ""},
      {"controller's error", &withToken, "broken.method", "{}", json::object(), "", "custom method failed"},
      {"token error is a result", &withToken, "echo", "{}", {{"error", "invalid token provided"}}, "{}", "invalid token provided"},
      {"answer as an object", &withToken, "echo", "{}", {{"jsonResp", {{"k", "v"}}}}, "map[k:v]", ""},
      {"without token", &noToken, "echo", R"({"n":2})", json::object(), R"({"n":2})", ""},
      {"without token, unknown", &noToken, "nope", "{}", json::object(), "", "method not found: nope"},
  };
  for (const auto& c : cases) {
    // Clears the previous row's patch, since rows with an empty patch set none of their own and
    // would otherwise get the earlier reply.
    ctl->clearFaults();
    if (!c.patch.empty()) faults({{"replyPatch", c.patch}});
    const auto r = (*c.call)(c.method, c.body);
    EXPECT_FALSE(r.sendErr) << c.name << ": " << text(r.sendErr);
    EXPECT_EQ(r.jsonResp, c.jsonResp) << c.name;
    EXPECT_EQ(r.errStrInMap, c.errStrInMap) << c.name;
  }
  const auto sent = requests("client.CustomMethodExec");
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent[0]["body"]["realMethod"], "echo");
  EXPECT_EQ(sent[0]["body"]["jsonBody"], R"({"a":1,"b":"<x>"})");  // carried as a text
  EXPECT_EQ(sent[0]["body"]["token"], "***");
}

// No loginOk here, so GetToken gives an empty text. The member must still be present in the
// request, and the refusal comes from the controller rather than from a check on this side.
TEST_F(AppRequests, CustomMethodWithoutSessionStillSendsAnEmptyToken) {
  const auto r = run(CustomMethodExec("echo", "{}"));
  EXPECT_FALSE(r.sendErr);
  EXPECT_EQ(r.errStrInMap, "invalid token provided");  // the controller's answer, unmapped
  const auto sent = requests("client.CustomMethodExec");
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_TRUE(sent[0]["body"].contains("token"));
  EXPECT_EQ(sent[0]["body"]["token"], "");
}

// The prefixes show where a request failed. With a broken reply the decoding error follows the
// request's own prefix directly; once the controller is stopped, "control pool dial" stands
// between the two.
TEST_F(AppRequests, FailuresToReachTheControllerAreWrappedPerRequest) {
  // A reply that cannot be decoded, then no controller at all.
  faults({{"invalidJson", true}});
  EXPECT_TRUE(startsWith(run(AppVersionCheck("1.3.13", "windows", "demo")).error,
                         "send custom[app.versionCheck] message: decode json : "));
  EXPECT_TRUE(startsWith(run(CustomMethodExec("echo", "{}")).sendErr,
                         "sendCustomMessageBasic() exec failed:echo: decode json : "));
  ctl->stop();
  const auto version = run(AppVersionCheck("1.3.13", "windows", "demo"));
  EXPECT_FALSE(version.record);
  EXPECT_TRUE(startsWith(version.error, "send custom[app.versionCheck] message: control pool dial: ")) << text(version.error);
  // Both calls finish before the loop body first runs, and both name the method echo, so one
  // expected text fits them.
  for (const auto& r : {run(CustomMethodExec("echo", "{}")), run(CustomMethodExecNoToken("echo", "{}"))}) {
    EXPECT_TRUE(startsWith(r.sendErr, "sendCustomMessageBasic() exec failed:echo: control pool dial: ")) << text(r.sendErr);
    EXPECT_EQ(r.jsonResp, "");
    EXPECT_EQ(r.errStrInMap, "");
  }
}

}  // namespace
}  // namespace tavrel::clients
