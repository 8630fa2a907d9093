#pragma once
// Identity-provider records: the server administrators' routes that list, save and delete them,
// and the short list shown to people who have not signed in yet.

#include <vector>

#include "base/http/message.hpp"
#include "server/http/guards.hpp"

namespace lf {

// What a sign-in page needs of a provider: its id and the name on its button.
struct ProviderBrief {
  std::string ID;
  std::string Name;
};
constexpr auto fieldsOf(const ProviderBrief*) {
  return std::tuple{json::field("id", &ProviderBrief::ID),
                    json::field("name", &ProviderBrief::Name)};
}

// Every provider in stored order.
std::vector<ProviderBrief> providerList(const state& st);

void listIdPs(Server& srv, http::Request& req, http::Response& res, const principal& p);
void saveIdP(Server& srv, http::Request& req, http::Response& res, const principal& p);
void deleteIdP(Server& srv, http::Request& req, http::Response& res, const principal& p);

}  // namespace lf
