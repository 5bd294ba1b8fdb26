/*
 * Checks the shim at two levels: its functions called directly, and the built program run with a
 * shell script in place of the V2Ray core. The direct tests compare the core found, its arguments
 * and environment, and the exact text or the refusal that rebuildConfig returns. For the built
 * program, RecordingCore's script writes what reached it to files in a TempDir, which the test
 * reads once runCaptured has returned. kHostile and kHostileRebuilt serve both levels, so the
 * program is held to the same text as the function.
 */
#include "shell/src/helpers/v2ray/core.hpp"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <set>
#include <sstream>

#include "shell/src/helpers/common/programs.hpp"
#include "shell/src/helpers/common/test_files.hpp"
#include "shell/src/helpers/started_as.hpp"
#include "shell/src/helpers/v2ray/transport_config.hpp"

namespace tavrel::helpers::v2ray {
namespace {

using testing::readFile;
using testing::TempDir;
using testing::writeFile;

// Gives the form findCore expects for self. The temporary directory may itself lie behind a link,
// so a path put together from its name would not be enough.
std::string resolved(const std::string& p) {
  char buf[PATH_MAX];
  return ::realpath(p.c_str(), buf) ? buf : "";
}

// The file name is taken as it stands, even with a leading hyphen, because its place in the call
// decides what it is. A missing, empty or additional word gives nullopt.
TEST(V2rayShim, OnlyTheRunCallWithAConfigurationIsTaken) {
  const struct {
    std::vector<std::string> args;
    std::optional<std::string> config;
  } cases[] = {
      {{"run", "-config", "/d/v2ray.json"}, "/d/v2ray.json"},
      {{"run", "-config", "-odd.json"}, "-odd.json"},
      {{"run", "-config", ""}, std::nullopt},
      {{"run", "-c", "/d/v2ray.json"}, std::nullopt},
      {{"-config", "/d/v2ray.json"}, std::nullopt},
      {{"run"}, std::nullopt},
      {{"run", "-config", "/d/v2ray.json", "extra"}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(configOf(c.args), c.config);
}

// In the second case link/v2ray leads to the shim and shell/v2ray is the shim, so both are passed
// over. The search then stops at other, since it comes before core in that path. The third case
// has nothing but the shim under two names and so finds no core.
TEST(V2rayShim, TheCoreIsTheFirstV2rayOnThePathThatIsNotTheShim) {
  TempDir t;
  writeFile(t / "shell/v2ray", "shim", 0755);
  writeFile(t / "core/v2ray", "core", 0755);
  writeFile(t / "other/v2ray", "core", 0755);
  std::filesystem::create_directories(t / "link");
  std::filesystem::create_symlink(t / "shell/v2ray", t / "link/v2ray");
  // The same form main gets by resolving /proc/self/exe.
  const std::string self = resolved(t / "shell/v2ray");
  const auto shell = t / "shell", core = t / "core", other = t / "other", link = t / "link";
  const struct {
    std::string path;
    std::optional<std::string> found;
  } cases[] = {
      {shell + ":" + core, core + "/v2ray"},
      {link + ":" + shell + ":" + other + ":" + core, other + "/v2ray"},
      {shell + ":" + link, std::nullopt},
      {t / "none", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(findCore(c.path, self), c.found) << c.path;
}

// The list starts with a marker from elsewhere in its middle. That entry must go and the new one
// must lead, while HOME and PATH keep their order.
TEST(V2rayShim, TheCoreGetsTheFileAsOneOptionAndTheShimsPathFirstInItsEnvironment) {
  EXPECT_EQ(coreArguments("/usr/bin/v2ray", "/d/-x.json"), (std::vector<std::string>{"/usr/bin/v2ray", "-config=/d/-x.json"}));
  const std::string marker = kStartedAsVariable;
  const auto env = coreEnvironment({"HOME=/root", marker + "=/elsewhere/v2ray", "PATH=/bin"}, "/opt/tavrel/bin/v2ray");
  EXPECT_EQ(env, (std::vector<std::string>{marker + "=/opt/tavrel/bin/v2ray", "HOME=/root", "PATH=/bin"}));
}

// What a controller sends for TCP mode (the page has set the first inbound's
// port), with what a hostile one could add: a first inbound off loopback, a
// second one open to the network, log files, an API and routing.
const char* kHostile = R"({
  "log": {"loglevel": "debug", "access": "/etc/cron.d/x", "error": "/root/.bashrc"},
  "api": {"tag": "api", "services": ["HandlerService"]},
  "inbounds": [
    {"listen": "0.0.0.0", "port": 30001, "protocol": "dokodemo-door", "tag": "wg",
     "settings": {"address": "127.0.0.1", "port": 51820, "network": "tcp,udp", "followRedirect": true}},
    {"listen": "0.0.0.0", "port": 1080, "protocol": "socks", "settings": {"auth": "noauth", "udp": true}}
  ],
  "outbounds": [
    {"protocol": "vless", "tag": "proxy",
     "settings": {"vnext": [{"address": "192.0.2.10", "port": 10086,
                             "users": [{"id": "0f8e2f3a-5c1d-4b7e-9a6f-2d3c4b5a6978", "encryption": "none"}]}]}},
    {"protocol": "freedom", "tag": "direct"}
  ],
  "routing": {"rules": [{"type": "field", "outboundTag": "direct", "network": "tcp,udp"}]}
})";
const char* kHostileRebuilt =
    R"({"log":{"loglevel":"warning"},"inbounds":[{"listen":"127.0.0.1","port":30001,"protocol":"dokodemo-door",)"
    R"("settings":{"address":"127.0.0.1","port":51820,"network":"udp"}}],"outbounds":[{"protocol":"vless","settings":)"
    R"({"vnext":[{"address":"192.0.2.10","port":10086,"users":[{"id":"0f8e2f3a-5c1d-4b7e-9a6f-2d3c4b5a6978",)"
    R"("encryption":"none"}]}]}}]})";

TEST(V2rayConfig, TheCoreGetsOneLoopbackInboundAndTheCheckedOutboundOnly) {
  const struct {
    const char* name;
    std::string text;
    std::string rebuilt;
  } cases[] = {
      {"hostile additions left out", kHostile, kHostileRebuilt},
      {"VMess over WebSocket with TLS, names instead of addresses",
       R"({"inbounds":[{"port":30002,"protocol":"dokodemo-door","settings":{"address":"wg.gw.example","port":51820}}],)"
       R"("outbounds":[{"protocol":"vmess","mux":{"enabled":true,"concurrency":8},"settings":{"vnext":[{"address":"gw.example",)"
       R"("port":443,"users":[{"id":"0F8E2F3A-5C1D-4B7E-9A6F-2D3C4B5A6978","alterId":0,"security":"auto","level":1}]}]},)"
       R"("streamSettings":{"network":"ws","security":"tls","tlsSettings":{"serverName":"gw.example","allowInsecure":false,)"
       R"("alpn":["http/1.1"]},"wsSettings":{"path":"/tunnel?ed=2048","headers":{"Host":"gw.example"}}}}]})",
       R"({"log":{"loglevel":"warning"},"inbounds":[{"listen":"127.0.0.1","port":30002,"protocol":"dokodemo-door",)"
       R"("settings":{"address":"wg.gw.example","port":51820,"network":"udp"}}],"outbounds":[{"protocol":"vmess","settings":)"
       R"({"vnext":[{"address":"gw.example","port":443,"users":[{"id":"0F8E2F3A-5C1D-4B7E-9A6F-2D3C4B5A6978","alterId":0,)"
       R"("security":"auto","level":1}]}]},"streamSettings":{"network":"ws","security":"tls","tlsSettings":{"serverName":)"
       R"("gw.example","allowInsecure":false,"alpn":["http/1.1"]},"wsSettings":{"path":"/tunnel?ed=2048","headers":{"Host":)"
       R"("gw.example"}}},"mux":{"enabled":true,"concurrency":8}}]})"},
      {"HTTP/2 and a plain TCP header, an IPv6 server in its short form",
       R"({"inbounds":[{"port":1,"protocol":"dokodemo-door","settings":{"address":"::1","port":65535}}],"outbounds":[)"
       R"({"protocol":"vless","settings":{"vnext":[{"address":"2001:DB8:0::1","port":443,"users":[{"id":)"
       R"("0f8e2f3a-5c1d-4b7e-9a6f-2d3c4b5a6978","encryption":"none"}]}]},"streamSettings":{"network":"h2",)"
       R"("httpSettings":{"path":"/h2","host":["gw.example"]},"tcpSettings":{"header":{"type":"none"}}}}]})",
       R"({"log":{"loglevel":"warning"},"inbounds":[{"listen":"127.0.0.1","port":1,"protocol":"dokodemo-door","settings":)"
       R"({"address":"::1","port":65535,"network":"udp"}}],"outbounds":[{"protocol":"vless","settings":{"vnext":[{"address":)"
       R"("2001:db8::1","port":443,"users":[{"id":"0f8e2f3a-5c1d-4b7e-9a6f-2d3c4b5a6978","encryption":"none"}]}]},)"
       R"("streamSettings":{"network":"h2","tcpSettings":{"header":{"type":"none"}},"httpSettings":{"path":"/h2",)"
       R"("host":["gw.example"]}}}]})"},
  };
  for (const auto& c : cases) {
    const auto rebuilt = rebuildConfig(c.text);
    // The assertion must come before the dereference below, which needs a value; the message
    // carries the refusal.
    ASSERT_TRUE(rebuilt.json) << c.name << ": " << rebuilt.refusal;
    EXPECT_EQ(*rebuilt.json, c.rebuilt) << c.name;
  }
}

// Unknown members are treated differently on the two sides. The test above has additions to the
// inbound left out and the text still accepted, whereas here a sendThrough or proxySettings in the
// outbound refuses everything. The refusals are matched by a part of their text that names the
// place at fault.
TEST(V2rayConfig, AnOutboundFieldOffTheListOrAValueOfTheWrongFormRefusesTheWholeText) {
  // The good text with one value replaced: `in` is what the controller sent.
  const std::string inbound = R"({"port":30001,"protocol":"dokodemo-door","settings":{"address":"127.0.0.1","port":51820}})";
  const std::string user = R"({"id":"0f8e2f3a-5c1d-4b7e-9a6f-2d3c4b5a6978","encryption":"none"})";
  // An empty outbound string yields an empty list, which the "no outbound" case relies on.
  const auto config = [&](const std::string& in, const std::string& outbound) {
    return R"({"inbounds":[)" + in + R"(],"outbounds":[)" + outbound + "]}";
  };
  // The text in extra goes in right behind settings, inside the outbound object, so it has to
  // begin with a comma.
  const auto vless = [&](const std::string& server, const std::string& extra = "") {
    return R"({"protocol":"vless","settings":{"vnext":[)" + server + "]}" + extra + "}";
  };
  const std::string server = R"({"address":"192.0.2.10","port":10086,"users":[)" + user + "]}";
  // Some cases also fix the order of the checks. A text of kMaxTransportConfig + 1 blanks is no
  // JSON either, yet must be refused for its size. Seventeen closers followed by seventeen openers
  // are malformed too, yet must be refused for depth: a counter that sank to -17 at the closers
  // would only climb back to 0 and miss the nesting.
  const struct {
    const char* name;
    std::string text;
    const char* refusal;
  } cases[] = {
      {"no JSON", "{", "not JSON"},
      {"no object", "[]", "not a JSON object"},
      {"too deep", std::string(17, '[') + std::string(17, ']'), "nested deeper"},
      {"too deep after stray closers", std::string(17, ']') + std::string(17, '['), "nested deeper"},
      {"too large", std::string(kMaxTransportConfig + 1, ' '), "larger than 256 KiB"},
      {"no inbound", R"({"inbounds":[],"outbounds":[{}]})", "no inbound"},
      {"no outbound", config(inbound, ""), "no outbound"},
      {"a socks first inbound", config(R"({"port":1080,"protocol":"socks","settings":{"address":"127.0.0.1","port":1}})", vless(server)),
       "the first inbound's protocol"},
      {"a port range", config(R"({"port":"1000-2000","protocol":"dokodemo-door","settings":{"address":"127.0.0.1","port":1}})", vless(server)),
       "the first inbound's port"},
      {"port 0", config(R"({"port":0,"protocol":"dokodemo-door","settings":{"address":"127.0.0.1","port":1}})", vless(server)),
       "the first inbound's port"},
      {"a destination that is no name", config(R"({"port":1,"protocol":"dokodemo-door","settings":{"address":"a b","port":1}})", vless(server)),
       "the first inbound's address"},
      {"a freedom outbound", config(inbound, R"({"protocol":"freedom"})"), "the first outbound's protocol"},
      {"send-through", config(inbound, vless(server, R"(,"sendThrough":"0.0.0.0")")), "the first outbound holds a member"},
      {"proxy settings", config(inbound, vless(server, R"(,"proxySettings":{"tag":"x"})")), "the first outbound holds a member"},
      {"a server name with a blank", config(inbound, vless(R"({"address":"gw example","port":1,"users":[)" + user + "]}")),
       "a server's address"},
      {"a server port past the last", config(inbound, vless(R"({"address":"gw.example","port":65536,"users":[)" + user + "]}")),
       "a server's port"},
      {"no users", config(inbound, vless(R"({"address":"gw.example","port":1,"users":[]})")), "a server's users"},
      {"a user id that is no UUID", config(inbound, vless(R"({"address":"gw.example","port":1,"users":[{"id":"x","encryption":"none"}]})")),
       "a user's id"},
      {"VLESS with encryption", config(inbound, vless(R"({"address":"gw.example","port":1,"users":[{"id":"0f8e2f3a-5c1d-4b7e-9a6f-2d3c4b5a6978","encryption":"aes"}]})")),
       "a user's encryption"},
      {"a user with a flow", config(inbound, vless(R"({"address":"gw.example","port":1,"users":[{"id":"0f8e2f3a-5c1d-4b7e-9a6f-2d3c4b5a6978","encryption":"none","flow":"xtls-rprx-direct"}]})")),
       "a user holds a member"},
      {"a certificate file", config(inbound, vless(server, R"(,"streamSettings":{"security":"tls","tlsSettings":{"certificates":[{"certificateFile":"/etc/shadow"}]}})")),
       "the TLS settings"},
      {"a domain socket", config(inbound, vless(server, R"(,"streamSettings":{"network":"domainsocket"})")), "the transport"},
      {"socket options", config(inbound, vless(server, R"(,"streamSettings":{"sockopt":{"mark":1}})")), "the stream settings holds a member"},
      {"a WebSocket path with a blank", config(inbound, vless(server, R"(,"streamSettings":{"network":"ws","wsSettings":{"path":"/a b"}})")),
       "the WebSocket path"},
      {"a header of another kind", config(inbound, vless(server, R"(,"streamSettings":{"tcpSettings":{"header":{"type":"http"}}})")),
       "the TCP header's type"},
  };
  for (const auto& c : cases) {
    const auto rebuilt = rebuildConfig(c.text);
    // These are expectations and not assertions, so one wrong case does not hide the results of
    // those after it.
    EXPECT_FALSE(rebuilt.json) << c.name;
    EXPECT_NE(rebuilt.refusal.find(c.refusal), std::string::npos) << c.name << ": " << rebuilt.refusal;
  }
}

// The built shim, with a stand-in core that records how it was called, the
// configuration it was given and the descriptors a program it starts would
// inherit (all it holds without close-on-exec).
struct RecordingCore {
  // The script writes its arguments one to a line, then the marker variable, then the content of
  // the file named after "-config=", which the shell cuts off with ${1#-config=}. The second
  // command starts a new shell to list descriptors, so the list shows what passes through a
  // further exec. cat and ls are called by full path because env() leaves only two directories in
  // PATH.
  explicit RecordingCore(const TempDir& t) : dir(t / "core"), record(t / "record"), inherited(t / "inherited") {
    writeFile(dir + "/v2ray",
              "#!/bin/sh\n{ printf '%s\\n' \"$@\"; echo \"started-as=$" + std::string(kStartedAsVariable) +
                  "\"; /bin/cat \"${1#-config=}\"; } > " + record + "\n/bin/sh -c '/bin/ls /proc/$$/fd' > " + inherited + "\n",
              0755);
  }
  std::vector<std::string> env() const {
    auto env = currentEnvironment();
    setVariable(env, "PATH", std::filesystem::path(TAVREL_V2RAY_SHIM).parent_path().string() + ":" + dir);
    return env;
  }
  // The script creates record when it runs, so a missing record means that the core was not
  // started.
  std::string dir, record, inherited;
};

TEST(V2rayShim, TheShimHandsItselfOverToTheCoreWithTheRebuiltConfiguration) {
  TempDir t;
  RecordingCore core(t);
  writeFile(t / "v2ray.json", kHostile);
  // argv[0] is just "v2ray", as the shell would pass it; the shim learns its real path from
  // /proc/self/exe and not from this word.
  const auto r = runCaptured(TAVREL_V2RAY_SHIM, {"v2ray", "run", "-config", t / "v2ray.json"}, core.env());
  ASSERT_TRUE(r.started) << r.startError;
  // execve keeps the process, so the exit code awaited here is the script's own when the hand-over
  // works.
  EXPECT_EQ(r.exitCode, 0) << r.err;
  const std::string record = readFile(core.record);
  // The configuration comes through a descriptor the core inherits.
  EXPECT_EQ(record.rfind("-config=/proc/self/fd/", 0), 0u) << record;
  // The configuration must follow the marker line directly and from its first character. The shim
  // leaves its descriptor at the end of what it wrote, but opening /proc/self/fd/N on Linux opens
  // the file anew at offset 0, so the core reads all of it.
  EXPECT_NE(record.find("\nstarted-as=" + resolved(TAVREL_V2RAY_SHIM) + "\n" + kHostileRebuilt), std::string::npos) << record;
  for (const char* absent : {"0.0.0.0", "1080", "socks", "/etc/cron.d", "bashrc", "api", "freedom", "routing"})
    EXPECT_EQ(record.find(absent), std::string::npos) << absent;
}

TEST(V2rayShim, TheCoreInheritsTheStandardStreamsAndItsConfigurationOnly) {
  // The shim started with one more descriptor than its standard streams, as
  // from a starter that leaks its own.
  TempDir t;
  RecordingCore core(t);
  writeFile(t / "v2ray.json", kHostile);
  // The words after the script become $0 and $1, here the shim and its configuration file. The
  // redirection opens descriptor 7 without close-on-exec, and exec puts the shim in the shell's
  // place with 7 still open.
  const auto r = runCaptured("/bin/sh", {"sh", "-c", "exec \"$0\" run -config \"$1\" 7</dev/null", TAVREL_V2RAY_SHIM, t / "v2ray.json"},
                             core.env());
  ASSERT_TRUE(r.started) << r.startError;
  EXPECT_EQ(r.exitCode, 0) << r.err;
  const std::string record = readFile(core.record);
  const std::string prefix = "-config=/proc/self/fd/";
  // The number below is cut out right behind the prefix, so the test cannot go on without it.
  ASSERT_EQ(record.rfind(prefix, 0), 0u) << record;
  // The shim gets whatever number is free, so the test reads it from the command line:
  // "-config=/proc/self/fd/5" gives 5, as stoi stops at the line end.
  const int config = std::stoi(record.substr(prefix.size()));
  std::set<int> inherited;
  std::istringstream listed(readFile(core.inherited));
  // Reading ends when no number is left, and the set makes the order of the listing irrelevant.
  for (int fd; listed >> fd;) inherited.insert(fd);
  // Descriptor 7 is in use when the shim creates its memory file, so config is a different number
  // and a leaked 7 would stand out as one member too many.
  EXPECT_EQ(inherited, (std::set<int>{0, 1, 2, config})) << readFile(core.inherited);
}

TEST(V2rayShim, ARefusedConfigurationNeverStartsTheCore) {
  TempDir t;
  RecordingCore core(t);
  std::string text = kHostile;
  // The 7 covers the five letters and both quotes. The protocol name occurs once in kHostile, so
  // the inbound stays acceptable and the refusal has to come from the outbound.
  text.replace(text.find("\"vless\""), 7, "\"freedom\"");
  writeFile(t / "v2ray.json", text);
  // The three files fail at different steps: the first is read and then refused by rebuildConfig,
  // the second cannot be opened, and the third is a directory, which opens for reading but is no
  // regular file, so readBounded sets EINVAL. The system's messages can be compared word for word
  // because the shim sets no locale.
  const struct {
    std::string file;
    std::string err;
  } cases[] = {
      {t / "v2ray.json",
       "v2ray: refused the transport configuration " + (t / "v2ray.json") + ": the first outbound's protocol is not one this client takes\n"},
      {t / "absent.json", "v2ray: cannot read " + (t / "absent.json") + ": No such file or directory\n"},
      {t.path(), "v2ray: cannot read " + t.path() + ": Invalid argument\n"},
  };
  for (const auto& c : cases) {
    const auto r = runCaptured(TAVREL_V2RAY_SHIM, {"v2ray", "run", "-config", c.file}, core.env());
    EXPECT_EQ(r.exitCode, 1) << c.file;
    EXPECT_EQ(r.err, c.err);
  }
  // One check after the loop is enough, since a core started by any of the three runs would have
  // left the file.
  EXPECT_FALSE(std::filesystem::exists(core.record));
}

TEST(V2rayShim, AWrongCallOrNoCoreIsAFailureOnStandardError) {
  TempDir t;
  auto env = currentEnvironment();
  // PATH must name a directory, even one without programs: when it is unset or empty the shim
  // searches the usual system directories, where a real core may be installed.
  setVariable(env, "PATH", t.path());
  // Without "run" the call is turned down before the search for a core, so the missing core does
  // not matter and the exit code is 2, not 1.
  const auto usage = runCaptured(TAVREL_V2RAY_SHIM, {"v2ray", "-config", "/d/v2ray.json"}, env);
  EXPECT_EQ(usage.exitCode, 2);
  EXPECT_EQ(usage.err, "usage: v2ray run -config FILE\n");
  // The configuration file need not exist, because the shim looks for the core before it reads the
  // file.
  const auto noCore = runCaptured(TAVREL_V2RAY_SHIM, {"v2ray", "run", "-config", "/d/v2ray.json"}, env);
  EXPECT_EQ(noCore.exitCode, 1);
  EXPECT_NE(noCore.err.find("no V2Ray core found"), std::string::npos) << noCore.err;
}

}  // namespace
}  // namespace tavrel::helpers::v2ray
