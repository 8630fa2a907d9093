#include "base/resolve.hpp"

#include <gtest/gtest.h>

#include <future>

namespace lf {
namespace {

using namespace std::chrono_literals;

// Numeric names only: the system resolver answers them without asking the network.
TEST(ResolveHost, NumericNamesAndRefusedText) {
  http::WorkPool executor({.threads = 1, .queue = 4});
  auto v4 = resolveHost("127.0.0.1", 2s, executor);
  ASSERT_TRUE(v4) << v4.error().message();
  EXPECT_EQ(*v4, std::vector<IPAddr>{*parseIP("127.0.0.1")});
  auto v6 = resolveHost("::ffff:10.0.0.1", 2s, executor);
  ASSERT_TRUE(v6) << v6.error().message();
  EXPECT_EQ(*v6, std::vector<IPAddr>{*parseIP("10.0.0.1")});

  const std::pair<std::string, std::string> refused[] = {
      {"", "lookup \"\": invalid host name"},
      {"a b", "lookup \"a b\": invalid host name"},
      {"a\nb", "lookup \"a\\nb\": invalid host name"},
      {std::string(254, 'a'), "lookup \"" + std::string(64, 'a') + "\": invalid host name"},
  };
  for (const auto& [host, message] : refused) {
    auto got = resolveHost(host, 2s, executor);
    ASSERT_FALSE(got) << host;
    EXPECT_EQ(got.error().message(), message);
  }
}

// Lookups wait on the executor's own threads: a busy one makes them time out, a full one
// refuses them at once, and neither starts another thread.
TEST(ResolveHost, LookupsRunOnTheirBoundedExecutor) {
  http::WorkPool executor({.threads = 1, .queue = 1});
  std::promise<void> started, release;
  std::shared_future<void> released = release.get_future().share();
  ASSERT_EQ(executor.submit("",
                            [&started, released] {
                              started.set_value();
                              released.wait();
                            }),
            http::WorkPool::Admit::Accepted);
  started.get_future().wait();
  auto waited = resolveHost("127.0.0.1", 50ms, executor);
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error().message(), "lookup 127.0.0.1: timed out");
  // The abandoned lookup still holds the one waiting place.
  auto refused = resolveHost("127.0.0.1", 2s, executor);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "lookup 127.0.0.1: too many lookups at once, try again shortly");
  release.set_value();
}

}  // namespace
}  // namespace lf
