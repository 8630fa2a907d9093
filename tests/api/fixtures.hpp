#pragma once
// Shared set-up for the account and organization API tests: the first administrator through
// the setup route, signing in, records put straight into the store, and the audit rows read
// back from the database file. For use from one test thread at a time.

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "api/harness.hpp"

namespace lf::test {

inline constexpr std::string_view kAdminEmail = "admin@example.com";
inline constexpr std::string_view kAdminPassword = "correct horse";

// Exact reply bodies: {"ok":true}, and an error with its message as the client sees it.
inline const std::string kOKBody = "{\"ok\":true}\n";
std::string errorBody(std::string_view message);

Headers cookieOf(const std::string& cookie);
Headers bearerOf(const std::string& token);

// Changes the state under the server's lock and saves it, as a handler would.
void changeState(TestServer& ts, const std::function<void(state&)>& change);
// A copy of the state, taken under the server's lock.
state stateOf(TestServer& ts);

// POST /api/setup with the fixed administrator's e-mail and password.
Reply setUp(TestServer& ts, const std::string& name = "", const std::string& orgName = "");
// Signs in by password; the "lf_session=<token>" pair of the cookie set, or empty on failure.
std::string signIn(TestServer& ts, const std::string& email, const std::string& password,
                   const Headers& headers = {});
// Sets up and signs in the fixed administrator; returns the cookie pair.
std::string adminCookie(TestServer& ts);

// A user in the store (bcrypt hash when a password is given); returns its id.
std::string insertUser(TestServer& ts, const std::string& email, const std::string& password,
                       bool serverAdmin = false);
// A session of the user valid for a day, put into the store; returns the cookie pair.
std::string insertSession(TestServer& ts, const std::string& userID);
void insertMember(TestServer& ts, const std::string& userID, const std::string& orgID,
                  const std::string& roleID);
// The id of the organization's role with that name, or empty.
std::string roleNamed(TestServer& ts, const std::string& orgID, const std::string& name);
// POST /api/orgs by the caller; the new organization's id, or empty on failure.
std::string createOrg(TestServer& ts, const Headers& caller, const std::string& name);

struct KeyToken {
  std::string id;
  std::string secret;
  std::string token() const;
};
// An API key of the organization, or of the server when orgID is empty.
KeyToken insertKey(TestServer& ts, const std::string& orgID, const std::string& name);

struct AuditRow {
  std::string orgID, actor, action, detail;
  bool operator==(const AuditRow&) const = default;
};
// Readable failure messages in test output.
void PrintTo(const AuditRow& row, std::ostream* os);
// Every audit row in the database file, oldest first.
std::vector<AuditRow> auditRows(TestServer& ts);
// The rows with this action, oldest first.
std::vector<AuditRow> auditRows(TestServer& ts, const std::string& action);

}  // namespace lf::test
