// The DKIM key routes. A key pair is generated before mu is taken (it is slow CPU work on the
// heavy-work pool); the uniqueness check and the insertion then happen under one hold of mu, so
// two requests for the same selector cannot both succeed. Every change bumps, since the edges
// sign with the keys of their relays' organizations.

#include "server/mail/dkim.hpp"

#include <algorithm>
#include <ctime>
#include <utility>

#include "base/rsakey.hpp"
#include "base/text.hpp"
#include "server/core/agent_presence.hpp"
#include "server/core/write_lock.hpp"
#include "server/http/guards.hpp"
#include "server/http/reply.hpp"
#include "server/network/netrules.hpp"

namespace lf {

namespace {

constexpr unsigned kKeyBits = 2048;
constexpr size_t kMaxSelector = 42;

struct NewKey {
  std::string Domain;
  std::string Selector;
};

constexpr auto fieldsOf(const NewKey*) {
  return std::tuple{json::field("domain", &NewKey::Domain),
                    json::field("selector", &NewKey::Selector)};
}

// "lf" and the year and month in the server's local time, as keys made without a selector
// get: a new month gives a new selector, which is what a rotation needs.
std::string defaultSelector() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char month[16] = {};
  std::strftime(month, sizeof month, "%Y%m", &local);
  return std::string("lf") + month;
}

bool selectorChar(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; }

// 1 to 42 lower-case letters, digits and dashes, with no dash at either end.
bool validSelector(std::string_view s) {
  return !s.empty() && s.size() <= kMaxSelector && std::ranges::all_of(s, selectorChar) &&
         s.front() != '-' && s.back() != '-';
}

// Normalises the request in place; the first problem as a message for people.
Status checkNewKey(NewKey& k) {
  k.Domain = lowerTrimmed(k.Domain);
  k.Selector = lowerTrimmed(k.Selector);
  if (k.Selector.empty()) {
    k.Selector = defaultSelector();
  }
  if (!validHostname(k.Domain) || k.Domain.starts_with("*.")) {
    return fail("enter the domain you send mail from, like example.com");
  }
  if (!validSelector(k.Selector)) {
    return fail("a selector is letters, digits and dashes, like mail2026");
  }
  return {};
}

// What the edges found in DNS for the key: "published" by any relay of its organization wins,
// else the last word reported in relay order, else "unknown".
std::string keyStatusLocked(Server& srv, const model::DKIMKey& key) REQUIRES(srv.mu) {
  std::string last;
  for (const model::MailEgress& relay : srv.st.MailEgress) {
    if (relay.OrgID != key.OrgID) {
      continue;
    }
    std::optional<model::MailCheck> check = srv.presence->mailCheck(relay.ID);
    if (!check) {
      continue;
    }
    auto word = check->DKIM.find(key.ID);
    if (word == check->DKIM.end() || word->second.empty()) {
      continue;
    }
    if (word->second == "published") {
      return word->second;
    }
    last = word->second;
  }
  return last.empty() ? "unknown" : last;
}

dkimView viewOf(const model::DKIMKey& key, std::string status) {
  return dkimView{.ID = key.ID,
                  .Domain = key.Domain,
                  .Selector = key.Selector,
                  .PublicKey = key.PublicKey,
                  .Created = key.Created,
                  .RecordName = dkimRecordName(key),
                  .Record = "v=DKIM1; k=rsa; p=" + key.PublicKey,
                  .Status = std::move(status)};
}

bool selectorTakenLocked(Server& srv, const NewKey& k) REQUIRES(srv.mu) {
  return std::ranges::any_of(srv.st.DKIM, [&](const model::DKIMKey& other) {
    return other.Domain == k.Domain && other.Selector == k.Selector;
  });
}

// Ordered by domain and selector joined into one text; equal texts keep list order.
std::vector<dkimView> byJoinedName(std::vector<dkimView> views) {
  std::vector<std::pair<std::string, size_t>> order;
  order.reserve(views.size());
  for (size_t i = 0; i < views.size(); ++i) {
    order.emplace_back(views[i].Domain + views[i].Selector, i);
  }
  std::ranges::sort(order);
  std::vector<dkimView> out;
  out.reserve(views.size());
  for (const auto& entry : order) {
    out.push_back(std::move(views[entry.second]));
  }
  return out;
}

}  // namespace

std::string dkimRecordName(const model::DKIMKey& key) {
  return key.Selector + "._domainkey." + key.Domain;
}

void listDKIM(Server& srv, http::Request&, http::Response& res, const orgCtx& ctx) {
  std::vector<dkimView> views;
  {
    MutexLock lock(srv.mu);
    for (const model::DKIMKey& k : srv.st.DKIM) {
      if (k.OrgID == ctx.Org.ID) {
        views.push_back(viewOf(k, keyStatusLocked(srv, k)));
      }
    }
  }
  writeJSON(res, 200, byJoinedName(std::move(views)));
}

void createDKIM(Server& srv, http::Request& req, http::Response& res, const orgCtx& ctx) {
  NewKey wanted;
  if (!decode(res, req, wanted)) {
    return;
  }
  if (auto ok = checkNewKey(wanted); !ok) {
    fail(res, 400, ok.error().message());
    return;
  }
  auto pair = generateRSAKey(kKeyBits);
  if (!pair) {
    fail(res, 500, pair.error().message());
    return;
  }
  model::DKIMKey key{.ID = newID(),
                     .OrgID = ctx.Org.ID,
                     .Domain = wanted.Domain,
                     .Selector = wanted.Selector,
                     .PrivateKey = std::move(pair->PrivatePEM),
                     .PublicKey = std::move(pair->PublicB64),
                     .Created = Time::now()};
  WriteLock lock(srv);
  // The guard let the caller in before the key was generated.
  if (orgStillAllowedLocked(srv, ctx, res) == nullptr) {
    return;
  }
  if (selectorTakenLocked(srv, wanted)) {
    fail(res, 400,
         "you already have a key with that selector for this domain; pick a new selector to "
         "rotate");
    return;
  }
  srv.st.DKIM.push_back(key);
  srv.touched.add(key);
  if (!stored(res, srv.bumpTouched())) {
    return;
  }
  srv.audit(ctx.Org.ID, ctx.Actor, "dkim.create", dkimRecordName(key));
  writeJSON(res, 200, viewOf(key, "unknown"));
}

void deleteDKIM(Server& srv, http::Request& req, http::Response& res, const orgCtx& ctx) {
  std::string id(req.param("id"));
  WriteLock lock(srv);
  if (orgStillAllowedLocked(srv, ctx, res) == nullptr) {
    return;
  }
  auto ours = [&](const model::DKIMKey& k) { return k.ID == id && k.OrgID == ctx.Org.ID; };
  auto key = std::ranges::find_if(srv.st.DKIM, ours);
  if (key == srv.st.DKIM.end()) {
    fail(res, 404, "no such key");
    return;
  }
  std::string name = dkimRecordName(*key);
  srv.touched.removed<model::DKIMKey>(id);
  std::erase_if(srv.st.DKIM, ours);
  if (!stored(res, srv.bumpTouched())) {
    return;
  }
  srv.audit(ctx.Org.ID, ctx.Actor, "dkim.delete", name);
  writeOK(res);
}

}  // namespace lf
