// The release updater against a stand-in release server: version rules, checksum lists and
// archive unpacking, and whole runs that install a real executable into a temporary directory,
// or refuse and leave the old one in place.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <future>

#include "api/harness.hpp"
#include "api/releases.hpp"
#include "base/crypto.hpp"
#include "lib/selfupdate/selfupdate.hpp"
#include "standins/release_server.hpp"

namespace lf::test {
namespace {

namespace su = selfupdate;
using standins::ArchiveEntry;
using standins::packArchive;

const std::string kRepo = "Tarquel/lanterfell";
// The updater derives this name from App, the release tag, GOOS and GOARCH in config(). releaseOf
// builds the same text from its own tag, so the two agree only for v1.3.0.
const std::string kArchive = "lanterfell_v1.3.0_linux_amd64.tar.gz";

// A file that cannot be opened reads as an empty string, so a missing executable shows up as a
// content mismatch in the caller.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The callbacks made by config() capture this object's address, so it must stay in place and
// outlive each run that uses them.
struct Installation {
  TempDir dir;
  // Initialised from dir, so it has to be declared after it.
  std::string exe = dir.file("lanterfell");
  std::vector<su::Event> events;
  std::vector<std::string> restarts;
  std::vector<std::string> logs;
  // Read when the restart hook is called, not when config() is built. Left alone it is a success.
  Status restartResult;

  Installation() {
    // The temporary stream closes at the end of this statement, so the bytes are on disk before
    // the mode is changed.
    std::ofstream(exe, std::ios::binary) << "old executable";
    ::chmod(exe.c_str(), 0755);
  }
  su::Config config(const std::string& server) {
    su::Config c;
    // The slash is added on purpose: the expected progress lines name the server without it, so
    // the updater has to cope with a base address that ends in one.
    c.Server = server + "/";
    c.Repo = kRepo;
    c.App = "lanterfell";
    // Older than the v1.3.0 that releaseOf publishes by default, and equal to the tag of the "same
    // version" case.
    c.Current = "v1.2.9";
    c.GOOS = "linux";
    c.GOARCH = "amd64";
    c.ExePath = exe;
    // Bounds the start check, so the case whose executable hangs costs about a second and a half.
    c.VerifyTimeout = std::chrono::milliseconds(1500);
    c.Progress = [this](const su::Event& e) { events.push_back(e); };
    c.Logf = [this](const std::string& line) { logs.push_back(line); };
    // The path is noted before the result is returned, so a restart that fails is recorded too.
    c.Restart = [this](const std::string& path) {
      restarts.push_back(path);
      return restartResult;
    };
    return c;
  }
  // Events without text, which carry only a stage or percentage, are left out. Stage "verifying"
  // with the line "The checksum matches" becomes "verifying: The checksum matches".
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (const auto& e : events) {
      if (!e.Line.empty()) {
        out.push_back(e.Stage + ": " + e.Line);
      }
    }
    return out;
  }
  bool leftovers() const { return std::filesystem::exists(dir.file(".lanterfell.new")); }
};

// The tag goes into the asset name as well: v1.4.0 would publish
// lanterfell_v1.4.0_linux_amd64.tar.gz.
std::unique_ptr<standins::ReleaseServer> releaseOf(const std::string& archive,
                                                   const std::string& tag = "v1.3.0") {
  auto rs = standins::ReleaseServer::open();
  // ASSERT_TRUE would not compile here, because it returns without a value and this function
  // returns a pointer.
  EXPECT_TRUE(rs.has_value());
  (*rs)->addAsset(kRepo, "lanterfell_" + tag + "_linux_amd64.tar.gz", archive);
  (*rs)->addChecksums(kRepo);
  (*rs)->publish(kRepo, tag);
  return std::move(*rs);
}

// README comes first so that unpacking has to skip an entry. The version goes into both the folder
// name and the fake program, so what the program prints agrees with the release it is published
// as.
std::string goodArchive(const std::string& format = "tar.gz", const std::string& v = "v1.3.0") {
  return packArchive({{"README", "read me"}, {"lanterfell_" + v + "/lanterfell", fakeApp(v)}},
                     format);
}

TEST(SelfUpdate, VersionsChecksumsAndArchives) {
  for (std::string v : {"v1.2.3", "v0.0.0", "v10.20.30"}) {
    EXPECT_TRUE(su::isReleaseVersion(v)) << v;
  }
  // Near misses: too few or too many parts, suffixes, an empty part in "v1..3", and "v-1.2.3",
  // whose first part a plain integer parse would accept as a negative number.
  for (std::string v : {"1.2.3", "v1.2", "v1.2.3.4", "v1.2.3-rc1", "v1.2.3+build", "v", "", "v1..3",
                        "vx.y.z", "v-1.2.3"}) {
    EXPECT_FALSE(su::isReleaseVersion(v)) << v;
  }
  // Parts compare as numbers: 10 is more than 9, while a text comparison would stop at '1' against
  // '9' and answer the other way round.
  EXPECT_TRUE(su::newerVersion("v1.10.0", "v1.9.9"));
  EXPECT_FALSE(su::newerVersion("v1.9.9", "v1.10.0"));
  EXPECT_FALSE(su::newerVersion("v1.2.3", "v1.2.3"));
  // A running version that is not a release never counts as older, so a development build is
  // offered nothing.
  EXPECT_FALSE(su::newerVersion("v2.0.0", "dev"));

  std::string a(64, 'a'), b(64, 'B');
  // The two lines also cover both separators that checksum tools write: a space with an asterisk,
  // and two spaces.
  EXPECT_EQ(su::checksumFor(a + " *x.tar.gz\n" + b + "  x.tar.gz\n", "x.tar.gz"),
            std::string(64, 'b'));  // a later line wins; upper case is lowered
  // A third word on the line makes it unusable, even though its first two fields would match.
  EXPECT_EQ(su::checksumFor(a + " x.tar.gz extra\n", "x.tar.gz"), std::nullopt);
  EXPECT_EQ(su::checksumFor(a + " y.tar.gz\n", "x.tar.gz"), std::nullopt);

  std::string exe = fakeApp("v1.3.0");
  // unpackExecutable is given no format, so it has to tell gzip and zip apart from the bytes
  // themselves.
  for (std::string format : {"tar.gz", "zip"}) {
    EXPECT_EQ(su::unpackExecutable(goodArchive(format), "lanterfell", 1 << 24), exe) << format;
  }
  // Only "<folder>/lanterfell" is the executable: not at the top level, not deeper, not with
  // ".." as its folder.
  auto picked = su::unpackExecutable(packArchive({{"lanterfell", "top"},
                                                  {"a/b/lanterfell", "deep"},
                                                  {"../lanterfell", "up"},
                                                  {"dist/lanterfell", "right"}},
                                                 "tar.gz"),
                                     "lanterfell", 1 << 20);
  // The right entry is packed last, so taking the first entry with a matching base name would give
  // "top" instead.
  EXPECT_EQ(picked, "right");
  auto none =
      su::unpackExecutable(packArchive({{"lanterfell", "top"}}, "tar.gz"), "lanterfell", 1 << 20);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message(), "no lanterfell inside the archive");
  std::string whole = goodArchive();
  // Half of the file is a gzip stream that ends early, which must be an error and not a shorter
  // executable.
  EXPECT_FALSE(su::unpackExecutable(whole.substr(0, whole.size() / 2), "lanterfell", 1 << 24));
  EXPECT_FALSE(su::unpackExecutable("not an archive", "lanterfell", 1 << 24));
  // The same archive unpacks under the 1 << 24 limit above, so only the limit makes the difference
  // here.
  auto big = su::unpackExecutable(whole, "lanterfell", 1000);
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error().message(), "the executable in the archive is larger than 1000 bytes");
}

TEST(SelfUpdate, ANewerReleaseIsVerifiedInstalledAndRestartedInto) {
  auto rs = releaseOf(goodArchive());
  Installation inst;
  su::Installed got = su::CheckOnce({}, inst.config(rs->base()));
  ASSERT_TRUE(got.Outcome) << got.Outcome.error().message();
  EXPECT_EQ(got.Tag, "v1.3.0");
  EXPECT_EQ(readFile(inst.exe), fakeApp("v1.3.0"));
  struct stat st {};
  ASSERT_EQ(::stat(inst.exe.c_str(), &st), 0);
  // The mask drops the file type bits of st_mode, leaving the permissions. The new file must be
  // executable like the one it replaces.
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_EQ(inst.restarts, std::vector<std::string>{inst.exe});
  EXPECT_FALSE(inst.leftovers());
  // Compared as a whole and in order, which pins the sequence: the checksum is settled before
  // unpacking, and the new binary is started before the old one is replaced.
  const std::vector<std::string> want = {
      "checking: Checking " + rs->base() + " for the newest release of lanterfell",
      "checking: v1.3.0 is available (running v1.2.9)",
      "downloading: Downloading " + kArchive,
      "verifying: Verifying the checksum",
      "verifying: The checksum matches",
      "installing: Unpacking the new binary",
      "installing: Checking that the new binary starts",
      "installing: Replacing " + inst.exe,
      "restarting: Installed v1.3.0; restarting into it",
  };
  auto lines = inst.lines();
  // How many "Downloaded" lines appear depends on the archive's size. The "Downloading" line does
  // not share that prefix and stays.
  std::erase_if(lines,
                [](const std::string& l) { return l.starts_with("downloading: Downloaded"); });
  EXPECT_EQ(lines, want);
  EXPECT_EQ(inst.logs.back(), "auto-update: installed v1.3.0, restarting");
  // -1 is the one value allowed outside 0 to 100.
  for (const auto& e : inst.events) {
    EXPECT_TRUE(e.Pct == -1 || (e.Pct >= 0 && e.Pct <= 100)) << e.Stage;
  }

  // v1.3.0 still counts as newer after the install, because the comparison uses Current from the
  // config and not the file on disk.
  auto latest = su::Check({}, inst.config(rs->base()));
  ASSERT_TRUE(latest.has_value());
  EXPECT_EQ(latest->Tag, "v1.3.0");
  EXPECT_TRUE(latest->Newer);
}

TEST(SelfUpdate, EveryRefusalKeepsTheRunningExecutable) {
  struct Case {
    std::string what;
    // A factory, so each case opens its server only when its turn comes.
    std::function<std::unique_ptr<standins::ReleaseServer>()> release;
    std::string error;  // empty: no error, nothing newer
  };
  // The inner lambda copies everything it uses, since these parameters are gone by the time a case
  // calls it. With sums false there is no checksum list unless the case passes its own SHA256SUMS
  // as an asset.
  auto withAssets = [](std::vector<std::pair<std::string, std::string>> assets, bool sums,
                       std::string tag = "v1.3.0", bool pre = false) {
    return [=] {
      auto rs = std::move(*standins::ReleaseServer::open());
      for (const auto& [name, bytes] : assets) {
        rs->addAsset(kRepo, name, bytes);
      }
      if (sums) {
        rs->addChecksums(kRepo);
      }
      rs->publish(kRepo, tag, pre);
      return rs;
    };
  };
  std::string good = goodArchive();
  std::string expectedTag = "\"lanterfell v1.3.0\"";
  // Errors are compared as prefixes, because the hang has no fixed ending and the huge list's
  // message starts with an address whose port varies. The wrong version, the hang and the
  // truncated archive get checksums of the bytes really served, so they pass that step and fail at
  // a later one. The huge list is 2 << 20, or 2097152, bytes.
  const std::vector<Case> cases = {
      {"same version", withAssets({{kArchive, good}}, true, "v1.2.9"), ""},
      {"pre-release", withAssets({{kArchive, good}}, true, "v9.0.0", true), ""},
      {"no archive", withAssets({{"other.tar.gz", good}}, true),
       "release v1.3.0 has no " + kArchive +
           " with SHA256SUMS yet (it may still be building); "
           "will retry"},
      {"no checksums", withAssets({{kArchive, good}}, false),
       "release v1.3.0 has no " + kArchive +
           " with SHA256SUMS yet (it may still be building); "
           "will retry"},
      {"unlisted",
       withAssets({{kArchive, good}, {"SHA256SUMS", std::string(64, 'a') + " x\n"}}, false),
       "SHA256SUMS does not list " + kArchive},
      {"wrong checksum",
       withAssets({{kArchive, good}, {"SHA256SUMS", std::string(64, 'a') + " " + kArchive}}, false),
       "checksum mismatch for " + kArchive + ": not installing"},
      {"prints another version",
       withAssets({{kArchive, packArchive({{"d/lanterfell", fakeApp("v9.9.9")}}, "tar.gz")}}, true),
       "the new binary failed its check, keeping the old one: it reports \"lanterfell v9.9.9\", "
       "expected " +
           expectedTag},
      {"hangs",
       withAssets({{kArchive, packArchive({{"d/lanterfell", fakeApp("hang")}}, "tar.gz")}}, true),
       "the new binary failed its check, keeping the old one: "},
      {"huge checksum list",
       withAssets({{kArchive, good}, {"SHA256SUMS", std::string(2 << 20, 'x')}}, false),
       "http://127.0.0.1:"},
      {"truncated download", withAssets({{kArchive, good.substr(0, good.size() / 2)}}, true),
       "truncated gzip input"},
  };
  for (const Case& c : cases) {
    auto rs = c.release();
    Installation inst;
    su::Installed got = su::CheckOnce({}, inst.config(rs->base()));
    EXPECT_EQ(readFile(inst.exe), "old executable") << c.what;
    EXPECT_FALSE(inst.leftovers()) << c.what;
    EXPECT_TRUE(inst.restarts.empty()) << c.what;
    // An empty tag means nothing was installed, whether the run failed or found nothing newer.
    EXPECT_EQ(got.Tag, "") << c.what;
    // Finding nothing newer is a success, so there is no error to read and the checks below are
    // skipped.
    if (c.error.empty()) {
      EXPECT_TRUE(got.Outcome) << c.what;
      EXPECT_EQ(inst.lines().back(), "done: Already on the newest release (v1.2.9)") << c.what;
      continue;
    }
    ASSERT_FALSE(got.Outcome) << c.what;
    EXPECT_TRUE(got.Outcome.error().message().starts_with(c.error))
        << c.what << ": " << got.Outcome.error().message();
    EXPECT_EQ(inst.lines().back(), "failed: Failed: " + got.Outcome.error().message()) << c.what;
  }
}

TEST(SelfUpdate, ReleaseServerFailuresAndAFailedRestartAreReported) {
  auto rs = std::move(*standins::ReleaseServer::open());
  Installation inst;
  std::string listing = rs->base() + "/api/v1/repos/" + kRepo + "/releases/latest";
  // Nothing is published yet, so the listing answers 404.
  auto missing = su::Check({}, inst.config(rs->base()));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(),
            "checking for a new release: " + listing + ": 404 Not Found");

  rs->publishRaw(kRepo, "<html>garbage");
  auto garbage = su::Check({}, inst.config(rs->base()));
  ASSERT_FALSE(garbage.has_value());
  EXPECT_TRUE(garbage.error().message().starts_with("reading the latest release: "));

  su::Config dev = inst.config(rs->base());
  // The suffix alone makes this something other than a release version, although its numbers equal
  // those of a real release.
  dev.Current = "v1.3.0-dev";
  EXPECT_EQ(su::CheckOnce({}, dev).Outcome.error().message(),
            "\"v1.3.0-dev\" is not a release version");
  su::Run({}, dev);  // returns at once for a development build
  EXPECT_EQ(inst.logs.back(),
            "auto-update: this is a development build (\"v1.3.0-dev\"), so it will not update "
            "itself");

  auto good = releaseOf(goodArchive());
  inst.restartResult = fail("exec failed");
  // The tag is set although the outcome is an error: the file was already replaced when the
  // restart failed, and the caller can tell the two apart.
  su::Installed got = su::CheckOnce({}, inst.config(good->base()));
  EXPECT_EQ(got.Tag, "v1.3.0");
  ASSERT_FALSE(got.Outcome);
  EXPECT_EQ(got.Outcome.error().message(),
            "installed v1.3.0 but could not restart into it (it will start with the next "
            "restart): exec failed");
  EXPECT_EQ(readFile(inst.exe), fakeApp("v1.3.0"));  // installed: the next start runs it
}

TEST(SelfUpdate, ASecondInstallWhileOneIsUnderWayIsRefused) {
  auto rs = releaseOf(goodArchive());
  Installation inst;
  // A two-way handshake: checking tells the test that the first run has reached its start check,
  // and release lets that run go on.
  std::promise<void> checking;
  std::promise<void> release;
  su::Config slow = inst.config(rs->base());
  // Stands in for the start check and may run only once, since setting a promise a second time
  // throws.
  slow.Verify = [&](const std::string&, const std::string&) -> Status {
    checking.set_value();
    release.get_future().wait();
    return {};
  };
  // The launch policy matters: a deferred call would not start before get(), and the wait below
  // would never end.
  auto first = std::async(std::launch::async, [&] { return su::CheckOnce({}, slow); });
  checking.get_future().wait();

  su::Config second = inst.config(rs->base());
  // Keeps the refused run out of inst.events, which the first run fills from its own thread.
  second.Progress = nullptr;
  su::Installed refused = su::CheckOnce({}, second);
  // Let go before the assertions: a failed ASSERT leaves the test, and the destructor of first
  // would then wait forever for a thread that is still held.
  release.set_value();
  ASSERT_FALSE(refused.Outcome);
  EXPECT_EQ(refused.Outcome.error().message(),
            "another update is being installed right now; will retry");
  EXPECT_TRUE(first.get().Outcome);
  EXPECT_EQ(readFile(inst.exe), fakeApp("v1.3.0"));
}

TEST(SelfUpdate, TheDefaultCheckRunsTheExecutable) {
  TempDir dir;
  std::string path = dir.file("app");
  std::ofstream(path, std::ios::binary) << fakeApp("v2.0.0");
  ::chmod(path.c_str(), 0755);
  EXPECT_TRUE(su::verifyVersion(path, "lanterfell", "v2.0.0", std::chrono::seconds(10)));
  EXPECT_EQ(
      su::verifyVersion(path, "lanterfell", "v2.0.1", std::chrono::seconds(10)).error().message(),
      "it reports \"lanterfell v2.0.0\", expected \"lanterfell v2.0.1\"");
  // Truncating keeps the existing file and its mode, so no second chmod is needed.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << fakeApp("hang");
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(su::verifyVersion(path, "lanterfell", "v2.0.0", std::chrono::milliseconds(300)));
  // Far above the 300 ms limit to allow for a slow machine, yet low enough to show that the hung
  // program was given up on.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_FALSE(
      su::verifyVersion(dir.file("missing"), "lanterfell", "v2.0.0", std::chrono::seconds(1)));
}

}  // namespace
}  // namespace lf::test
