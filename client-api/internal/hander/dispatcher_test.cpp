/*
 * Exercises the dispatcher from a method name to the filled Resp, and the origin check beside it.
 * The run helper drives one request through dispatch() on a private io_context and returns the
 * reply. Where a branch needs the controller, a stub peer records the bytes sent and returns
 * frames built by controlFrame. That stub is global state, so the test that installs it must also
 * remove it.
 */
#include "client-api/internal/hander/dispatcher.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "client-api/internal/clients/control_conn.hpp"
#include "client-api/internal/hander/ws.hpp"

namespace tavrel::hander {
namespace {

// The coroutine holds references to req and resp, which is sound because run() returns only once
// it has finished. An exception would be dropped by detached and show up only as an incomplete
// Resp.
Resp run(const std::string& method) {
  asio::io_context ioc;
  Resp resp;
  WssReqMsg req{"id", method, "{}"};
  asio::co_spawn(ioc, dispatch(req, resp), asio::detached);
  ioc.run();
  return resp;
}

// The set drops duplicates, so equal counts prove the names distinct. The bounds are those of
// TagList (7) and SyncSystemEnvironment (21); a row left empty would fail the lower one.
TEST(Dispatcher, TableHas44DistinctNames) {
  std::set<std::string_view> names;
  for (const auto& route : methodTable()) {
    names.insert(route.method);
    EXPECT_GE(route.method.size(), 7u) << route.method;
    EXPECT_LE(route.method.size(), 21u) << route.method;
  }
  EXPECT_EQ(names.size(), 44u);
  EXPECT_EQ(methodTable().size(), 44u);
}

TEST(Dispatcher, DllVersion) {
  Resp r = run("DllVersion");
  EXPECT_EQ(r.Data, "v1.3.13-20240719");
  EXPECT_EQ(r.SystemMsg, "changed: => tcp_pool_size: 3->10; DNS cached");
  EXPECT_EQ(r.Error, "");
  EXPECT_EQ(r.Code, 0);
}

TEST(Dispatcher, NamesOutsideTheTableAreNotSupported) {
  for (const char* name : {"", "serverList", "dllversion", "CertificateCreate", "DllVersion ", "Unknown"}) {
    Resp r = run(name);
    EXPECT_EQ(r.Data, "Not Supported") << name;
    EXPECT_EQ(r.Code, 5594) << name;
    EXPECT_EQ(r.Error, "") << name;
  }
}

// A control frame as the controller writes it: version 1, id, type, length, data.
std::string controlFrame(std::uint8_t type, const std::string& data) {
  // The explicit length 9 keeps the zero bytes, at which a plain C string would end.
  std::string f("\x01\0\0\0\0\0\0\0\x07", 9);
  f += static_cast<char>(type);
  const auto n = static_cast<std::uint32_t>(data.size());
  // Writes the length high byte first: 300 becomes 00 00 01 2C.
  for (int i = 3; i >= 0; --i) f += static_cast<char>(n >> (8 * i));
  return f + data;
}

TEST(Dispatcher, ControllerRepliesComeFromTheStandInPeerWithoutANetwork) {
  std::vector<std::string> sent;
  std::string answer;
  // Declared after sent and answer, so it is destroyed first and removes the stub before the
  // variables it refers to are gone, even when an ASSERT returns early.
  struct Undo {
    ~Undo() { clients::detail::setStubPeerForTest(nullptr); }
  } undo;
  clients::detail::setStubPeerForTest([&](std::string_view bytes) {
    sent.emplace_back(bytes);
    return answer;
  });
  // A ping first, which the reader skips, then the reply.
  answer = controlFrame(3, "{}") + controlFrame(255, R"({"error":"","info":{"Name":"alice","Emil":"a@example.test"}})");
  Resp r = run("UserInfo");
  ASSERT_EQ(sent.size(), 1u);
  // Offset 9 is the type byte, after one version byte and eight id bytes.
  EXPECT_EQ(static_cast<std::uint8_t>(sent[0][9]), 255);  // a method request
  EXPECT_NE(sent[0].find(R"("method":"user.info")"), std::string::npos);
  EXPECT_EQ(r.Error, "");
  EXPECT_EQ(r.Data["name"], "alice");
  EXPECT_EQ(r.Data["email"], "a@example.test");

  // No answer at all is the reply wait running out, at once.
  answer.clear();
  r = run("UserInfo");
  EXPECT_NE(r.Error, "");
  EXPECT_TRUE(r.Data.is_null());
}

TEST(Origin, SameHostOrNoOrigin) {
  const struct {
    const char* origin;
    const char* host;
    bool allowed;
  } cases[] = {
      {"", "127.0.0.1:30000", true},
      {"http://127.0.0.1:30000", "127.0.0.1:30000", true},
      {"HTTP://LOCALHOST:30000/page?x#y", "localhost:30000", true},
      {"http://user@localhost:30000", "LocalHost:30000", true},
      {"http://localhost:30001", "localhost:30000", false},
      {"http://localhost", "localhost:30000", false},
      {"http://evil.test", "127.0.0.1:30000", false},
      {"null", "127.0.0.1:30000", false},
      {"http://localhost:3x", "localhost:3x", false},   // does not parse as a URL
      {"http://local host:1", "local host:1", false},   // does not parse as a URL
      {"tauri://localhost", "localhost", true},
  };
  // The cases show that letter case, user, path and scheme do not matter, while the port must
  // match as written: a missing port does not match 30000.
  for (const auto& c : cases) EXPECT_EQ(originAllowed(c.origin, c.host), c.allowed) << c.origin << " / " << c.host;
}

}  // namespace
}  // namespace tavrel::hander
