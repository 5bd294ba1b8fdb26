/*
 * Runs tables of cases through interfaceNameOf and filterConfig and compares what comes back. An
 * accepted text must yield a config, whose text() is compared byte for byte or whose setsDns() is
 * read; a refused one must leave config empty and give its reason in refusal. The row's name or
 * input is streamed into most assertions, so that a failure points at its row. The tests share
 * nothing but constant keys, so their order does not matter.
 */
#include "shell/src/helpers/vpn/wg_config.hpp"

#include <gtest/gtest.h>

namespace tavrel::helpers::vpn {
namespace {

// The name comes from the last path component alone, and ".conf" must end it in exactly that
// letter case. A path ending in "/" has an empty last component and so gives nothing. The length
// limit is tried on both sides, because a Linux interface name has room for 15 characters and a
// closing NUL.
TEST(VpnConfig, TheInterfaceIsNamedAfterTheFile) {
  const struct {
    const char* file;
    // nullopt equals only an empty optional, so returning an empty string for "/a/.conf" would
    // fail the comparison.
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

// Key-shaped placeholders: 32 bytes in Base64, nothing secret.
const std::string kKeyA = std::string(42, 'a') + "A=";
// Base64 writes 32 bytes, 256 bits, as 43 characters and one "=". The first 42 characters hold 252
// bits and the 43rd the last 4, so its two low bits must be zero. "A", "Q" and "w" have the values
// 0, 16 and 48, multiples of 4; "B", with the value 1, is what the refusal table uses for a key
// with leftover bits.
const std::string kKeyB = std::string(42, 'b') + "Q=";
const std::string kKeyC = std::string(42, 'C') + "w=";

// The output has one fixed form: "key = value" lines ending in a bare line feed, one empty line
// between sections, keys in the allow-list's order and peers in the order given. Numbers and
// addresses are normalised too, so 0xCA6C comes out as 51820 and FD00:0::2 as fd00::2. Some rows
// have no PrivateKey or PublicKey and still pass: the filter checks the form of what is there, not
// that a tunnel could work with it.
TEST(VpnConfig, AGoodConfigurationIsWrittenAgainFromItsCheckedValues) {
  const struct {
    const char* name;
    std::string text;
    std::string written;
  } cases[] = {
      {"a usual configuration with carriage returns and comments",
       "# from the controller\r\n[Interface]\r\nPrivateKey = " + kKeyA + "\r\nAddress = 10.0.0.2/24\r\n\r\n[Peer]\r\n"
       "PublicKey = " + kKeyB + "  # the gateway\r\nAllowedIPs = 10.0.0.0/24,192.0.2.7/32\r\nEndpoint = 192.0.2.1:51820\r\n",
       "[Interface]\nPrivateKey = " + kKeyA + "\nAddress = 10.0.0.2/24\n\n[Peer]\nPublicKey = " + kKeyB +
           "\nAllowedIPs = 10.0.0.0/24, 192.0.2.7/32\nEndpoint = 192.0.2.1:51820\n"},
      {"every key, any letter case, odd blanks, written in the allow-list's order",
       "[interface]\n\tprivatekey=" + kKeyA + "\nTABLE = Off\nfwmark = 0xCA6C\nListenPort = 0\nMtu = 1420\n"
       "dns = 10.0.0.53, corp.example\nAddress = 10.0.0.2/32, FD00:0::2/128\n"
       "[PEER]\nPersistentKeepalive = 25\nEndpoint = [2001:DB8::1]:443\nPresharedKey = " + kKeyC +
       "\nPublicKey = " + kKeyB + "\nAllowedIPs = ::/0\n[Peer]\nPublicKey = " + kKeyC + "\nEndpoint = gw-1.corp.example:51820\n",
       "[Interface]\nPrivateKey = " + kKeyA + "\nAddress = 10.0.0.2/32, fd00::2/128\nDNS = 10.0.0.53, corp.example\n"
       "MTU = 1420\nListenPort = 0\nFwMark = 51820\nTable = off\n\n[Peer]\nPublicKey = " + kKeyB + "\nPresharedKey = " +
           kKeyC + "\nAllowedIPs = ::/0\nEndpoint = [2001:db8::1]:443\nPersistentKeepalive = 25\n\n[Peer]\nPublicKey = " +
           kKeyC + "\nEndpoint = gw-1.corp.example:51820\n"},
      {"lists gathered over lines, empty entries and empty lists dropped, a last line without its end",
       "[Interface]\nAddress = 10.0.0.2/24\nAddress = ,fd00::2/64,\nDNS =\n[Peer]\nAllowedIPs = 10.0.0.0/24\n"
       "AllowedIPs = 10.1.0.0/16",
       "[Interface]\nAddress = 10.0.0.2/24, fd00::2/64\n\n[Peer]\nAllowedIPs = 10.0.0.0/24, 10.1.0.0/16\n"},
      {"keepalive and firewall mark off, a numbered table, an address without prefix",
       "[Interface]\nFwMark = off\nTable = 1234\nAddress = 10.0.0.2\n[Peer]\nPersistentKeepalive = OFF\n",
       "[Interface]\nAddress = 10.0.0.2\nFwMark = off\nTable = 1234\n\n[Peer]\nPersistentKeepalive = off\n"},
  };
  for (const auto& c : cases) {
    const auto filtered = filterConfig(c.text);
    // Must be an ASSERT, since the next line dereferences the optional. It ends the whole test, so
    // rows after a wrongly refused one are not tried.
    ASSERT_TRUE(filtered.config) << c.name << ": " << filtered.refusal;
    EXPECT_EQ(filtered.config->text(), c.written) << c.name;
  }
}

TEST(VpnConfig, AnythingOutsideTheAllowListOrOfTheWrongFormRefusesTheWholeFile) {
  const std::string head = "[Interface]\nPrivateKey = " + kKeyA + "\n";
  const std::string peer = "[Peer]\nPublicKey = " + kKeyB + "\n";
  using namespace std::string_literals;
  const struct {
    const char* name;
    // A std::string rather than a char pointer, because two rows contain a NUL: their "s" suffix
    // keeps the literal's full length, where a plain literal would end at the NUL and hide the
    // rest. The oversized row appends 65536 "#" characters, which would otherwise be a mere
    // comment, so only the size limit can refuse it.
    std::string text;
    std::string refusal;
  } cases[] = {
      // What bash or wg-quick would read differently from the eye.
      {"a NUL inside a hook's name", head + "Pre\0Up = touch x\n"s, "line 3: a control character"},
      {"a NUL in a comment", "# a\0b\n"s + head, "line 1: a control character"},
      {"an escape", head + "Address = 10.0.0.2/24\x1b[2K\n", "line 3: a control character"},
      {"a vertical tab", head + "\vPostUp = x\n", "line 3: a control character"},
      {"a form feed", head + "MTU = 1420\f\n", "line 3: a control character"},
      {"a delete", head + "MTU\x7f = 1420\n", "line 3: a control character"},
      {"a lone carriage return splitting a line", head + "MTU = 1420\rPostUp = x\n", "a malformed value of MTU"},
      // Hooks and the write-back in every spelling.
      {"PreUp", head + "PreUp = touch x\n", "line 3: the key \"PreUp\", which [Interface] does not take here"},
      {"PostUp", head + "PostUp = touch x\n", "the key \"PostUp\""},
      {"PreDown", head + "PreDown = touch x\n", "the key \"PreDown\""},
      {"PostDown", head + "PostDown = touch x\n", "the key \"PostDown\""},
      {"lower case", head + "postup = touch x\n", "the key \"postup\""},
      {"upper case", head + "POSTUP = touch x\n", "the key \"POSTUP\""},
      {"blanks around", head + " \t PostUp\t = touch x\n", "the key \"PostUp\""},
      {"a blank inside", head + "Post Up = touch x\n", "a key, which [Interface]"},
      {"a tab inside", head + "Post\tUp = touch x\n", "a key, which [Interface]"},
      {"without a value", head + "PostUp\n", "the key \"PostUp\""},
      {"a hook in a peer", head + peer + "PostUp = touch x\n", "the key \"PostUp\", which [Peer] does not take here"},
      {"SaveConfig", head + "SaveConfig = true\n", "the key \"SaveConfig\""},
      {"saveconfig", head + "saveconfig = true\n", "the key \"saveconfig\""},
      // Other keys and sections.
      {"an unknown key", head + "Foo = 1\n", "the key \"Foo\""},
      {"an empty key", head + "= 1\n", "a key, which [Interface]"},
      {"a peer's key in the interface", head + "Endpoint = 192.0.2.1:1\n", "the key \"Endpoint\", which [Interface]"},
      {"an interface key in a peer", head + peer + "DNS = 10.0.0.53\n", "the key \"DNS\", which [Peer]"},
      {"a key before any section", "MTU = 1420\n" + head, "line 1: the key \"MTU\" outside a section"},
      {"an unknown section", head + "[Peers]\n", "line 3: a section other than [Interface] and [Peer]"},
      {"a section with blanks inside", head + "[ Peer ]\n", "a section other than"},
      {"a section with a value", head + "[Peer] = x\n", "a section other than"},
      {"a second interface", head + peer + "[Interface]\nPostUp = x\n", "line 5: [Interface] after another section"},
      {"a peer first", peer + head, "line 1: [Peer] before [Interface]"},
      {"no section at all", "# nothing\n\n", "no [Interface] section"},
      {"a single key twice", head + "PrivateKey = " + kKeyC + "\n", "line 3: PrivateKey given twice in one section"},
      {"a known key without a value", head + "MTU\n", "line 3: MTU without a value"},
      // Values of the wrong form.
      {"a short key", "[Interface]\nPrivateKey = " + kKeyA.substr(1) + "\n", "line 2: a malformed value of PrivateKey"},
      {"a key with bits past its 32 bytes", "[Interface]\nPrivateKey = " + std::string(42, 'a') + "B=\n", "of PrivateKey"},
      {"a key of other characters", "[Interface]\nPrivateKey = " + std::string(42, '-') + "A=\n", "of PrivateKey"},
      {"an empty key value", "[Interface]\nPrivateKey =\n", "of PrivateKey"},
      {"an address out of range", head + "Address = 10.0.0.300/24\n", "of Address"},
      {"a prefix too long", head + "Address = 10.0.0.2/33\n", "of Address"},
      {"an IPv6 prefix too long", head + "Address = fd00::2/129\n", "of Address"},
      {"a prefix with a sign", head + "Address = 10.0.0.2/+24\n", "of Address"},
      {"a command in a list", head + "Address = 10.0.0.2/24;reboot\n", "of Address"},
      {"a name as an address", head + "Address = gw.example\n", "of Address"},
      {"a DNS entry that is no name", head + "DNS = $(reboot)\n", "of DNS"},
      {"a DNS name with a trailing dot", head + "DNS = corp.example.\n", "of DNS"},
      {"an MTU too small", head + "MTU = 100\n", "of MTU"},
      {"an MTU too large", head + "MTU = 65536\n", "of MTU"},
      {"a negative port", head + "ListenPort = -1\n", "of ListenPort"},
      {"a port with a leading zero", head + "ListenPort = 051820\n", "of ListenPort"},
      {"a firewall mark past 32 bits", head + "FwMark = 0x100000000\n", "of FwMark"},
      {"a table by name", head + "Table = main\n", "of Table"},
      {"table zero", head + "Table = 0\n", "of Table"},
      {"an endpoint without port", head + peer + "Endpoint = 192.0.2.1\n", "line 5: a malformed value of Endpoint"},
      {"an endpoint on port 0", head + peer + "Endpoint = 192.0.2.1:0\n", "of Endpoint"},
      {"an endpoint past the last port", head + peer + "Endpoint = 192.0.2.1:65536\n", "of Endpoint"},
      {"an endpoint with a blank", head + peer + "Endpoint = gw example:1\n", "of Endpoint"},
      {"an endpoint with a command", head + peer + "Endpoint = $(reboot):1\n", "of Endpoint"},
      {"IPv6 without brackets", head + peer + "Endpoint = 2001:db8::1:443\n", "of Endpoint"},
      {"IPv4 in brackets", head + peer + "Endpoint = [192.0.2.1]:443\n", "of Endpoint"},
      {"a keepalive past its range", head + peer + "PersistentKeepalive = 65536\n", "of PersistentKeepalive"},
      {"allowed addresses with a name", head + peer + "AllowedIPs = 10.0.0.0/24, gw.example\n", "of AllowedIPs"},
      {"a file too large for a configuration", head + std::string(kMaxConfigText, '#'), "larger than 64 KiB"},
  };
  for (const auto& c : cases) {
    const auto filtered = filterConfig(c.text);
    EXPECT_FALSE(filtered.config) << c.name;
    EXPECT_NE(filtered.refusal.find(c.refusal), std::string::npos) << c.name << ": " << filtered.refusal;
    EXPECT_EQ(filtered.refusal.find('\n'), std::string::npos) << c.name;
  }
}

TEST(VpnConfig, ARefusalNeverRepeatsAValueOrALongKey) {
  const std::string secret = std::string(43, 's');  // one character short of a key
  // Three ways a mangled key line could leak into a message: as a value of the wrong length, as a
  // line whose key name is lost, and with ":" typed for "=". In the last two the secret stands
  // before the first "=", so the parser takes it for a key name, and unknown key names such as
  // "PostUp" are otherwise quoted in the refusal.
  for (const std::string& text : {"[Interface]\nPrivateKey = " + secret + "\n", "[Interface]\n" + secret + "A=\n",
                                  "[Interface]\nPrivateKey:" + secret + "=\n"}) {
    const auto filtered = filterConfig(text);
    // Checked first, because an accepted text would have no refusal worth searching and the next
    // check could pass for nothing.
    ASSERT_FALSE(filtered.config);
    EXPECT_EQ(filtered.refusal.find("sss"), std::string::npos) << filtered.refusal;
  }
}

// A search domain alone counts, as it also goes through resolvconf. A list that is empty or holds
// only commas and blanks must count as no DNS, as must a line commented out.
TEST(VpnConfig, DnsIsSeenOnlyWhenTheInterfaceNamesAServer) {
  const struct {
    std::string text;
    bool setsDns;
  } cases[] = {
      {"[Interface]\nDNS = 10.0.0.53\n", true},
      {"[Interface]\ndns=corp.example\n", true},
      {"[Interface]\nDNS =\n", false},
      {"[Interface]\nDNS = , \n", false},
      {"[Interface]\n# DNS = 10.0.0.53\n", false},
  };
  for (const auto& c : cases) {
    const auto filtered = filterConfig(c.text);
    // Empty DNS lists must be accepted, not refused, before setsDns() can be asked about them.
    ASSERT_TRUE(filtered.config) << c.text << filtered.refusal;
    EXPECT_EQ(filtered.config->setsDns(), c.setsDns) << c.text;
  }
}

}  // namespace
}  // namespace tavrel::helpers::vpn
