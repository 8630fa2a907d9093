// Who may open a protected mapping: server accounts by membership and role, e-mail addresses
// by the mapping's list; and the public address of a web mapping.

#include <algorithm>

#include "base/format.hpp"
#include "base/mailaddress.hpp"
#include "base/text.hpp"
#include "server/network/publicurl.hpp"
#include "server/visitors/resauth.hpp"

namespace lf {

namespace {

bool listed(const std::vector<std::string>& list, std::string_view value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

}  // namespace

bool canAccessLocked(Server& srv, const User& user, const model::Mapping& m) {
  if (user.ServerAdmin) {
    return true;
  }
  const Member* member = findMember(srv.st, user.ID, m.OrgID);
  if (member == nullptr) {
    return false;
  }
  if (const Role* role = findByID(srv.st.Roles, member->RoleID); role != nullptr && role->Admin) {
    return true;
  }
  if (m.Auth.AllowedRoles.empty() && m.Auth.AllowedUsers.empty()) {
    return true;
  }
  return listed(m.Auth.AllowedRoles, member->RoleID) || listed(m.Auth.AllowedUsers, user.ID);
}

bool mailAllowed(const std::vector<std::string>& allowed, std::string_view address) {
  std::string mail = lowerTrimmed(address);
  // Quoted, routed or relayed spellings could name one mailbox many ways, or another mailbox
  // behind an allowed domain.
  if (!plainMailAddress(mail)) {
    return false;
  }
  return std::any_of(allowed.begin(), allowed.end(), [&](const std::string& entry) {
    if (entry == mail) {
      return true;
    }
    // "*@d.com" admits every address that ends in "@d.com".
    std::string_view domain = std::string_view(entry).substr(1);
    return entry.starts_with("*@") && mail.size() >= domain.size() && mail.ends_with(domain);
  });
}

}  // namespace lf
