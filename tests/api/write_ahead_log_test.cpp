// The database's write-ahead log under sustained writes on a real server and file: while
// readers keep it from restarting by itself, it is emptied once past its limit, so its size on
// disk stays bounded however long the writes go on.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "api/dbfile.hpp"
#include "api/harness.hpp"

namespace lf::test {
namespace {

// What one batch below adds to the log, with room to spare. Readers that keep the log past its
// limit delay the cut, but past twice the limit it waits for them.
constexpr int64_t kOneBatch = int64_t{8} << 20;

TEST(WriteAheadLog, StaysWithinItsLimitUnderSustainedWritesAndReads) {
  TestServer ts;
  EventStore& events = ts.server().events();
  std::atomic<bool> writing{true};
  // Short reads, one after the other: listings of the newest entries.
  AccessQuery listing;
  listing.Limit = 50;
  auto reader = [&] {
    while (writing.load()) {
      ASSERT_TRUE(events.queryAccess("o1", listing));
    }
  };
  std::thread first(reader), second(reader);

  model::LogEntry e;
  e.Time = Time::now();
  e.Mapping = "m1";
  e.OrgID = "o1";
  e.Remote = "198.51.100.4:5000";
  e.Path = "/" + std::string(200, 'p');
  const std::vector<model::LogEntry> batch(5000, e);
  const std::string log = ts.dir() + "/lanterfell.db-wal";
  int64_t largest = 0;
  for (int i = 0; i < 40; ++i) {  // about five times the limit
    ASSERT_TRUE(events.addAccess(batch));
    std::error_code ec;
    largest = std::max(largest, static_cast<int64_t>(std::filesystem::file_size(log, ec)));
  }
  writing.store(false);
  first.join();
  second.join();
  EXPECT_LE(largest, 2 * sqlite::Pool::kLogSizeLimit + kOneBatch);
}

}  // namespace
}  // namespace lf::test
