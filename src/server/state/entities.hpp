#pragma once
// How the state maps onto entity rows: each record type has a fixed kind, and every record is
// one row. `visitKinds` walks the kinds in the order rows are collected: the settings row,
// then each list in list order, then the three tables.

#include <string>
#include <string_view>

#include "server/state/state.hpp"

namespace lf {

inline constexpr std::string_view kSettingsRowID = "main";

// A membership has no ID of its own: its row is named by the user and the organization.
inline std::string memberRowID(const Member& m) { return m.UserID + "|" + m.OrgID; }

// The visitor gets single(kind, member), list(kind, member, idOf) and table(kind, member).
template <class V>
constexpr void visitKinds(V&& v) {
  auto byID = [](const auto& r) -> const std::string& { return r.ID; };
  v.single("settings", &state::Settings);
  v.list("user", &state::Users, byID);
  v.list("org", &state::Orgs, byID);
  v.list("role", &state::Roles, byID);
  v.list("member", &state::Members, memberRowID);
  v.list("invite", &state::Invites, byID);
  v.list("apikey", &state::APIKeys, byID);
  v.list("idp", &state::IdPs, byID);
  v.list("edge", &state::Edges, byID);
  v.list("site", &state::Sites, byID);
  v.list("domain", &state::Domains, byID);
  v.list("mapping", &state::Mappings, byID);
  v.list("mailegress", &state::MailEgress, byID);
  v.list("dkim", &state::DKIM, byID);
  v.list("channel", &state::Channels, byID);
  v.list("share", &state::Shares, byID);
  v.table("secret", &state::Secrets);
  v.table("total", &state::Totals);
  v.table("session", &state::Sessions);
}

// Hands every row of the state to fn(kind, id, record), in collect order. S is state or
// const state, and fn gets each record as S has it.
template <class S, class F>
struct RecordWalk {
  S& st;
  F& fn;
  template <class T>
  void single(std::string_view kind, T state::*member) {
    fn(kind, std::string(kSettingsRowID), st.*member);
  }
  template <class T, class IdOf>
  void list(std::string_view kind, std::vector<T> state::*member, IdOf&& idOf) {
    for (auto& rec : st.*member) {
      fn(kind, std::string(idOf(rec)), rec);
    }
  }
  template <class T>
  void table(std::string_view kind, std::map<std::string, T> state::*member) {
    for (auto& [id, rec] : st.*member) {
      fn(kind, id, rec);
    }
  }
};

template <class S, class F>
void forEachRecord(S& st, F&& fn) {
  visitKinds(RecordWalk<S, F>{st, fn});
}

}  // namespace lf
