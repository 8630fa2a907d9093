#pragma once
// One open alert: a problem key that has been listed, with when it was first seen and whether
// and when people were told. Kept in memory by the alert evaluation and mirrored in the
// `alerts` table so a restart neither repeats a notice nor forgets a firing alert. Plain value.

#include <string>

#include "base/time.hpp"

namespace lf {

struct alertState {
  std::string Key;
  // Organization and kind of the problem when the alert opened; OrgID is empty for a
  // server-wide alert.
  std::string OrgID;
  std::string Kind;
  // Refreshed on every evaluation.
  std::string Name;
  std::string Message;
  // First instant the problem was seen: the start of the debounce.
  Time Since;
  // A firing notice has been sent.
  bool Fired = false;
  // The last firing notice or reminder; the zero time while none was sent.
  Time Notified;

  bool operator==(const alertState&) const = default;
};

}  // namespace lf
