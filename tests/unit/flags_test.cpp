/*
 * Feeds whole argument lists to the flag parser and compares the flag values, the leftover
 * arguments and the error texts. Registering a flag returns a pointer, and a parse is checked by
 * reading through those pointers, so each parse here gets a fresh Fixture and no value is carried
 * over from the case before. The usage test builds a set of its own, because it needs descriptions
 * and defaults that the shared one does not have.
 */
#include "base/flags.hpp"

#include <gtest/gtest.h>

namespace lf {
namespace {

// A set shaped like the server's command line.
struct Fixture {
  // Must stay the first member: the initializers below call it, and members are initialized in
  // declaration order.
  FlagSet set{"lanterfell"};
  std::string* listen = set.text("listen", ":8080", "address for the web UI and API");
  std::string* data = set.text("data", "./lanterfell-data", "directory for the database");
  bool* genkey = set.boolean("genkey", false, "print a new key and exit");
  // Starts as true, so a test can tell an explicit false from a value that was never applied.
  bool* autoUpdate = set.boolean("auto-update", true, "update by itself");
};

TEST(Flags, Defaults) {
  Fixture f;
  ASSERT_TRUE(f.set.parse({}));
  EXPECT_EQ(*f.listen, ":8080");
  EXPECT_EQ(*f.data, "./lanterfell-data");
  EXPECT_FALSE(*f.genkey);
  EXPECT_TRUE(*f.autoUpdate);
  EXPECT_TRUE(f.set.rest().empty());
}

TEST(Flags, Forms) {
  using Args = std::vector<std::string>;
  struct Case {
    Args args;
    std::string listen;
    bool genkey;
    Args rest;
  };
  // The value starts after the first equals sign, so "-listen=a=b" gives "a=b", and "-listen="
  // gives an empty value instead of taking the next argument. Parsing ends at the first argument
  // that is not a flag: "serve" or a lone "-" stays in the rest together with all that follows,
  // while "--" ends it too but is dropped.
  const Case cases[] = {
      {{"-listen", ":9000"}, ":9000", false, {}},
      {{"-listen=:9000"}, ":9000", false, {}},
      {{"--listen", ":9000"}, ":9000", false, {}},
      {{"--listen=:9000"}, ":9000", false, {}},
      {{"-listen="}, "", false, {}},
      {{"-listen=a=b"}, "a=b", false, {}},
      {{"-listen", ":1", "-listen", ":2"}, ":2", false, {}},
      {{"-genkey"}, ":8080", true, {}},
      {{"--genkey", "-listen", ":1"}, ":1", true, {}},
      // A text flag takes the next argument even when it looks like a flag.
      {{"-listen", "-genkey"}, "-genkey", false, {}},
      // A bare yes/no flag does not take the next argument.
      {{"-genkey", "false"}, ":8080", true, {"false"}},
      {{"serve", "-genkey"}, ":8080", false, {"serve", "-genkey"}},
      {{"-genkey", "--", "-listen", ":1"}, ":8080", true, {"-listen", ":1"}},
      {{"-", "-genkey"}, ":8080", false, {"-", "-genkey"}},
  };
  for (const Case& c : cases) {
    Fixture f;
    // The label reads args[0], so every case needs at least one argument.
    ASSERT_TRUE(f.set.parse(c.args)) << c.args[0];
    EXPECT_EQ(*f.listen, c.listen) << c.args[0];
    EXPECT_EQ(*f.genkey, c.genkey) << c.args[0];
    EXPECT_EQ(f.set.rest(), c.rest) << c.args[0];
  }
}

TEST(Flags, BooleanValues) {
  for (std::string v : {"1", "t", "T", "true", "TRUE", "True"}) {
    Fixture f;
    ASSERT_TRUE(f.set.parse(std::vector<std::string>{"-genkey=" + v})) << v;
    EXPECT_TRUE(*f.genkey) << v;
  }
  for (std::string v : {"0", "f", "F", "false", "FALSE", "False"}) {
    Fixture f;
    // Tested on auto-update because genkey is false anyway and would pass even if the value were
    // ignored.
    ASSERT_TRUE(f.set.parse(std::vector<std::string>{"-auto-update=" + v})) << v;
    EXPECT_FALSE(*f.autoUpdate) << v;
  }
  // Only the listed spellings count: "tRuE" is refused although "TRUE" and "True" are accepted. An
  // empty value is an error here, unlike for a text flag.
  for (std::string v : {"x", "yes", "tRuE", ""}) {
    Fixture f;
    Status s = f.set.parse(std::vector<std::string>{"-genkey=" + v});
    ASSERT_FALSE(s) << v;
    EXPECT_EQ(s.error().message(), "invalid boolean value \"" + v + "\" for -genkey");
  }
}

TEST(Flags, Errors) {
  // Unknown flags are reported with one dash and without their value, so "--xyz=1" becomes "-xyz",
  // while syntax errors repeat the argument as given. "-hx" shows that help is matched by the full
  // name and not by its first letter.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"-xyz"}, "flag provided but not defined: -xyz"},
      {{"--xyz=1"}, "flag provided but not defined: -xyz"},
      {{"-genkey", "-nope"}, "flag provided but not defined: -nope"},
      {{"-listen"}, "flag needs an argument: -listen"},
      {{"---listen"}, "bad flag syntax: ---listen"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"-hx"}, "flag provided but not defined: -hx"},
  };
  for (const auto& [args, want] : cases) {
    Fixture f;
    Status s = f.set.parse(args);
    ASSERT_FALSE(s) << want;
    EXPECT_EQ(s.error().message(), want);
    EXPECT_FALSE(s.error().is(kHelpRequested));
  }
}

TEST(Flags, Help) {
  for (std::string arg : {"-h", "-help", "--help", "--h"}) {
    Fixture f;
    // The help flag ends the parse with an error, so the "-listen" behind it is not applied and
    // keeps its default.
    Status s = f.set.parse(std::vector<std::string>{"-genkey", arg, "-listen", ":1"});
    ASSERT_FALSE(s) << arg;
    EXPECT_TRUE(s.error().is(kHelpRequested)) << arg;
    EXPECT_EQ(*f.listen, ":8080") << arg;
  }
}

TEST(Flags, Usage) {
  FlagSet set("lanterfell");
  set.text("url", "", "public URL");
  set.boolean("genkey", false, "print a new random LANTERFELL_MASTER_KEY and exit");
  set.text("data", "./lanterfell-data", "directory for the database");
  set.boolean("auto-update", true, "check for new releases");
  set.boolean("v", false, "short one");
  set.text("multi", "say \"hi\"", "first line\nsecond line");
  // Flags are listed by name, not in the order they were registered. A default of false or empty
  // text is left out, and text defaults are quoted and escaped. Further description lines get the
  // same indent, and the one-letter flag keeps its description on its own line after a tab.
  EXPECT_EQ(set.usage(),
            "Usage of lanterfell:\n"
            "  -auto-update\n    \tcheck for new releases (default true)\n"
            "  -data string\n    \tdirectory for the database (default \"./lanterfell-data\")\n"
            "  -genkey\n    \tprint a new random LANTERFELL_MASTER_KEY and exit\n"
            "  -multi string\n    \tfirst line\n    \tsecond line (default \"say \\\"hi\\\"\")\n"
            "  -url string\n    \tpublic URL\n"
            "  -v\tshort one\n");
}

}  // namespace
}  // namespace lf
