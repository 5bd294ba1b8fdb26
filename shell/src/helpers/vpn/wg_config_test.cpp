#include "shell/src/helpers/vpn/wg_config.hpp"

#include <gtest/gtest.h>

namespace tavrel::helpers::vpn {
namespace {

TEST(VpnConfig, TheInterfaceIsNamedAfterTheFile) {
  const struct {
    const char* file;
    std::optional<std::string> interface;
  } cases[] = {
      {"/home/u/.local/share/com.morlek.dev/tavrel.conf", "tavrel"},
      {"tavrel.conf", "tavrel"},
      {"./wg0.conf", "wg0"},
      {"/a/b.c=d+e_f-g.conf", "b.c=d+e_f-g"},
      {"/a/abcdefghijklmno.conf", "abcdefghijklmno"},  // 15 characters
      {"/a/abcdefghijklmnop.conf", std::nullopt},      // 16
      {"/a/.conf", std::nullopt},
      {"/a/tav rel.conf", std::nullopt},
      {"/a/$(reboot).conf", std::nullopt},
      {"/a/x;id.conf", std::nullopt},
      {"/a/tavrel.conf.bak", std::nullopt},
      {"/a/tavrel.CONF", std::nullopt},
      {"/a/tavrel", std::nullopt},
      {"/a/tavrel.conf/", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(interfaceNameOf(c.file), c.interface) << c.file;
}

TEST(VpnConfig, LinesThatRunCommandsOrWriteBackAreLeftOut) {
  const struct {
    const char* name;
    std::string text;
    std::string kept;
    std::vector<std::string> leftOut;
  } cases[] = {
      {"the four hooks and SaveConfig",
       "[Interface]\nPrivateKey = k\nPreUp = a\nPostUp = b\nPreDown = c\nPostDown = d\nSaveConfig = true\nAddress = 10.0.0.2/24\n",
       "[Interface]\nPrivateKey = k\nAddress = 10.0.0.2/24\n",
       {"PreUp", "PostUp", "PreDown", "PostDown", "SaveConfig"}},
      {"any case, any spacing, no value, carriage returns",
       "[interface]\r\n  postup=touch /x\r\nPOSTDOWN\t =\tb\r\nPostUp\r\nMTU = 1420\r\n",
       "[interface]\r\nMTU = 1420\r\n",
       {"postup", "POSTDOWN", "PostUp"}},
      {"a hook after a peer section in a second interface section",
       "[Peer]\nPublicKey = p\n[Interface]\nPostUp = x\n",
       "[Peer]\nPublicKey = p\n[Interface]\n",
       {"PostUp"}},
      {"peer sections and comments are not the interface's",
       "[Interface]\n# PostUp = a\nAddress = 10.0.0.2/24 # PostUp = b\n[Peer]\nPostUp = c\n",
       "[Interface]\n# PostUp = a\nAddress = 10.0.0.2/24 # PostUp = b\n[Peer]\nPostUp = c\n",
       {}},
      {"a last line without a newline", "[Interface]\nAddress = 10.0.0.2/24\nPostUp = x", "[Interface]\nAddress = 10.0.0.2/24\n",
       {"PostUp"}},
      {"nothing", "", "", {}},
  };
  for (const auto& c : cases) {
    const auto config = sanitize(c.text);
    EXPECT_EQ(config.text, c.kept) << c.name;
    EXPECT_EQ(config.leftOut, c.leftOut) << c.name;
  }
}

TEST(VpnConfig, ADnsLineWithAValueIsSeen) {
  const struct {
    std::string text;
    bool setsDns;
  } cases[] = {
      {"[Interface]\nDNS = 10.0.0.53\n", true},
      {"[Interface]\ndns=corp.example\n", true},
      {"[Interface]\nDNS = 10.0.0.53, 10.0.0.54\r\n", true},
      {"[Interface]\nDNS =\n", false},
      {"[Interface]\nDNS = , \n", false},
      {"[Interface]\n# DNS = 10.0.0.53\n", false},
      {"[Interface]\nAddress = 10.0.0.2/24\n[Peer]\nDNS = 10.0.0.53\n", false},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize(c.text).setsDns, c.setsDns) << c.text;
  // Applied by wg-quick, so the line itself stays.
  EXPECT_EQ(sanitize("[Interface]\nDNS = 10.0.0.53\n").text, "[Interface]\nDNS = 10.0.0.53\n");
}

}  // namespace
}  // namespace tavrel::helpers::vpn
