#pragma once
// The persisted configuration: every record of every feature, in lists that keep creation
// order, and three tables keyed by text. Its JSON keys are also those of the legacy state
// file. Guarded by the server's mu.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/json/codec.hpp"
#include "lib/model/model.hpp"
#include "server/state/records.hpp"

namespace lf {

struct state {
  int64_t Version = 0;
  lf::Settings Settings;
  std::vector<User> Users;
  std::map<std::string, Session> Sessions;  // digest of the session token → session
  std::vector<Org> Orgs;
  std::vector<Role> Roles;
  std::vector<Member> Members;
  std::vector<Invite> Invites;
  std::vector<APIKey> APIKeys;
  std::vector<IdP> IdPs;
  std::vector<model::Edge> Edges;
  std::vector<model::Site> Sites;
  std::vector<model::Domain> Domains;
  std::vector<model::Mapping> Mappings;
  std::vector<model::MailEgress> MailEgress;
  std::vector<model::DKIMKey> DKIM;
  std::vector<AlertChannel> Channels;
  std::map<std::string, Secret> Secrets;  // mapping id → hashes
  std::vector<ShareLink> Shares;
  std::map<std::string, Total> Totals;  // mapping id → running totals
};

// The record of the list whose ID is the given one, or nullptr (const when the list is).
template <class List>
auto findByID(List& list, std::string_view id) -> decltype(&*list.begin()) {
  for (auto& r : list) {
    if (r.ID == id) {
      return &r;
    }
  }
  return nullptr;
}

// The user whose e-mail matches without regard to case and surrounding blanks, or nullptr.
User* findUserByEmail(state& st, std::string_view email);
// The membership of the user in the organization, or nullptr.
Member* findMember(state& st, std::string_view userID, std::string_view orgID);

constexpr auto fieldsOf(const state*) {
  using json::field;
  return std::tuple{
      field("version", &state::Version),
      field("settings", &state::Settings),
      field("users", &state::Users),
      field("sessions", &state::Sessions),
      field("orgs", &state::Orgs),
      field("roles", &state::Roles),
      field("members", &state::Members),
      field("invites", &state::Invites),
      field("apiKeys", &state::APIKeys),
      field("idps", &state::IdPs),
      field("edges", &state::Edges),
      field("sites", &state::Sites),
      field("domains", &state::Domains),
      field("mappings", &state::Mappings),
      field("mailEgress", &state::MailEgress),
      field("dkim", &state::DKIM),
      field("channels", &state::Channels),
      field("secrets", &state::Secrets),
      field("shares", &state::Shares),
      field("totals", &state::Totals),
  };
}

}  // namespace lf
