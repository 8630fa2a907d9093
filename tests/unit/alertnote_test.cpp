// The texts every channel kind derives from a notice.

#include "server/alerts/alertnote.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace lf {
namespace {

TEST(AlertNote, SubjectAndTextByStatus) {
  struct Case {
    std::string status, subject, text;
  };
  const Case cases[] = {
      {"firing", "[Lanterfell] Problem: web", "Problem: web is down"},
      {"resolved", "[Lanterfell] Resolved: web", "Resolved: web is down"},
      {"test", "[Lanterfell] Test alert",
       "This is a test alert from Lanterfell. If you can read this, the channel works."},
  };
  for (const Case& c : cases) {
    alertNote n{.Key = "k",
                .Status = c.status,
                .Org = "o",
                .Kind = "port",
                .Name = "web",
                .Message = "web is down",
                .Since = {},
                .Time = {}};
    EXPECT_EQ(noteSubject(n), c.subject);
    EXPECT_EQ(noteText(n), c.text);
  }
}

TEST(AlertNote, SinceIsWrittenInTheLocalZoneWithItsAbbreviation) {
  const char* saved = std::getenv("TZ");
  std::string before = saved != nullptr ? saved : "";
  Time t = Time::fromUnix(1797768000);  // 2026-12-20T12:00:00Z
  setenv("TZ", "UTC0", 1);
  tzset();
  EXPECT_EQ(sinceText(t), "Sun, 20 Dec 2026 12:00:00 UTC");
  setenv("TZ", "XYZ-3", 1);
  tzset();
  EXPECT_EQ(sinceText(t.add(std::chrono::hours(9))), "Mon, 21 Dec 2026 00:00:00 XYZ");
  if (saved != nullptr) {
    setenv("TZ", before.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

}  // namespace
}  // namespace lf
