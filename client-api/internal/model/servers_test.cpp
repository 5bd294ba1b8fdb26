/*
 * These tests drive the server list through its public functions and compare memory, the saved
 * file and the returned errors. The list under test is one process-wide state, so the fixture
 * gives each test its own directory and resets that state before and after it. A test moves data
 * in two directions: it saves and reads the raw file back, or it writes raw file content and loads
 * it. Because GetServer loads only when memory is empty, a test that wants to see the file's
 * content must call restart() first; without it the list comes from memory.
 */
#include "client-api/internal/model/servers.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <thread>

#include "client-api/utils/aes/aes.hpp"

namespace tavrel::model {
namespace {

// Made outside the code with /usr/bin/python3:
//   t = json.dumps({"servers":[{"ip":"192.0.2.8","desc":"总部 <A&B>","port":8443},
//                              {"ip":"ctl.example.com","desc":"","port":443}],"last_change":1},
//                  separators=(',',':'), ensure_ascii=False)
//   t = t.replace('<','\\u003c').replace('>','\\u003e').replace('&','\\u0026')
//   base64.b64encode(t.encode())
constexpr const char* kTwoServersFile =
    "eyJzZXJ2ZXJzIjpbeyJpcCI6IjE5Mi4wLjIuOCIsImRlc2MiOiLmgLvpg6ggXHUwMDNjQVx1MDAyNkJcdTAwM2UiLCJwb3J0Ijo4NDQzfSx7Imlw"
    "IjoiY3RsLmV4YW1wbGUuY29tIiwiZGVzYyI6IiIsInBvcnQiOjQ0M31dLCJsYXN0X2NoYW5nZSI6MX0=";
// base64.b64encode(b'{"servers":[{"ip":"a","desc":"","port":"80"}],"last_change":0}')
constexpr const char* kPortAsText = "eyJzZXJ2ZXJzIjpbeyJpcCI6ImEiLCJkZXNjIjoiIiwicG9ydCI6IjgwIn1dLCJsYXN0X2NoYW5nZSI6MH0=";
// base64.b64encode(b'{"servers":[{"ip":"a","desc":"x","port":1}],"last_change":7}')
constexpr const char* kIndexBeyondList = "eyJzZXJ2ZXJzIjpbeyJpcCI6ImEiLCJkZXNjIjoieCIsInBvcnQiOjF9XSwibGFzdF9jaGFuZ2UiOjd9";

// The remark mixes non-ASCII text with "<", "&" and ">", so a saved file has to show plain UTF-8
// beside the three escapes.
const Server kHq{"192.0.2.8", "总部 <A&B>", 8443};
const Server kCtl{"ctl.example.com", "", 443};

class ServersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep test processes that run at the same time out of each
    // other's files.
    dir = std::filesystem::temp_directory_path() /
          ("tavrel-servers-" + std::to_string(::getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    file = dir / "servers";
    // The state is static and outlives a test; without this reset a test would start with the
    // list, index and address cache of the one before.
    detail::resetServersForTest(file);
  }
  void TearDown() override {
    detail::resetServersForTest("./servers");
    std::filesystem::remove_all(dir);
  }
  // A fresh process: nothing in memory, the same file.
  void restart() { detail::resetServersForTest(file); }
  // The stream is a temporary, so it is flushed and closed at the end of the statement and the
  // next load sees the whole text.
  void writeFile(const std::string& text) { std::ofstream(file, std::ios::binary) << text; }
  std::string readFile() {
    std::ifstream in(file, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // A failed load is reported with EXPECT and an empty list, because ASSERT can only be used in
  // functions that return void.
  std::vector<Server> list() {
    auto l = GetServer();
    EXPECT_TRUE(l.ok()) << l.error().message();
    return l.ok() ? *l : std::vector<Server>{};
  }

  std::filesystem::path dir;
  std::filesystem::path file;
};

TEST_F(ServersTest, SavedFileMatchesTheGoldenBytesAndReadsBack) {
  ASSERT_FALSE(AddServer(kHq.IP, kHq.Desc, kHq.Port));
  ASSERT_FALSE(AddServer(kCtl.IP, kCtl.Desc, kCtl.Port));
  // This moves the index to 1 in memory only. Both adds saved last_change as 0, so the SyncVars
  // below is what brings the 1 into the file.
  SyncServer(kCtl.IP, kCtl.Port);
  ASSERT_FALSE(SyncVars());
  EXPECT_EQ(readFile(), kTwoServersFile);
  EXPECT_FALSE(std::filesystem::exists(dir / "servers.tmp"));

  restart();
  // The golden text is written over the file just saved, so the read half does not depend on what
  // the save produced.
  writeFile(kTwoServersFile);
  EXPECT_EQ(list(), (std::vector<Server>{kHq, kCtl}));
  EXPECT_EQ(GetUseServer(), (std::pair<std::string, int>{"ctl.example.com", 443}));
  SetDomain2IPMap("ctl.example.com", "198.51.100.4");
  // The index still names the same entry: the cached address replaces its host text, while the
  // port still comes from the list.
  EXPECT_EQ(GetUseServer(), (std::pair<std::string, int>{"198.51.100.4", 443}));
  EXPECT_EQ(GetDomain2IPMap("other.example.com"), "");
}

TEST_F(ServersTest, MissingFileIsCreatedEmptyAndEmptyFileIsAnEmptyList) {
  ASSERT_FALSE(InitVars());
  EXPECT_TRUE(std::filesystem::exists(file));
  EXPECT_EQ(std::filesystem::file_size(file), 0u);
  EXPECT_TRUE(list().empty());
  // The index is 0 here, but with no entries even 0 is out of range.
  EXPECT_EQ(GetUseServer(), (std::pair<std::string, int>{"", 0}));
}

TEST_F(ServersTest, CorruptFilesFailWithoutLosingTheListInMemory) {
  std::string deep = std::string(200000, '[') + std::string(200000, ']');
  const struct {
    std::string content;
    std::string error;
  } cases[] = {
      {"not base64!", "base64 decode: "},
      {"bm90IGpzb24=", "json unmarshal: invalid JSON text"},  // "not json"
      {kPortAsText, R"(json unmarshal: cannot decode string into field "servers.port" of type int32)"},
      {"W10=", "json unmarshal: cannot decode array into record of type object"},  // "[]"
      {aes::base64Encode(deep), "json unmarshal: json: exceeded max depth"},  // refused before it is built
      {std::string("\xff\xfe\0\x01", 4), "base64 decode: "},
  };
  for (const auto& c : cases) {
    // The reset leaves the bad file of the round before on disk. AddServer does not read it; its
    // save replaces it, so each round starts from the same two entries.
    detail::resetServersForTest(file);
    ASSERT_FALSE(AddServer(kHq.IP, kHq.Desc, kHq.Port));
    ASSERT_FALSE(AddServer(kCtl.IP, kCtl.Desc, kCtl.Port));
    SyncServer(kCtl.IP, kCtl.Port);
    writeFile(c.content);
    // InitVars is called directly because GetServer would not touch the file while the list has
    // entries.
    auto err = InitVars();
    ASSERT_TRUE(err) << c.error;
    // Only the start of the message is compared, as the decoder may add details after it.
    EXPECT_EQ(err->message().substr(0, c.error.size()), c.error);
    EXPECT_EQ(list(), (std::vector<Server>{kHq, kCtl})) << c.error;
    // The index in use is reset with the configuration.
    EXPECT_EQ(GetUseServer(), (std::pair<std::string, int>{kHq.IP, kHq.Port})) << c.error;
  }
}

TEST_F(ServersTest, EntriesAndFieldsPastTheirBoundsAreRefusedAndTheFileIsUnchanged) {
  // A full list, written as a file of an earlier start: 200 entries.
  std::string json = R"({"servers":[)";
  // The entries share one host and differ only in port, 1 to 200, so a lookup has to compare the
  // port to find the right one.
  for (int i = 0; i < 200; ++i) json += std::string(i ? "," : "") + R"({"ip":"198.51.100.1","desc":"","port":)" + std::to_string(i + 1) + "}";
  json += R"(],"last_change":0})";
  writeFile(aes::base64Encode(json));
  const std::string full = readFile();
  // The load has to come before the add, since the bound is checked against the count in memory.
  ASSERT_EQ(list().size(), 200u);  // loaded first, as the operations do
  auto err = AddServer("192.0.2.1", "", 443);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message(), "server list full: at most 200 entries");
  EXPECT_EQ(list().size(), 200u);
  EXPECT_EQ(readFile(), full);
  // Choosing a controller that is not in the full list is refused the same
  // way; one that is in it is still chosen.
  auto synced = SyncServer("192.0.2.1", 443);
  ASSERT_TRUE(synced);
  EXPECT_EQ(synced->message(), "server list full: at most 200 entries");
  EXPECT_EQ(list().size(), 200u);
  // Port 7 sits at index 6. The search stops there, and the count is tested only when the search
  // runs off the end.
  EXPECT_FALSE(SyncServer("198.51.100.1", 7));
  EXPECT_EQ(GetUseServer(), (std::pair<std::string, int>{"198.51.100.1", 7}));
  // An edit inside a full list still works: the bound is on the count.
  auto edited = EditServer(0, "192.0.2.1", "", 443);
  ASSERT_TRUE(edited.ok()) << edited.error().message();
  EXPECT_TRUE(*edited);

  restart();
  std::filesystem::remove(file);
  ASSERT_FALSE(AddServer(kHq.IP, kHq.Desc, kHq.Port));
  const std::string one = readFile();
  // These lengths are the two sides of the bound: 1024 passes and 1025 is refused.
  const std::string at(1024, 'a'), past(1025, 'a');
  std::string han341, han342;  // "总" is 3 bytes: 1023 and 1026 bytes
  for (int i = 0; i < 341; ++i) han341 += "总";
  // Counted in characters, 342 would fit easily; the refusal below shows that bytes are counted.
  han342 = han341 + "总";
  const struct {
    std::string ip, desc, error;
  } cases[] = {
      {past, "", "server ip too long: at most 1024 bytes"},
      {"192.0.2.1", past, "server desc too long: at most 1024 bytes"},
      {"192.0.2.1", han342, "server desc too long: at most 1024 bytes"},
      {std::string(1 << 20, 'x'), std::string(1 << 20, 'y'), "server ip too long: at most 1024 bytes"},
  };
  // In the last case both fields are too long; the host is checked first, so its error is the one
  // expected.
  for (const auto& c : cases) {
    auto added = AddServer(c.ip, c.desc, 443);
    ASSERT_TRUE(added) << c.error;
    EXPECT_EQ(added->message(), c.error);
    // Index 0 exists, so the refusal can only come from the field check, and it arrives as an
    // error, not as a plain false.
    auto edited = EditServer(0, c.ip, c.desc, 443);
    ASSERT_FALSE(edited.ok()) << c.error;
    EXPECT_EQ(edited.error().message(), c.error);
    // SyncServer takes no remark, so only the cases with a long host apply to it.
    if (c.ip.size() > 1024) {
      auto synced = SyncServer(c.ip, 443);
      ASSERT_TRUE(synced) << c.error;
      EXPECT_EQ(synced->message(), c.error);
    }
    EXPECT_EQ(list(), std::vector<Server>{kHq}) << c.error;
    EXPECT_EQ(readFile(), one) << c.error;
  }
  // At the bound exactly, both are kept.
  ASSERT_FALSE(AddServer(at, at, 443));
  ASSERT_FALSE(AddServer("192.0.2.1", han341, 443));
  restart();
  EXPECT_EQ(list(), (std::vector<Server>{kHq, Server{at, at, 443}, Server{"192.0.2.1", han341, 443}}));
}

TEST_F(ServersTest, AFileTooLargeIsNotReadAndTheListIsKept) {
  ASSERT_FALSE(AddServer(kHq.IP, kHq.Desc, kHq.Port));
  // One byte past the bound is enough; the size is tested before any decoding.
  writeFile(std::string(kMaxServersFileBytes + 1, 'A'));
  auto err = InitVars();
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message(), "servers file too large: more than 8388608 bytes");
  EXPECT_EQ(list(), std::vector<Server>{kHq});
}

TEST_F(ServersTest, TheFileIsOwnerOnly) {
  // The mask keeps the set-id and sticky bits as well, so the comparisons below also fail if one
  // of those is set.
  const auto mode = [&] { return std::filesystem::status(file).permissions() & std::filesystem::perms::mask; };
  using P = std::filesystem::perms;
  const P ownerRw = P::owner_read | P::owner_write;
  ASSERT_FALSE(InitVars());  // created when missing
  EXPECT_EQ(mode(), ownerRw);
  ASSERT_FALSE(AddServer(kHq.IP, kHq.Desc, kHq.Port));  // written anew
  EXPECT_EQ(mode(), ownerRw);

  // A file an older build left readable by everyone is made owner-only when loaded.
  restart();
  // This is mode 0755. Its bits outside 0600 are 0155, which is not zero, so the load cuts the
  // mode down to 0600.
  std::filesystem::permissions(file, P::owner_all | P::group_read | P::group_exec | P::others_read | P::others_exec);
  EXPECT_EQ(list(), std::vector<Server>{kHq});
  EXPECT_EQ(mode(), ownerRw);
}

TEST_F(ServersTest, LoadErrorOfAnEmptyListComesBackWithoutAList) {
  writeFile("%%%");
  auto l = GetServer();
  ASSERT_FALSE(l.ok());
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // test.
  EXPECT_EQ(l.error().message().rfind("base64 decode: ", 0), 0u);
}

TEST_F(ServersTest, IndexBeyondTheListMeansNoControllerInUse) {
  writeFile(kIndexBeyondList);
  EXPECT_EQ(list().size(), 1u);
  EXPECT_EQ(GetUseServer(), (std::pair<std::string, int>{"", 0}));
}

TEST_F(ServersTest, DeleteAndEditOutsideTheListChangeNothing) {
  ASSERT_FALSE(AddServer(kHq.IP, kHq.Desc, kHq.Port));
  const std::string before = readFile();
  // Index 1 is the first one past a list of one entry, and -1 has to be caught before it is
  // converted to an unsigned size.
  for (int idx : {1, -1}) {
    auto del = DelServer(idx);
    ASSERT_TRUE(del.ok());
    EXPECT_FALSE(*del);
    // A result that is ok but false means no such entry; a failed save would come back as an
    // error.
    auto edit = EditServer(idx, "x", "y", 1);
    ASSERT_TRUE(edit.ok());
    EXPECT_FALSE(*edit);
  }
  EXPECT_EQ(readFile(), before);
  EXPECT_EQ(list(), std::vector<Server>{kHq});

  auto edit = EditServer(0, kCtl.IP, kCtl.Desc, kCtl.Port);
  ASSERT_TRUE(edit.ok());
  EXPECT_TRUE(*edit);
  restart();
  EXPECT_EQ(list(), std::vector<Server>{kCtl});
}

TEST_F(ServersTest, DeletingBeforeTheControllerInUseKeepsTheIndex) {
  for (int i = 0; i < 3; ++i) ASSERT_FALSE(AddServer("192.0.2." + std::to_string(i), "", 1000 + i));
  SyncServer("192.0.2.1", 1001);
  auto del = DelServer(0);
  ASSERT_TRUE(del.ok());
  EXPECT_TRUE(*del);
  // The index stays 1 and now names the entry that followed.
  EXPECT_EQ(GetUseServer(), (std::pair<std::string, int>{"192.0.2.2", 1002}));
  // Two entries were left with the index at 1; removing the second leaves one, and index 1 names
  // nothing.
  ASSERT_TRUE(DelServer(1).ok());
  EXPECT_EQ(GetUseServer(), (std::pair<std::string, int>{"", 0}));
}

TEST_F(ServersTest, SyncServerFindsExactlyOrAppendsWithoutSaving) {
  ASSERT_FALSE(AddServer(kCtl.IP, "remark", kCtl.Port));
  // The remark plays no part in the match, so this finds the existing entry and appends nothing.
  SyncServer(kCtl.IP, kCtl.Port);
  SyncServer("CTL.example.com", kCtl.Port);  // host text compared byte for byte
  EXPECT_EQ(list().size(), 2u);
  EXPECT_EQ(GetUseServer(), (std::pair<std::string, int>{"CTL.example.com", 443}));
  restart();
  EXPECT_EQ(list().size(), 1u);  // the appended entry was never saved
}

TEST_F(ServersTest, EntriesAppendedBeforeTheFirstLoadDoNotReplaceTheSavedOnes) {
  writeFile(kTwoServersFile);
  // Nothing has been loaded yet, so this call reads the two saved entries first and appends its
  // own at index 2. The add below then saves all four.
  SyncServer("203.0.113.50", 9443);
  ASSERT_FALSE(AddServer("203.0.113.51", "new", 9444));
  restart();
  const auto saved = list();
  ASSERT_EQ(saved.size(), 4u);
  EXPECT_EQ(saved[0], kHq);
  EXPECT_EQ(saved[1], kCtl);
  EXPECT_EQ(saved[2], (Server{"203.0.113.50", "", 9443}));
}

TEST_F(ServersTest, AFailedSaveLeavesNoPartialFile) {
  // The parent directory does not exist, so opening the temporary file already fails and nothing
  // is written.
  detail::resetServersForTest(dir / "missing-dir" / "servers");
  auto err = AddServer(kHq.IP, kHq.Desc, kHq.Port);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message(), "write server config to tmp file: open " + (dir / "missing-dir" / "servers").string() +
                                ".tmp: No such file or directory");
}

TEST_F(ServersTest, ConcurrentAddsAndDeletesKeepListAndFileConsistent) {
  constexpr int adders = 4, addsEach = 25, deleters = 2, deletesEach = 10;
  // There are 2 * 10 = 20 seeds, one for each delete. Adders append at the back, so the front
  // entry is a seed for every DelServer(0), and exactly the 4 * 25 = 100 added entries remain.
  for (int i = 0; i < deleters * deletesEach; ++i) ASSERT_FALSE(AddServer("seed", "", i + 1));
  std::vector<std::thread> threads;
  for (int t = 0; t < adders; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < addsEach; ++i) EXPECT_FALSE(AddServer("198.51.100." + std::to_string(t), "", 20000 + i));
    });
  for (int t = 0; t < deleters; ++t)
    threads.emplace_back([] {
      for (int i = 0; i < deletesEach; ++i) {
        auto r = DelServer(0);
        EXPECT_TRUE(r.ok() && *r);
      }
    });
  for (int t = 0; t < 3; ++t)
    threads.emplace_back([] {
      // The result is ignored because the entry at index 0 changes while the deletes run.
      for (int i = 0; i < 30; ++i) (void)GetUseServer();
    });
  for (auto& th : threads) th.join();

  const auto inMemory = list();
  EXPECT_EQ(inMemory.size(), static_cast<std::size_t>(adders * addsEach));
  for (int t = 0; t < adders; ++t)
    EXPECT_EQ(std::count_if(inMemory.begin(), inMemory.end(),
                            [t](const Server& s) { return s.IP == "198.51.100." + std::to_string(t); }),
              addsEach);
  restart();
  // Each change and its save happen under one hold of the lock, so the last save contains the last
  // change.
  EXPECT_EQ(list(), inMemory);  // the file holds the last state, whole
  EXPECT_FALSE(std::filesystem::exists(dir / "servers.tmp"));
}

}  // namespace
}  // namespace tavrel::model
