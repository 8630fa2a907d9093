// Secret fields at rest on a real database file: sealed on disk, open in memory, rewritten only
// when they change, and rows that do not open stopping the start; where the master key comes
// from when none is configured.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "api/dbfile.hpp"
#include "api/fixtures.hpp"
#include "api/harness.hpp"
#include "lib/secretbox/secretbox.hpp"

namespace lf::test {
namespace {

namespace fs = std::filesystem;

void setRowData(sqlite::Conn& conn, std::string_view kind, std::string_view id,
                const std::string& data) {
  auto stmt = conn.prepare("UPDATE entities SET data = ? WHERE kind = ? AND id = ?");
  if (!stmt || !stmt->bindAll(std::string_view(data), kind, id) || !stmt->run() ||
      conn.changes() != 1) {
    throw std::runtime_error("update entity");
  }
}

// The text under a key path of a row's JSON; nothing when a key is absent.
std::optional<std::string> textAt(const std::string& data,
                                  const std::vector<std::string_view>& path) {
  auto parsed = json::parse(data);
  if (!parsed) {
    return std::nullopt;
  }
  const json::Value* v = &*parsed;
  for (std::string_view key : path) {
    const auto* obj = v->if_object();
    v = obj != nullptr ? obj->if_contains(key) : nullptr;
    if (v == nullptr) {
      return std::nullopt;
    }
  }
  const auto* text = v->if_string();
  return text != nullptr ? std::optional<std::string>(std::string(*text)) : std::nullopt;
}

secretbox::Box box(std::string_view key) {
  auto b = secretbox::New(key);
  if (!b) {
    throw std::runtime_error(b.error().message());
  }
  return *b;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

Options keyless() {
  Options o = TestServer::testOptions();
  o.MasterKey.clear();
  return o;
}

model::Edge edge(std::string id, std::string token) {
  model::Edge e;
  e.ID = std::move(id);
  e.Name = "edge";
  e.Token = std::move(token);
  return e;
}

User userWithSeed(std::string id, std::string seed) {
  User u;
  u.ID = std::move(id);
  u.Email = u.ID + "@example.test";
  u.TOTPSecret = std::move(seed);
  return u;
}

struct SealedField {
  std::string kind;
  std::string id;
  std::vector<std::string_view> path;
  std::string plain;
  std::function<std::string(const state&)> inMemory;
};

TEST(Sealing, SecretFieldsAreSealedOnDiskAndOpenAfterRestart) {
  TestServer ts;
  changeState(ts, [](state& st) {
    st.Settings.SMTP.Pass = "smtp-pass";
    st.Settings.Vintrel.Token = "vintrel-token";
    st.Users.push_back(userWithSeed("u1", "JBSWY3DPEHPK3PXP"));
    IdP idp;
    idp.ID = "i1";
    idp.ClientSecret = "client-secret";
    st.IdPs.push_back(idp);
    model::Edge e = edge("e1", "edge-token");
    e.AuthKey = "edge-auth-key";
    st.Edges.push_back(e);
    model::Site site;
    site.ID = "s1";
    site.Token = "site-token";
    st.Sites.push_back(site);
    model::MailEgress relay;
    relay.ID = "r1";
    relay.Password = "relay-pass";
    st.MailEgress.push_back(relay);
    model::DKIMKey key;
    key.ID = "k1";
    key.PrivateKey = "-----BEGIN PRIVATE KEY-----";
    st.DKIM.push_back(key);
    AlertChannel ch;
    ch.ID = "c1";
    ch.Target = "https://hooks.example.test/x";
    ch.Token = "channel-token";
    st.Channels.push_back(ch);
  });
  std::vector<SealedField> fields{
      {"settings",
       "main",
       {"smtp", "pass"},
       "smtp-pass",
       [](const state& st) { return st.Settings.SMTP.Pass; }},
      {"settings",
       "main",
       {"vintrel", "token"},
       "vintrel-token",
       [](const state& st) { return st.Settings.Vintrel.Token; }},
      {"user",
       "u1",
       {"totpSecret"},
       "JBSWY3DPEHPK3PXP",
       [](const state& st) { return st.Users.at(0).TOTPSecret; }},
      {"idp",
       "i1",
       {"clientSecret"},
       "client-secret",
       [](const state& st) { return st.IdPs.at(0).ClientSecret; }},
      {"edge", "e1", {"token"}, "edge-token", [](const state& st) { return st.Edges.at(0).Token; }},
      {"edge",
       "e1",
       {"authKey"},
       "edge-auth-key",
       [](const state& st) { return st.Edges.at(0).AuthKey; }},
      {"site", "s1", {"token"}, "site-token", [](const state& st) { return st.Sites.at(0).Token; }},
      {"mailegress",
       "r1",
       {"password"},
       "relay-pass",
       [](const state& st) { return st.MailEgress.at(0).Password; }},
      {"dkim",
       "k1",
       {"privateKey"},
       "-----BEGIN PRIVATE KEY-----",
       [](const state& st) { return st.DKIM.at(0).PrivateKey; }},
      {"channel",
       "c1",
       {"target"},
       "https://hooks.example.test/x",
       [](const state& st) { return st.Channels.at(0).Target; }},
      {"channel",
       "c1",
       {"token"},
       "channel-token",
       [](const state& st) { return st.Channels.at(0).Token; }},
  };
  secretbox::Box testBox = box(TestServer::testOptions().MasterKey);
  auto disk = openDisk(ts.dir());
  for (const SealedField& f : fields) {
    auto row = rowData(disk, f.kind, f.id);
    ASSERT_TRUE(row) << f.kind << " " << f.id;
    auto stored = textAt(*row, f.path);
    ASSERT_TRUE(stored) << *row;
    EXPECT_EQ(stored->rfind("enc1:", 0), 0u) << *stored;
    EXPECT_EQ(row->find(f.plain), std::string::npos) << *row;
    auto opened = testBox.Open(*stored);
    ASSERT_TRUE(opened) << opened.error().message();
    EXPECT_EQ(*opened, f.plain);
  }
  // Only the listed fields are sealed.
  EXPECT_EQ(textAt(*rowData(disk, "user", "u1"), {"email"}), "u1@example.test");
  EXPECT_EQ(textAt(*rowData(disk, "edge", "e1"), {"name"}), "edge");

  ts.restart();
  std::lock_guard lock(ts.server().mu);
  for (const SealedField& f : fields) {
    EXPECT_EQ(f.inMemory(ts.server().st), f.plain) << f.kind;
  }
}

TEST(Sealing, EmptySecretsStayOutAndUnchangedRecordsAreNotRewritten) {
  TestServer ts;
  Server& s = ts.server();
  std::lock_guard lock(s.mu);
  state& st = s.st;
  st.Users.push_back(userWithSeed("u1", ""));
  st.Edges = {edge("e1", ""), edge("e2", "edge-token")};
  ASSERT_TRUE(s.save());
  auto disk = openDisk(ts.dir());
  auto e1 = rowData(disk, "edge", "e1");
  ASSERT_TRUE(e1);
  EXPECT_EQ(e1->find("\"token\""), std::string::npos) << *e1;
  EXPECT_EQ(e1->find("\"authKey\""), std::string::npos) << *e1;
  EXPECT_EQ(rowData(disk, "user", "u1")->find("\"totpSecret\""), std::string::npos);

  auto sealedOnce = rowData(disk, "edge", "e2");
  ASSERT_TRUE(sealedOnce);
  st.Users[0].Name = "changed";
  ASSERT_TRUE(s.save());
  ASSERT_TRUE(s.save());
  EXPECT_EQ(rowData(disk, "edge", "e2"), sealedOnce);
  EXPECT_EQ(textAt(*rowData(disk, "user", "u1"), {"name"}), "changed");

  // A change does seal again, with a fresh nonce.
  st.Edges[1].Name = "renamed";
  ASSERT_TRUE(s.save());
  auto resealed = rowData(disk, "edge", "e2");
  ASSERT_TRUE(resealed);
  EXPECT_NE(textAt(*resealed, {"token"}), textAt(*sealedOnce, {"token"}));
  EXPECT_EQ(*box(TestServer::testOptions().MasterKey).Open(*textAt(*resealed, {"token"})),
            "edge-token");
}

TEST(Sealing, PlainStoredValueLoadsUnchanged) {
  TestServer ts;
  changeState(ts, [](state& st) { st.Edges.push_back(edge("e1", "edge-token")); });
  // One restart first, so what start-up fills in (a tunnel address) is already stored.
  ts.restart();
  ts.stop();
  auto disk = openDisk(ts.dir());
  // The row as the server wrote it, with the token stored in the clear.
  std::string plainRow = *rowData(disk, "edge", "e1");
  std::string sealedToken = *textAt(plainRow, {"token"});
  plainRow.replace(plainRow.find(sealedToken), sealedToken.size(), "plain-old-token");
  setRowData(disk, "edge", "e1", plainRow);
  ts.restart();
  std::lock_guard lock(ts.server().mu);
  state& st = ts.server().st;
  ASSERT_EQ(st.Edges.size(), 1u);
  EXPECT_EQ(st.Edges[0].Token, "plain-old-token");
  // Left as it is until the record changes; then it is sealed.
  ASSERT_TRUE(ts.server().save());
  EXPECT_EQ(rowData(disk, "edge", "e1"), plainRow);
  st.Edges[0].Name = "renamed";
  ASSERT_TRUE(ts.server().save());
  auto token = textAt(*rowData(disk, "edge", "e1"), {"token"});
  ASSERT_TRUE(token);
  EXPECT_EQ(token->rfind("enc1:", 0), 0u);
  EXPECT_EQ(*box(TestServer::testOptions().MasterKey).Open(*token), "plain-old-token");
}

// A tenant's value is stored sealed whatever it looks like, so it can never break a start.
TEST(Sealing, ValuesThatLookSealedAreSealedAndReadBackAsTyped) {
  TestServer ts;
  const secretbox::Box key = box(TestServer::testOptions().MasterKey);
  const std::vector<std::string> typed{"enc1:abc", "enc1:", key.Seal("inner")};
  changeState(ts, [&](state& st) {
    for (size_t i = 0; i < typed.size(); ++i) {
      st.Edges.push_back(edge("e" + std::to_string(i), typed[i]));
    }
  });
  auto disk = openDisk(ts.dir());
  for (size_t i = 0; i < typed.size(); ++i) {
    auto stored = textAt(*rowData(disk, "edge", "e" + std::to_string(i)), {"token"});
    ASSERT_TRUE(stored) << typed[i];
    EXPECT_NE(*stored, typed[i]);
    EXPECT_EQ(key.Open(*stored).value_or("<does not open>"), typed[i]);
  }
  ts.restart();
  std::lock_guard lock(ts.server().mu);
  const state& st = ts.server().st;
  ASSERT_EQ(st.Edges.size(), typed.size());
  for (size_t i = 0; i < typed.size(); ++i) {
    EXPECT_EQ(st.Edges[i].Token, typed[i]);
  }
}

// An older release may have left sealed values in its state file: they are opened on import
// and sealed once on the way into the store; a value that does not open stops the import.
TEST(LegacyImport, SealedValuesOfTheStateFileAreOpenedThenSealedOnce) {
  const secretbox::Box key = box(TestServer::testOptions().MasterKey);
  auto stateFile = [](const std::string& token) {
    return R"({"edges": [{"id": "e1", "token": ")" + token +
           R"("}, {"id": "e2", "token": "plain-token"}]})";
  };
  {
    TempDir dir;
    std::ofstream(dir.file("state.json"), std::ios::binary) << stateFile(key.Seal("legacy"));
    auto s = Server::New(dir.path(), TestServer::testOptions());
    ASSERT_TRUE(s) << s.error().message();
    {
      std::lock_guard lock((*s)->mu);
      const state& st = (*s)->st;
      ASSERT_EQ(st.Edges.size(), 2u);
      EXPECT_EQ(st.Edges[0].Token, "legacy");
      EXPECT_EQ(st.Edges[1].Token, "plain-token");
    }
    auto disk = openDisk(dir.path());
    for (auto [id, plain] : {std::pair{"e1", "legacy"}, std::pair{"e2", "plain-token"}}) {
      auto stored = textAt(*rowData(disk, "edge", id), {"token"});
      ASSERT_TRUE(stored) << id;
      EXPECT_EQ(key.Open(*stored).value_or("<does not open>"), plain) << id;
    }
  }
  TempDir dir;
  std::string path = dir.file("state.json");
  std::ofstream(path, std::ios::binary) << stateFile(box("another key").Seal("legacy"));
  auto s = Server::New(dir.path(), TestServer::testOptions());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(),
            "import " + path + ": edge e1: " + std::string(secretbox::kWrongKey));
  EXPECT_TRUE(fs::exists(path));
}

TEST(Sealing, RowsThatDoNotOpenStopTheStartAndStayAsTheyWere) {
  const std::string wrongKey(secretbox::kWrongKey);
  const std::string otherSealed = box("some other key").Seal("x");
  struct Case {
    std::string name;
    std::string kind, id;
    std::string data;  // empty: keep the row as the server wrote it
    std::string key;   // the key of the second start
    std::string want;
    bool prefixOnly = false;
  };
  std::vector<Case> cases{
      {"another key", "user", "u1", "", "another key", "user u1: " + wrongKey},
      {"not base64", "edge", "e1", R"({"id":"e1","token":"enc1:%%%%"})", "",
       "edge e1: damaged secret"},
      {"too short", "edge", "e1", R"({"id":"e1","token":"enc1:AAAA"})", "",
       "edge e1: damaged secret"},
      {"both fields", "edge", "e1",
       R"({"id":"e1","token":"enc1:%%%%","authKey":")" + otherSealed + R"("})", "",
       "edge e1: damaged secret\n" + wrongKey},
      {"bad JSON", "edge", "e1", R"({"id":"e1","token":)", "", "read edge e1: ", true},
      {"wrong type", "edge", "e1", R"({"id":"e1","name":7})", "", "read edge e1: ", true},
  };
  for (const Case& c : cases) {
    TestServer ts;
    changeState(ts, [](state& st) {
      st.Users.push_back(userWithSeed("u1", "JBSWY3DPEHPK3PXP"));
      st.Edges.push_back(edge("e1", "edge-token"));
    });
    ts.stop();
    auto disk = openDisk(ts.dir());
    if (!c.data.empty()) {
      setRowData(disk, c.kind, c.id, c.data);
    }
    auto before = rowData(disk, c.kind, c.id);
    Options opts = TestServer::testOptions();
    if (!c.key.empty()) {
      opts.MasterKey = c.key;
    }
    auto s = Server::New(ts.dir(), opts);
    ASSERT_FALSE(s) << c.name;
    if (c.prefixOnly) {
      EXPECT_EQ(s.error().message().rfind(c.want, 0), 0u) << c.name << ": " << s.error().message();
      EXPECT_GT(s.error().message().size(), c.want.size()) << c.name;
    } else {
      EXPECT_EQ(s.error().message(), c.want) << c.name;
    }
    EXPECT_EQ(rowData(disk, c.kind, c.id), before) << c.name;
  }
}

bool isKeyFileText(const std::string& text) {
  return text.size() == 45 && text.back() == '\n' && secretbox::New(text).has_value() &&
         text.find_first_not_of(
             "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=") == 44;
}

size_t occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
    ++n;
  }
  return n;
}

TEST(MasterKey, GeneratedOnceWithWarningThenReadSilently) {
  TempDir dir;
  std::string keyFile = dir.file("master.key");
  const std::string warning = "no LANTERFELL_MASTER_KEY set: generated an encryption key in " +
                              keyFile + ". For real protection copy its contents into your .env";

  testing::internal::CaptureStderr();
  auto first = Server::New(dir.path(), keyless());
  std::string log = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(occurrences(log, warning), 1u) << log;
  struct stat info {};
  ASSERT_EQ(::stat(keyFile.c_str(), &info), 0);
  EXPECT_TRUE(S_ISREG(info.st_mode));
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  std::string key = readFile(keyFile);
  EXPECT_TRUE(isKeyFileText(key)) << key;
  {
    std::lock_guard lock((*first)->mu);
    (*first)->st.Users.push_back(userWithSeed("u1", "JBSWY3DPEHPK3PXP"));
    ASSERT_TRUE((*first)->save());
  }
  first->reset();
  auto disk = openDisk(dir.path());
  auto stored = textAt(*rowData(disk, "user", "u1"), {"totpSecret"});
  ASSERT_TRUE(stored);
  EXPECT_EQ(*box(key).Open(*stored), "JBSWY3DPEHPK3PXP");

  testing::internal::CaptureStderr();
  auto second = Server::New(dir.path(), keyless());
  log = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(log.find("no LANTERFELL_MASTER_KEY set"), std::string::npos) << log;
  EXPECT_EQ(readFile(keyFile), key);
  std::lock_guard lock((*second)->mu);
  EXPECT_EQ((*second)->st.Users.at(0).TOTPSecret, "JBSWY3DPEHPK3PXP");
}

TEST(MasterKey, ConfiguredKeyWinsOverTheFile) {
  TempDir dir;
  const std::string fileKey = secretbox::GenerateKey();
  { std::ofstream(dir.file("master.key"), std::ios::binary) << fileKey << "\n"; }
  Options opts = TestServer::testOptions();
  opts.MasterKey = "the configured key";
  {
    auto s = Server::New(dir.path(), opts);
    ASSERT_TRUE(s) << s.error().message();
    std::lock_guard lock((*s)->mu);
    (*s)->st.Edges.push_back(edge("e1", "edge-token"));
    ASSERT_TRUE((*s)->save());
  }
  auto disk = openDisk(dir.path());
  auto stored = textAt(*rowData(disk, "edge", "e1"), {"token"});
  ASSERT_TRUE(stored);
  EXPECT_EQ(*box(opts.MasterKey).Open(*stored), "edge-token");
  EXPECT_FALSE(box(fileKey).Open(*stored));
  EXPECT_EQ(readFile(dir.file("master.key")), fileKey + "\n");

  // With a configured key the file is not even read.
  fs::remove(dir.file("master.key"));
  fs::create_directory(dir.file("master.key"));
  auto s = Server::New(dir.path(), opts);
  EXPECT_TRUE(s) << s.error().message();
}

TEST(MasterKey, UnreadableKeyFileStopsTheStartAndIsKept) {
  struct Case {
    std::string name;
    std::function<void(const std::string&)> spoil;
    std::function<bool(const std::string&)> intact;
  };
  std::vector<Case> cases{
      {"a directory", [](const std::string& p) { fs::create_directory(p); },
       [](const std::string& p) { return fs::is_directory(p); }},
  };
  // Permissions do not stop root from reading.
  if (::geteuid() != 0) {
    cases.push_back({"no read permission",
                     [](const std::string& p) {
                       std::ofstream(p) << "kept key\n";
                       fs::permissions(p, fs::perms::none);
                     },
                     [](const std::string& p) {
                       fs::permissions(p, fs::perms::owner_read);
                       return readFile(p) == "kept key\n";
                     }});
  }
  for (const Case& c : cases) {
    TempDir dir;
    std::string keyFile = dir.file("master.key");
    c.spoil(keyFile);
    auto s = Server::New(dir.path(), keyless());
    ASSERT_FALSE(s) << c.name;
    EXPECT_NE(s.error().message().find(keyFile), std::string::npos) << s.error().message();
    EXPECT_NE(s.error().message().find("LANTERFELL_MASTER_KEY"), std::string::npos)
        << s.error().message();
    EXPECT_TRUE(c.intact(keyFile)) << c.name;
  }
}

}  // namespace
}  // namespace lf::test
