#pragma once
// Shared set-up for the API tests: the first administrator through the setup route, signing
// in, records made through the API or put straight into the store, and the audit rows read
// back from the database file. For use from one test thread at a time.

#include <chrono>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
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

// Request bodies: {"name": name}, and the e-mail and password of a sign-in.
std::string nameBody(const std::string& name);
std::string loginBody(const std::string& email, const std::string& password);
// The "id" of the record a create call answered with; expects status 200, empty when refused.
std::string createdID(const Reply& r);

// Makes a world no route can make (old data, records as an older version left them): stops
// the server, changes the records through the data directory's configuration store and starts
// the server again on the same directory and port. What only the running server held (agent
// reports, sign-in steps, parked requests) is gone afterwards, as after any restart.
void changeState(TestServer& ts, const std::function<void(state&)>& change);
// The records as the data directory's configuration store holds them, loaded through a second
// connection beside the running server's. Agents' LastSeen is written apart and may lag.
state stateOf(TestServer& ts);
// The record with that id in one list of a state, or nullptr. The list is taken as const, so
// this also reads the copy stateOf returns, up to the end of the full expression.
template <class T>
const T* findIn(const std::vector<T>& list, std::string_view id) {
  return findByID(list, id);
}

// Changes the server's settings as a server administrator changes them: the settings as GET
// /api/admin/settings shows them (secrets blank, so they stay), changed, sent back with PUT.
// Writes a "settings.update" audit row.
void changeSettings(TestServer& ts, const Headers& admin,
                    const std::function<void(Settings&)>& change);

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
// The same with the end it is given, which may have passed already.
std::string insertSession(TestServer& ts, const std::string& userID, Time expires);
void insertMember(TestServer& ts, const std::string& userID, const std::string& orgID,
                  const std::string& roleID);
// The id of the organization's role with that name, or empty.
std::string roleNamed(TestServer& ts, const std::string& orgID, const std::string& name);
// POST /api/orgs by the caller; the new organization's id, or empty on failure.
std::string createOrg(TestServer& ts, const Headers& caller, const std::string& name);
// POST /api/orgs/{org}/sites by the caller; the new site's id, or empty on failure.
std::string createSite(TestServer& ts, const Headers& caller, const std::string& orgID,
                       const std::string& name);

// A test server with the first administrator signed in, its "Default" organization and a
// second one named "Other".
struct TwoOrgs {
  TestServer ts;
  Headers admin = cookieOf(adminCookie(ts));
  std::string org = stateOf(ts).Orgs.at(0).ID;
  std::string other = createOrg(ts, admin, "Other");

  // A path under /api/orgs/{org}, of the default organization unless orgID names another.
  std::string path(const std::string& rest, const std::string& orgID = "") const;
  // Stores edge "e1" ("edge-one", token kEdgeOneToken) with one enabled mapping of each
  // organization: "m1" ("web-m1") of the default one and "m2" ("web-m2") of the other.
  void addEdgeWithAMappingEach(state& st) const;
  // Edge "e1" reports the mapping's listen error (or none) beside what it reported before for
  // its other mappings, as an edge's report lists every mapping it serves.
  void reportListenError(const std::string& mapping, const std::string& error);

  static constexpr std::string_view kEdgeOneToken = "edge-one-token";
  std::map<std::string, std::string> reportedErrors{};
};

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

// The guard of every route of the server's table that `want` names ("METHOD pattern"), to
// compare with it.
std::map<std::string, Guard> guardsOf(Server& s, const std::map<std::string, Guard>& want);

// True when the text is exactly n lowercase hexadecimal characters.
bool isHex(std::string_view text, size_t n);

// Stores edge "e1", the organization's site "s1" and its domain "example.com" ("d1"): what a
// mapping needs to pass validation.
void addEdgeSiteAndDomain(TestServer& ts, const std::string& orgID);

// Polls the condition every 2 ms until it holds or the limit passes; whether it held.
template <class Pred>
bool waitUntil(Pred pred, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// An agent's configuration document (`path`: "/edge/config" or "/site/config") as of every
// change answered so far: a change made while a wake-up is out reaches the agents with the next
// one, so the fetch waits for that to go out first.
Reply agentDocument(TestServer& ts, std::string_view path, const std::string& token);

// Whether exactly n responses are parked within 10 s.
bool parkedReaches(TestServer& ts, size_t n);

}  // namespace lf::test
