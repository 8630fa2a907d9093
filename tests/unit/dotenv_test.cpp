/*
 * Checks the .env reader from the single line up to the whole file: how a line splits into key and
 * value, which file the command line selects, and what loading a list of candidate paths does to
 * the process environment. The first two are pure functions driven by tables. Loading changes
 * state shared by the whole process, so its tests run in a fixture that hands out variable names,
 * writes files into a directory of their own and removes both afterwards. A test should take its
 * variable names from the fixture before loading, or they would stay set for later tests.
 */
#include "lib/dotenv/dotenv.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

namespace lf::dotenv {
namespace {

namespace fs = std::filesystem;

TEST(Dotenv, ParseLine) {
  struct Case {
    std::string_view line;
    bool ok;
    std::string key;
    std::string value;
  };
  // "export" is a prefix only when a space follows: "export=1" sets a key of that name, and with a
  // tab the blank ends up inside the key, which is refused. A quoted value runs to the last
  // matching quote, even one behind a backslash, so "say "hi"" keeps its inner quotes. If no
  // closing quote exists, the opening one stays in the value and "#" no longer starts a comment.
  // The blanks around a value go first, which is why "KEY= #x" yields "#x".
  const Case cases[] = {
      {"", false, "", ""},
      {"   \t ", false, "", ""},
      {"# comment", false, "", ""},
      {"   # indented comment", false, "", ""},
      {"NOEQUALS", false, "", ""},
      {"=value", false, "", ""},
      {"  = value", false, "", ""},
      {"MY KEY=1", false, "", ""},
      {"MY\tKEY=1", false, "", ""},
      {"export", false, "", ""},
      {"export =1", false, "", ""},
      {"export\tKEY=1", false, "", ""},
      {"KEY=value", true, "KEY", "value"},
      {"  KEY =  spaced value  ", true, "KEY", "spaced value"},
      {"KEY=val\r", true, "KEY", "val"},
      {"KEY=", true, "KEY", ""},
      {"KEY=   ", true, "KEY", ""},
      {"KEY=a=b", true, "KEY", "a=b"},
      {"k.e-y$=1", true, "k.e-y$", "1"},
      {"export KEY=1", true, "KEY", "1"},
      {"export   KEY=1", true, "KEY", "1"},
      {"  export KEY=1", true, "KEY", "1"},
      {"exportKEY=1", true, "exportKEY", "1"},
      {"export=1", true, "export", "1"},
      // Double quotes: escapes, text after the last quote dropped.
      {R"(KEY="a\tb" # comment)", true, "KEY", "a\tb"},
      {R"(KEY="a\nb\r\"c\\d")", true, "KEY", "a\nb\r\"c\\d"},
      {R"(KEY="a\qb\")", true, "KEY", R"(a\qb\)"},
      {R"(KEY="\\n")", true, "KEY", R"(\n)"},
      {R"(KEY="a b" trailing)", true, "KEY", "a b"},
      {R"(KEY="say "hi"")", true, "KEY", R"(say "hi")"},
      {R"(KEY="x # y")", true, "KEY", "x # y"},
      {R"(KEY="")", true, "KEY", ""},
      {R"(KEY="abc)", true, "KEY", R"("abc)"},
      {R"(KEY="abc # not a comment)", true, "KEY", R"("abc # not a comment)"},
      {R"(KEY=")", true, "KEY", R"(")"},
      // Single quotes: literal.
      {R"(KEY='a\tb' # comment)", true, "KEY", R"(a\tb)"},
      {R"(KEY='#x' y)", true, "KEY", "#x"},
      {R"(KEY='abc)", true, "KEY", "'abc"},
      {R"(KEY=a'b')", true, "KEY", "a'b'"},
      // Unquoted: only a space before '#' starts a comment.
      {"KEY=abc # comment", true, "KEY", "abc"},
      {"KEY=a #b #c", true, "KEY", "a"},
      {"KEY=abc#def", true, "KEY", "abc#def"},
      {"KEY=abc\t#def", true, "KEY", "abc\t#def"},
      {"KEY=#x", true, "KEY", "#x"},
      {"KEY= #x", true, "KEY", "#x"},
      {"KEY=a\\tb", true, "KEY", "a\\tb"},
  };
  for (const Case& c : cases) {
    Line got = parseLine(c.line);
    EXPECT_EQ(got.ok, c.ok) << c.line;
    // Key and value are compared only for accepted lines; what a refused line leaves in them is
    // not fixed by this test.
    if (c.ok) {
      EXPECT_EQ(got.key, c.key) << c.line;
      EXPECT_EQ(got.value, c.value) << c.line;
    }
  }
}

TEST(Dotenv, ArgPath) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  // The first match wins, whichever of the two forms it has. The separate form takes the next
  // argument as it is, even "-listen", and falls back to the default if there is none, while
  // "-env=" yields an empty path. Longer names that merely begin with "-env" must not match.
  const Case cases[] = {
      {{}, ".env"},
      {{"-env", "other.env"}, "other.env"},
      {{"--env=other.env"}, "other.env"},
      {{"-listen", ":1", "--env", "x.env", "-data", "d"}, "x.env"},
      {{"env", "bare.env"}, "bare.env"},
      {{"-listen", ":1", "-env"}, ".env"},
      {{"-env="}, ""},
      {{"-env", "a.env", "-env=b.env"}, "a.env"},
      {{"-env=b.env", "-env", "a.env"}, "b.env"},
      {{"-environment", "x"}, ".env"},
      {{"-envfile=x"}, ".env"},
      {{"-env", "-listen"}, "-listen"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ArgPath(c.args, ".env"), c.want) << testing::PrintToString(c.args);
  }
}

// Each test gets a fresh directory and variable names no other process or test shares.
class DotenvLoad : public testing::Test {
 protected:
  // The process ID and the test's name keep apart tests that run at the same time, whether in one
  // process or several.
  void SetUp() override {
    dir_ =
        fs::temp_directory_path() / ("lf-dotenv-" + std::to_string(getpid()) + "-" +
                                     testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  // Unsets each name handed out, including those that loading set and those never set at all, for
  // which unsetenv does nothing.
  void TearDown() override {
    for (const std::string& name : vars_) {
      unsetenv(name.c_str());
    }
    fs::remove_all(dir_);
  }

  // Records the name before the test can use it, so TearDown will clear it. The name is returned
  // by value because a later call may move the strings inside vars_.
  std::string var(const std::string& suffix) {
    vars_.push_back("LF_DOTENV_TEST_" + std::to_string(getpid()) + "_" + suffix);
    return vars_.back();
  }
  // Binary mode keeps "\r\n" and a missing final newline exactly as given. The temporary stream
  // closes at the end of the statement, so the content is on disk before the path is returned.
  std::string write(const std::string& name, const std::string& content) {
    std::string path = (dir_ / name).string();
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
  // Tells an unset variable (no value) from one set to the empty string, a difference the tests
  // below depend on.
  static std::optional<std::string> env(const std::string& name) {
    const char* v = std::getenv(name.c_str());
    return v == nullptr ? std::nullopt : std::optional<std::string>(v);
  }

  fs::path dir_;
  std::vector<std::string> vars_;
};

TEST_F(DotenvLoad, EnvironmentAndFirstLineWin) {
  std::string existing = var("EXISTING"), empty = var("EMPTY"), twice = var("TWICE"),
              plain = var("PLAIN");
  // A variable that exists is left alone even when it is empty, so both of these must survive the
  // file's "=file" lines.
  setenv(existing.c_str(), "real", 1);
  setenv(empty.c_str(), "", 1);
  std::string path =
      write("a.env", existing + "=file\n" + empty + "=file\n# note\nnot a line\n" + twice +
                         "=first\n" + twice + "=second\r\nexport " + plain + "=\"x y\"");
  std::vector<std::string> paths{path};
  LoadResult r = Load(paths);
  EXPECT_EQ(r.path, path);
  EXPECT_FALSE(r.error);
  EXPECT_EQ(env(existing), "real");
  EXPECT_EQ(env(empty), "");
  EXPECT_EQ(env(twice), "first");
  EXPECT_EQ(env(plain), "x y");
}

TEST_F(DotenvLoad, MissingAndEmptyPathsSkipped) {
  std::string a = var("A"), b = var("B");
  std::string first = write("first.env", a + "=1\n");
  std::string second = write("second.env", b + "=2\n");
  std::vector<std::string> paths{"", (dir_ / "missing.env").string(), first, second};
  LoadResult r = Load(paths);
  EXPECT_EQ(r.path, first);
  EXPECT_FALSE(r.error);
  EXPECT_EQ(env(a), "1");
  EXPECT_EQ(env(b), std::nullopt) << "only the first file that opens is read";

  // Finding no file at all is not an error; the empty path is how a caller can tell.
  std::vector<std::string> none{"", (dir_ / "missing.env").string()};
  LoadResult empty = Load(none);
  EXPECT_EQ(empty.path, "");
  EXPECT_FALSE(empty.error);
}

TEST_F(DotenvLoad, OpenErrorEndsLoad) {
  std::string a = var("A");
  std::string file = write("plain.env", "");
  std::string fallback = write("fallback.env", a + "=1\n");
  // A path through a regular file fails with "not a directory", which is not "missing".
  std::vector<std::string> paths{file + "/x", fallback};
  LoadResult r = Load(paths);
  EXPECT_EQ(r.path, "");
  ASSERT_TRUE(r.error);
  EXPECT_NE(r.error->message().find(file + "/x"), std::string::npos) << r.error->message();
  EXPECT_EQ(env(a), std::nullopt);
}

TEST_F(DotenvLoad, LineLimit) {
  constexpr size_t kLimit = 1024 * 1024;
  std::string before = var("BEFORE"), longest = var("LONGEST"), after = var("AFTER");
  // The longest accepted line is one byte short of 1 MiB.
  std::string prefix = longest + "=";
  // Fills the line to exactly 1,048,575 bytes, key and "=" included and newline excluded.
  std::string fits = prefix + std::string(kLimit - 1 - prefix.size(), 'v');
  std::string ok = write("ok.env", before + "=1\n" + fits + "\n" + after + "=1\n");
  std::vector<std::string> okPaths{ok};
  LoadResult r = Load(okPaths);
  EXPECT_FALSE(r.error);
  EXPECT_EQ(env(longest)->size(), kLimit - 1 - prefix.size());
  EXPECT_EQ(env(after), "1");

  // Values that exist are not overwritten, so leftovers from the first half would spoil the
  // second: AFTER would seem to be loaded, and BEFORE would prove nothing.
  unsetenv(before.c_str());
  unsetenv(after.c_str());
  // One more "v" brings the line to 1,048,576 bytes, the first length that is refused.
  std::string tooLong = write("long.env", before + "=1\n" + fits + "v\n" + after + "=1\n");
  std::vector<std::string> longPaths{tooLong};
  r = Load(longPaths);
  // Unlike a failure to open, an error while reading still reports the path. Loading is not undone
  // either: the line ahead of the long one has taken effect, and the one behind it is never
  // reached.
  EXPECT_EQ(r.path, tooLong);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(env(before), "1");
  EXPECT_EQ(env(after), std::nullopt);
}

}  // namespace
}  // namespace lf::dotenv
