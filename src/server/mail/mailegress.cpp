// Mail egress relays: save (create or replace) and delete, with the validation both share. A
// saved or removed relay changes what its edge and its site receive, so each change bumps.

#include "server/mail/mailegress.hpp"

#include "base/hostport.hpp"
#include "base/ipaddr.hpp"
#include "base/text.hpp"
#include "server/core/agent_presence.hpp"
#include "server/core/cascade.hpp"
#include "server/core/write_lock.hpp"
#include "server/http/input_limits.hpp"
#include "server/http/reply.hpp"
#include "server/network/infra.hpp"
#include "server/network/netrules.hpp"

namespace lf {

namespace {

constexpr std::string_view kDefaultListen = "127.0.0.1:2525";
constexpr int64_t kMaxRatePerMinute = 6000;

// Every other relay of the site that listens on the same text.
bool listenTaken(const state& st, const model::MailEgress& relay, std::string_view editing) {
  // The relay being edited is still in the list with its old address, so without the id exception
  // saving it unchanged would collide with itself. An empty `editing` exempts nothing.
  for (const model::MailEgress& r : st.MailEgress) {
    if (r.SiteID == relay.SiteID && r.Listen == relay.Listen &&
        (editing.empty() || r.ID != editing)) {
      return true;
    }
  }
  return false;
}

// The site and edge rules: an own site that is not an edge's built-in one, an edge the
// organization may use.
Status checkPlaces(const lf::Org& org, const model::MailEgress& relay, const state& st) {
  const model::Site* site = findByID(st.Sites, relay.SiteID);
  // A missing site, a built-in one and another organization's site all get the same message, so
  // the reply doesn't tell a caller which ids exist elsewhere.
  if (site == nullptr || site->Local || site->OrgID != org.ID) {
    return fail(
        "choose one of your sites: the mail server's network (the built-in local site already "
        "sends from the edge itself)");
  }
  const model::Edge* edge = findByID(st.Edges, relay.EdgeID);
  if (edge == nullptr || !edgeAllowedFor(*edge, org.ID)) {
    return fail("choose an edge");
  }
  return {};
}

// Where the relay listens and where its mail leaves from.
Status checkAddresses(model::MailEgress& relay, const state& st, std::string_view editing) {
  relay.Listen = trimmed(relay.Listen);
  if (relay.Listen.empty()) {
    relay.Listen = kDefaultListen;
  }
  if (!validAddr(relay.Listen)) {
    return fail("listen address must look like 127.0.0.1:2525 (an address on the site's machine)");
  }
  if (listenTaken(st, relay, editing)) {
    return fail("another mail egress on that site already listens on " + relay.Listen);
  }
  auto source = canonicalIP(trimmed(relay.SourceIP));
  if (!source || isUnspecifiedIP(*source)) {
    return fail("choose the edge IP address your mail should leave from");
  }
  relay.SourceIP = *source;
  // Lowercased before the check and stored that way. A wildcard is refused separately because a
  // mail server announces one concrete name, not a pattern.
  relay.HeloName = lowerTrimmed(relay.HeloName);
  if (!validHostname(relay.HeloName) || relay.HeloName.starts_with("*.")) {
    return fail(
        "enter the hostname your mail server announces, like mail.example.com (its reverse DNS "
        "should match)");
  }
  // Optional: blank text is trimmed to empty and skips the address check.
  relay.Smarthost = trimmed(relay.Smarthost);
  if (!relay.Smarthost.empty() && !validAddr(relay.Smarthost)) {
    return fail("smarthost must look like smtp.example.net:587");
  }
  return {};
}

// The sending limit and who may hand mail to the relay.
Status checkAccess(const model::MailEgress& relay) {
  if (relay.RatePerMinute < 0 || relay.RatePerMinute > kMaxRatePerMinute) {
    return fail("messages per minute must be between 1 and 6000");
  }
  if (!relay.Username.empty() && relay.Password.empty()) {
    return fail("set a password too, or clear the username");
  }
  // Reads the listen address after checkAddresses has trimmed it and filled in the default; run
  // earlier, an empty field would count as not loopback and demand a password.
  if (relay.Username.empty() && !isLoopbackListen(relay.Listen)) {
    return fail(
        "listening beyond this machine without a password would let anything on your network "
        "send mail from your IP; set a username and password, or listen on 127.0.0.1");
  }
  return {};
}

// The relay of the organization with that id, or nullptr.
model::MailEgress* orgRelayLocked(Server& srv, std::string_view orgID, std::string_view id)
    REQUIRES(srv.mu) {
  // The result points into the vector, so it holds only while mu is held and until a relay is
  // added or removed. Matching both ids makes another organization's relay look like a missing
  // one.
  for (model::MailEgress& r : srv.st.MailEgress) {
    if (r.ID == id && r.OrgID == orgID) {
      return &r;
    }
  }
  return nullptr;
}

// The saved relay as the API shows it: never with its password.
void replyRelay(http::Response& res, model::MailEgress relay) {
  // The parameter is a copy, so clearing the password here leaves the stored relay intact.
  relay.Password.clear();
  writeJSON(res, 200, relay);
}

}  // namespace

bool isLoopbackListen(std::string_view listen) {
  // Text that can't be split or parsed counts as not loopback, the stricter answer, since
  // checkAccess then asks for a user name. Host names other than localhost end up there too; no
  // name is looked up.
  auto split = splitHostPort(listen);
  if (!split) {
    return false;
  }
  const std::string& host = split->first;
  if (lower(host) == "localhost") {
    return true;
  }
  auto ip = parseIP(host);
  if (!ip) {
    return false;
  }
  if (ip->v4) {
    return ip->bytes[0] == 127;
  }
  // Builds ::1 by setting the last of the sixteen bytes to 1, which relies on a default IPAddr
  // being the all-zero IPv6 address.
  IPAddr v6Loopback;
  v6Loopback.bytes[15] = 1;
  return *ip == v6Loopback;
}

// The organization always comes from the caller's context, whatever the request body said. The
// relay may be left partly normalised when a check fails, so pass a working copy and store it only
// on success, as both callers do.
Status validateMailEgress(const lf::Org& org, model::MailEgress& relay, const state& st,
                          std::string_view editing) {
  relay.OrgID = org.ID;
  relay.Name = trimmed(relay.Name);
  // Lengths are limited first, so the parsing and the scans further down work on bounded text.
  if (auto ok = checkBounds({textBound("name", relay.Name),
                             textBound("listen", relay.Listen, limits::kTextChars),
                             textBound("heloName", relay.HeloName, limits::kTextChars),
                             textBound("smarthost", relay.Smarthost, limits::kTextChars),
                             textBound("username", relay.Username, limits::kTextChars),
                             textBound("password", relay.Password, limits::kTextChars)});
      !ok) {
    return ok;
  }
  if (auto ok = checkPlaces(org, relay, st); !ok) {
    return ok;
  }
  if (auto ok = checkAddresses(relay, st, editing); !ok) {
    return ok;
  }
  if (auto ok = checkAccess(relay); !ok) {
    return ok;
  }
  // Comes last so that the name uses the trimmed, lowercased host: " Mail.Example.com" gives "mail
  // via mail.example.com".
  if (relay.Name.empty()) {
    relay.Name = "mail via " + relay.HeloName;
  }
  return {};
}

void createMailEgress(Server& srv, http::Request& req, http::Response& res, const orgCtx& ctx) {
  model::MailEgress relay;
  if (!decode(res, req, relay)) {
    return;
  }
  WriteLock lock(srv);
  // The organization is looked up again under the lock because ctx was filled before it was taken
  // and access may have changed since. On nullptr the reply is already written.
  const Org* org = orgStillAllowedLocked(srv, ctx, res);
  if (org == nullptr) {
    return;
  }
  if (auto ok = validateMailEgress(*org, relay, srv.st, ""); !ok) {
    fail(res, 400, ok.error().message());
    return;
  }
  // Set after validation and over any id in the body, so a client can't pick one.
  relay.ID = newID();
  srv.st.MailEgress.push_back(relay);
  srv.touched.add(relay);
  // Both the audit entry and the success reply wait for this, so a change that failed to store is
  // neither logged nor confirmed.
  if (!stored(res, srv.bumpTouched())) {
    return;
  }
  srv.audit(ctx.Org.ID, ctx.Actor, "mailegress.save", relay.Name);
  replyRelay(res, std::move(relay));
}

void updateMailEgress(Server& srv, http::Request& req, http::Response& res, const orgCtx& ctx) {
  model::MailEgress relay;
  if (!decode(res, req, relay)) {
    return;
  }
  std::string id(req.param("id"));
  WriteLock lock(srv);
  const Org* org = orgStillAllowedLocked(srv, ctx, res);
  if (org == nullptr) {
    return;
  }
  model::MailEgress* old = orgRelayLocked(srv, ctx.Org.ID, id);
  if (old == nullptr) {
    fail(res, 404, "no such mail egress");
    return;
  }
  // The path decides which relay is replaced; an id in the body is ignored.
  relay.ID = id;
  // A form shows no stored password, so sending none under the same user name keeps it.
  if (relay.Password.empty() && !relay.Username.empty() && relay.Username == old->Username) {
    // Must happen before validation, which refuses a user name without a password. With a changed
    // user name the password stays empty and that refusal applies, so an old password never moves
    // to a new user.
    relay.Password = old->Password;
  }
  if (auto ok = validateMailEgress(*org, relay, srv.st, id); !ok) {
    fail(res, 400, ok.error().message());
    return;
  }
  *old = relay;
  srv.touched.add(relay);
  // The error reported earlier concerned the settings just replaced, so it is not kept for the new
  // ones.
  srv.presence->reportRelayError(id, std::nullopt);
  if (!stored(res, srv.bumpTouched())) {
    return;
  }
  srv.audit(ctx.Org.ID, ctx.Actor, "mailegress.save", relay.Name);
  replyRelay(res, std::move(relay));
}

void deleteMailEgress(Server& srv, http::Request& req, http::Response& res, const orgCtx& ctx) {
  std::string id(req.param("id"));
  WriteLock lock(srv);
  if (orgStillAllowedLocked(srv, ctx, res) == nullptr) {
    return;
  }
  const model::MailEgress* relay = findByID(srv.st.MailEgress, id);
  if (relay == nullptr || relay->OrgID != ctx.Org.ID) {
    fail(res, 404, "no such mail egress");
    return;
  }
  // Copied because removeRelaysLocked takes the relay out of the list that `relay` points into,
  // while the audit entry below still needs the name.
  std::string name = relay->Name;
  removeRelaysLocked(srv, [&](const model::MailEgress& r) { return r.ID == id; });
  if (!stored(res, srv.bumpTouched())) {
    return;
  }
  srv.audit(ctx.Org.ID, ctx.Actor, "mailegress.delete", name);
  writeOK(res);
}

}  // namespace lf
