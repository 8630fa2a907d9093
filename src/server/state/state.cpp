// Lookups over the persisted configuration that more than one area needs.

#include "server/state/state.hpp"

#include "base/text.hpp"

namespace lf {

User* findUserByEmail(state& st, std::string_view email) {
  std::string want = lowerTrimmed(email);
  for (User& u : st.Users) {
    if (lower(u.Email) == want) {
      return &u;
    }
  }
  return nullptr;
}

Member* findMember(state& st, std::string_view userID, std::string_view orgID) {
  for (Member& m : st.Members) {
    if (m.UserID == userID && m.OrgID == orgID) {
      return &m;
    }
  }
  return nullptr;
}

}  // namespace lf
