/*
 * Words a notice for people: Status picks the sentence, with anything but "test" and "resolved"
 * worded as a problem, and the start is given in local time.
 */
#include "server/alerts/alertnote.hpp"

#include <ctime>

namespace lf {

std::string noteSubject(const alertNote& note) {
  if (note.Status == "test") {
    return "[Lanterfell] Test alert";
  }
  if (note.Status == "resolved") {
    return "[Lanterfell] Resolved: " + note.Name;
  }
  return "[Lanterfell] Problem: " + note.Name;
}

std::string noteText(const alertNote& note) {
  if (note.Status == "test") {
    return "This is a test alert from Lanterfell. If you can read this, the channel works.";
  }
  if (note.Status == "resolved") {
    return "Resolved: " + note.Message;
  }
  return "Problem: " + note.Message;
}

std::string sinceText(lf::Time t) {
  std::time_t secs = static_cast<std::time_t>(t.unixSeconds());
  std::tm local{};
  // localtime_r fills the caller's own struct, so concurrent deliveries share no buffer; it fails
  // when the year doesn't fit.
  if (localtime_r(&secs, &local) == nullptr) {
    return t.rfc3339();
  }
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S %Z", &local);
  // strftime gives 0 when the text doesn't fit, and buf is then unusable.
  return n == 0 ? t.rfc3339() : std::string(buf, n);
}

alertNote testNote(const std::string& orgName, lf::Time now) {
  return alertNote{.Key = "",
                   .Status = "test",
                   .Org = orgName,
                   .Kind = "test",
                   .Name = "Test alert",
                   .Message = "test",
                   .Since = now,
                   .Time = now};
}

}  // namespace lf
