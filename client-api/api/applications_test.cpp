// Applications, the terminal check, the version check, the custom methods and
// the device branches through the websocket, against the reference controller.

#include "client-api/api/live_sidecar_test.hpp"

namespace tavrel::api::live {
namespace {

class AppsTest : public LiveTest {
 protected:
  void loggedIn() {
    auto r = login("demo");
    ASSERT_EQ(r["code"], 0) << r.dump();
  }
  json upgrade() {
    auto r = channel.call("ApplicationUpgrade");
    EXPECT_EQ(r["code"], 0) << r.dump();
    return r["data"];
  }
  static json& app(json& data, int id) {
    for (auto& a : data["applications"])
      if (a["id"] == id) return a;
    throw std::runtime_error("no application " + std::to_string(id));
  }
  // The realMethod and jsonBody of the custom-method requests that reached
  // the controller.
  json customCalls(const std::string& realMethod) {
    json out = json::array();
    for (const auto& f : requests("client.CustomMethodExec"))
      if (f["body"]["realMethod"] == realMethod) out.push_back(f["body"]);
    return out;
  }
};

TEST_F(AppsTest, UpgradeReportsOneChangeAfterTheListChanges) {
  loggedIn();  // takes the snapshot
  EXPECT_EQ(upgrade(), (json{{"opt", "normal"}, {"name", ""}}));

  editData([](json& d) {
    d["applications"].push_back({{"id", 3}, {"name", "Chat"}, {"sourceIp", "10.66.1.12"}, {"enableLog", false}});
  });
  EXPECT_EQ(upgrade(), (json{{"opt", "add"}, {"name", "Chat"}}));
  EXPECT_EQ(upgrade(), (json{{"opt", "normal"}, {"name", ""}}));

  editData([](json& d) { app(d, 1)["sourceIp"] = "10.66.1.99"; });
  EXPECT_EQ(upgrade(), (json{{"opt", "upgrade"}, {"name", "Wiki"}}));

  editData([](json& d) { app(d, 1)["enableLog"] = true; });
  EXPECT_EQ(upgrade(), (json{{"opt", "upgrade"}, {"name", "Wiki"}}));

  // Only what matters to the tunnel is reported; the new name is still kept.
  editData([](json& d) {
    app(d, 2)["name"] = "Webmail";
    app(d, 2)["tags"] = json::array();
    app(d, 2)["isLike"] = true;
  });
  EXPECT_EQ(upgrade(), (json{{"opt", "normal"}, {"name", ""}}));

  editData([](json& d) {
    auto& list = d["applications"];
    for (auto it = list.begin(); it != list.end(); ++it)
      if ((*it)["id"] == 2) {
        list.erase(it);
        break;
      }
  });
  EXPECT_EQ(upgrade(), (json{{"opt", "delete"}, {"name", "Webmail"}}));
  EXPECT_EQ(upgrade(), (json{{"opt", "normal"}, {"name", ""}}));

  // Two at once: one is reported, the other absorbed.
  editData([](json& d) {
    d["applications"].push_back({{"id", 4}, {"name", "Drive"}, {"sourceIp", "10.66.1.14"}});
    d["applications"].push_back({{"id", 5}, {"name", "Chat 2"}, {"sourceIp", "10.66.1.15"}});
  });
  EXPECT_EQ(upgrade()["opt"], "add");
  EXPECT_EQ(upgrade(), (json{{"opt", "normal"}, {"name", ""}}));
}

TEST_F(AppsTest, FailedFetchKeepsTheChangeForTheNextCheck) {
  loggedIn();
  editData([](json& d) { app(d, 2)["sourceIp"] = "10.66.1.111"; });
  adminPost("/faults", json{{"replyPatch", {{"error", "list unavailable"}}}, {"only", {"application.list"}}});
  auto failed = channel.call("ApplicationUpgrade");
  EXPECT_TRUE(failed["data"].is_null());
  EXPECT_NE(failed["code"], 0);
  adminPost("/faults/clear", json::object());
  EXPECT_EQ(upgrade(), (json{{"opt", "upgrade"}, {"name", "Mail"}}));
}

// Without a snapshot (every snapshot of the login failed) the first check
// only takes one; changes are reported from then on.
TEST_F(AppsTest, FirstCheckWithoutSnapshotTakesIt) {
  adminPost("/faults", json{{"replyPatch", {{"error", "list unavailable"}}}, {"only", {"application.list"}}});
  loggedIn();
  adminPost("/faults/clear", json::object());
  editData([](json& d) { app(d, 1)["sourceIp"] = "10.66.1.99"; });
  EXPECT_EQ(upgrade(), (json{{"opt", "normal"}, {"name", ""}}));
  editData([](json& d) { app(d, 1)["sourceIp"] = "10.66.1.98"; });
  EXPECT_EQ(upgrade(), (json{{"opt", "upgrade"}, {"name", "Wiki"}}));
}

// No applications: the full page asks for none, and the first one published
// is an addition.
TEST_F(AppsTest, NoApplicationsThenOne) {
  editData([](json& d) { d["applications"] = json::array(); });
  loggedIn();
  auto lists = requests("application.list");
  ASSERT_EQ(lists.size(), 2u);
  EXPECT_EQ(lists[0]["body"]["size"], 1);
  EXPECT_EQ(lists[1]["body"]["size"], 0);
  EXPECT_EQ(lists[1]["body"]["page"], 1);
  EXPECT_EQ(upgrade(), (json{{"opt", "normal"}, {"name", ""}}));
  editData([](json& d) { d["applications"].push_back({{"id", 9}, {"name", "First"}, {"sourceIp", "10.66.1.9"}}); });
  EXPECT_EQ(upgrade(), (json{{"opt", "add"}, {"name", "First"}}));
}

TEST_F(AppsTest, UpgradeWithoutASessionAsksToLogInAgain) {
  auto r = channel.call("ApplicationUpgrade");
  EXPECT_TRUE(r["data"].is_null());
  EXPECT_EQ(r["code"], 4001);
  EXPECT_EQ(r["error"], "get application list error: Login failed, please log in again!");
  EXPECT_EQ(r["systemMsg"], "invalid token provided");
}

TEST_F(AppsTest, ListThroughTheCustomMethodUnderBothNames) {
  loggedIn();
  const std::string body = R"({"name":"","size":10,"page":1})";
  auto a = channel.call("ApplicationList", body);
  auto b = channel.call("application.list", body);
  EXPECT_EQ(a["code"], 0) << a.dump();
  EXPECT_EQ(a, b);
  EXPECT_EQ(a["data"]["total"], 2);
  ASSERT_EQ(a["data"]["applications"].size(), 2u);
  // Every member of the record, in its order, from the controller's answer.
  EXPECT_EQ(a["data"]["applications"][0].dump(),
            R"({"id":1,"name":"Wiki","logo":"","address":"http://10.66.1.10","sourceIp":"10.66.1.10",)"
            R"("accounts":[{"id":1,"name":"demo","loginUrl":"http://10.66.1.10/login"}],"tags":["docs"],)"
            R"("enableLog":false,"isLike":true})");
  // The body went on unchanged.
  auto calls = customCalls("application.list");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0]["jsonBody"], body);
}

TEST_F(AppsTest, OptionTagsFavouriteReleaseAndSandboxToken) {
  loggedIn();
  auto option = channel.call("ApplicationOption");
  EXPECT_EQ(option["data"].dump(), R"({"apps":[{"id":1,"name":"Wiki"},{"id":2,"name":"Mail"}]})");

  auto tags = channel.call("TagList", "{}");
  EXPECT_EQ(tags["data"].dump(), R"({"Tags":[{"Id":1,"Name":"docs"},{"Id":2,"Name":"office"},{"Id":3,"Name":"mail"}]})");

  const std::string like = R"({"id":2,"like":true})";
  auto liked = channel.call("MyLikeOpt", like);
  EXPECT_EQ(liked["data"], "OK");
  EXPECT_EQ(liked["code"], 0);
  ASSERT_EQ(customCalls("MyLikeOpt").size(), 1u);
  EXPECT_EQ(customCalls("MyLikeOpt")[0]["jsonBody"], like);

  auto release = channel.call("ReleaseInfo", "{}");
  EXPECT_EQ(release["data"].dump(), R"({"sdpVersion":"3.2.0","iamVersion":"2.8.1"})");

  auto box = channel.call("BoxToken");
  EXPECT_EQ(box["data"].dump(), R"({"Token":"demo-sandbox-session","ErrMsg":"","ErrCode":0,"Expire":3600})");
  EXPECT_EQ(customCalls("sanbox.token")[0]["jsonBody"], "");

  // Nothing to report: no tags key at all; a failed method without an
  // answer shows as an answer that does not decode.
  editData([](json& d) {
    d["customMethods"]["tag.list"] = {{"jsonResp", json::object()}};
    d["customMethods"]["sanbox.token"] = {{"error", "sandbox unavailable"}};
  });
  EXPECT_EQ(channel.call("TagList", "{}")["data"], json::object());
  box = channel.call("BoxToken");
  EXPECT_TRUE(box["data"].is_null());
  EXPECT_EQ(box["systemMsg"], "JSON 解析异常");
  EXPECT_EQ(box["code"], 5594);
}

TEST_F(AppsTest, FavouriteThatCannotBeDeliveredIsAServiceFailure) {
  loggedIn();
  ctl->stop();
  auto r = channel.call("MyLikeOpt", "{}");
  EXPECT_TRUE(r["data"].is_null());
  EXPECT_NE(r["code"], 0);
  // The send failure names the controller method it could not run.
  EXPECT_NE(r["systemMsg"].get<std::string>().find("服务调用失败"), std::string::npos) << r.dump();
}

TEST_F(AppsTest, CustomMethodsPassAnyControllerMethodThrough) {
  // Without a session only the method without token reaches the controller.
  auto noToken = channel.call("CustomMethodNoToken", json{{"methodName", "echo"}, {"jsonBody", R"({"x":[1,2]})"}});
  EXPECT_EQ(noToken["code"], 0);
  EXPECT_EQ(noToken["data"].dump(), R"({"logicError":"","jsonResp":"{\"x\":[1,2]}"})");
  auto refused = channel.call("CustomMethod", json{{"methodName", "echo"}, {"jsonBody", "{}"}});
  EXPECT_EQ(refused["error"], "");
  EXPECT_EQ(refused["data"]["logicError"], "invalid token provided");

  loggedIn();
  auto echo = channel.call("CustomMethod", json{{"methodName", "echo"}, {"jsonBody", R"({"a":1})"}});
  EXPECT_EQ(echo["data"].dump(), R"({"logicError":"","jsonResp":"{\"a\":1}"})");
  // The controller's failure is a result, not an error of the call.
  auto broken = channel.call("CustomMethod", json{{"methodName", "broken.method"}, {"jsonBody", "{}"}});
  EXPECT_EQ(broken["code"], 0);
  EXPECT_EQ(broken["error"], "");
  EXPECT_EQ(broken["data"]["logicError"], "custom method failed");
  auto tags = channel.call("CustomMethod", json{{"methodName", "application.tags"}, {"jsonBody", "{}"}});
  EXPECT_EQ(tags["data"]["jsonResp"], R"({"tags":["docs","office","mail"]})");

  auto bad = channel.call("CustomMethod", json{{"methodName", 5}});
  EXPECT_TRUE(bad["data"].is_null());
  EXPECT_EQ(bad["systemMsg"], "JSON 解析异常");
}

TEST_F(AppsTest, AccessLogReportCarriesTheDeviceFacts) {
  loggedIn();
  const json report = {{"account", "demo"}, {"name", "Demo User"}, {"ip", "192.0.2.10"}, {"sn", "from-ui"},
                       {"os", "from-ui"},   {"appName", "Wiki"},    {"appAddress", "http://10.66.1.10"}};
  auto r = channel.call("AccessLogReport", report);
  EXPECT_EQ(r["data"], "OK") << r.dump();
  EXPECT_EQ(r["code"], 0);

  const auto device = channel.call("DeviceInfo")["data"];
  auto calls = customCalls("accessLog.report");
  ASSERT_EQ(calls.size(), 1u);
  // No public address service answers in the test deployment: the address of
  // the request is kept; serial and platform are the sidecar's own.
  const std::string expected = json{{"account", "demo"}, {"name", "Demo User"}, {"ip", "192.0.2.10"},
                                    {"sn", device["sn"]}, {"os", device["platform"]}, {"appName", "Wiki"},
                                    {"appAddress", "http://10.66.1.10"}}
                                   .dump();
  // nlohmann::json sorts keys; the report keeps its own order, so compare the
  // text the controller got with the order written out.
  EXPECT_EQ(calls[0]["jsonBody"],
            R"({"account":"demo","name":"Demo User","ip":"192.0.2.10","sn":)" + device["sn"].dump() +
                R"(,"os":)" + device["platform"].dump() + R"(,"appName":"Wiki","appAddress":"http://10.66.1.10"})");
  EXPECT_EQ(json::parse(calls[0]["jsonBody"].get<std::string>()).dump(), expected);
}

TEST_F(AppsTest, VersionCheck) {
  auto current = channel.call("AppVersionCheck", json{{"version", "1.3.13"}, {"appPlat", "windows"}, {"account", "demo"}});
  EXPECT_EQ(current["code"], 0);
  EXPECT_EQ(current["data"].dump(),
            R"({"latest":true,"appVersion":"1.3.13","appPlat":"windows","link":"https://127.0.0.1/tavrel-setup-1.3.13.exe","desc":"Demo release"})");
  auto older = channel.call("AppVersionCheck", json{{"version", "1.2.0"}, {"appPlat", "windows"}, {"account", "demo"}});
  EXPECT_EQ(older["data"]["latest"], false);
  EXPECT_EQ(older["data"]["appVersion"], "1.3.13");
  auto request = requests("app.versionCheck").back()["body"];
  EXPECT_EQ(request["version"], "1.2.0");
  EXPECT_EQ(request["plat"], "windows");
  EXPECT_EQ(request["account"], "demo");

  // A record of the wrong type: the check could not be made.
  adminPost("/faults", json{{"replyPatch", {{"updateInfo", {{"latest", "true"}}}}}, {"only", {"app.versionCheck"}}});
  auto odd = channel.call("AppVersionCheck", json{{"version", "1.3.13"}, {"appPlat", "windows"}, {"account", "demo"}});
  EXPECT_TRUE(odd["data"].is_null());
  EXPECT_NE(odd["code"], 0);

  // No record and no error (the controller's error is not read): the
  // installed version counts as the newest.
  adminPost("/faults/clear", json::object());
  adminPost("/faults", json{{"replyPatch", {{"updateInfo", nullptr}, {"error", "no policy"}}}, {"only", {"app.versionCheck"}}});
  auto none = channel.call("AppVersionCheck", json{{"version", "1.0.0"}, {"appPlat", "windows"}, {"account", "demo"}});
  EXPECT_EQ(none["code"], 0);
  EXPECT_EQ(none["data"].dump(), R"({"latest":true,"appVersion":"","appPlat":"","link":"","desc":""})");
  EXPECT_NE(sidecar->stdoutText().find(" AppVersionCheck Failed: resp is nil\n"), std::string::npos);

  auto bad = channel.call("AppVersionCheck", json{{"version", 1}});
  EXPECT_EQ(bad["systemMsg"], "JSON 解析异常");

  // A controller that cannot be reached: the failure is shown, no version.
  ctl->stop();
  auto unreachable = channel.call("AppVersionCheck", json{{"version", "1.3.13"}, {"appPlat", "windows"}, {"account", "demo"}});
  EXPECT_TRUE(unreachable["data"].is_null());
  EXPECT_NE(unreachable["code"], 0);
  EXPECT_NE(unreachable["error"], "");
}

TEST_F(AppsTest, TerminalCheckVerdicts) {
  loggedIn();
  const struct {
    const char* verdict;
    int code;
    const char* error;
  } cases[] = {
      {"allow", 0, ""},
      {"threatPort", 4504, "您的设备有威胁端口"},
      {"software", 4503, "不满足软件准入规则"},
      {"ipRange", 4502, "您的IP不在安全范围内"},
      {"time", 4500, "非允许时间，禁止登录"},
      {"location", 4505, "非常用地点登录，禁止登录"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.verdict);
    adminPost("/verdict", json{{"name", c.verdict}});
    auto r = channel.call("TerminalCheck");
    EXPECT_EQ(r["code"], c.code) << r.dump();
    EXPECT_EQ(r["error"], c.error);
    EXPECT_TRUE(r["data"].is_null());
  }
}

TEST_F(AppsTest, LoginMethodsAndDevice) {
  auto methods = channel.call("LoginMethods");
  EXPECT_EQ(methods["data"].dump(), R"({"builtIn":true,"ldap":true,"ad":false,"weChat":false,"dingDing":false})");

  auto device = channel.call("DeviceInfo");
  EXPECT_EQ(device["code"], 0);
  EXPECT_FALSE(device["data"]["sn"].get<std::string>().empty());
  EXPECT_EQ(device["data"]["os"], "linux");

  // A mobile user interface names the device itself.
  auto set = channel.call("SetAndroidEnv", R"({"ip":"192.0.2.7","hostId":"android-7","hostName":"phone","os":"android"})");
  EXPECT_EQ(set["data"], "Done");
  device = channel.call("DeviceInfo");
  EXPECT_EQ(device["data"].dump(), R"({"sn":"android-7","os":"android","platform":""})");
  auto invalid = channel.call("SetAndroidEnv", R"({"ip":"not an address"})");
  EXPECT_TRUE(invalid["data"].is_null());
  EXPECT_EQ(invalid["systemMsg"], "invalid ip");
}

TEST_F(AppsTest, PostureIsCutAfterItsLastBrace) {
  const std::string posture =
      R"({"mac":"AA:BB:CC:DD:EE:FF","osNameTitle":"Test OS","osVersion":"1","portList":["30001"],"appList":[],"appVersion":"1.3.13"})";
  auto r = channel.call("SyncSystemEnvironment", posture + "\n\x01stray");
  EXPECT_EQ(r["data"], "Done") << r.dump();
  EXPECT_EQ(channel.call("SyncSystemEnvironment", "")["data"], "Done");
  auto bad = channel.call("SyncSystemEnvironment", R"({"portList":"30001"})");
  EXPECT_TRUE(bad["data"].is_null());
  EXPECT_NE(bad["code"], 0);

  // The stored record goes out with the next access check.
  const auto lastEnv = [&] {
    std::string env;
    for (const auto& f : frames())
      if (f["type"] == 3 && f.contains("body") && f["body"].contains("env")) env = f["body"]["env"];
    return env;
  };
  // The access check of the set-up's ServerAuth has no answer, so the
  // controller may record it after the sidecar has moved on; let it land
  // before the records are cleared, or it would pass for the next one.
  for (int i = 0; i < 500 && lastEnv().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_FALSE(lastEnv().empty()) << "the set-up's access check never reached the controller";
  adminPost("/records/clear", json::object());
  auto sync = channel.call("ServerSYNC", json{{"ip", controllerAddress()}, {"port", ctl->controlPort()}});
  ASSERT_EQ(sync["code"], 0) << sync.dump();
  std::string env;
  for (int i = 0; i < 500 && env.empty(); ++i) {
    env = lastEnv();
    if (env.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_FALSE(env.empty());
  auto record = json::parse(env);
  EXPECT_EQ(record["portList"], json::array({"30001"}));
  EXPECT_EQ(record["mac"], "AA:BB:CC:DD:EE:FF");
}

}  // namespace
}  // namespace tavrel::api::live
