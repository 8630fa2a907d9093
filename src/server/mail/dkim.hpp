#pragma once
// DKIM signing keys of an organization's mail domains: made here (the private key never leaves
// the server but to the edges that sign with it), listed with the DNS record to publish and
// what the edges found in DNS, and deleted. Organization administrators only. Creating a key
// generates it before taking mu; the handlers hold mu only to read or change the list.

#include <string>
#include <tuple>
#include <vector>

#include "base/http/message.hpp"
#include "server/http/guards.hpp"

namespace lf {

// A key as the API lists it: never its private half.
struct dkimView {
  std::string ID;
  std::string Domain;
  std::string Selector;
  std::string PublicKey;
  Time Created;
  std::string RecordName;
  std::string Record;
  std::string Status;
};

constexpr auto fieldsOf(const dkimView*) {
  using json::field;
  return std::tuple{field("id", &dkimView::ID),
                    field("domain", &dkimView::Domain),
                    field("selector", &dkimView::Selector),
                    field("publicKey", &dkimView::PublicKey),
                    field("created", &dkimView::Created),
                    field("recordName", &dkimView::RecordName),
                    field("record", &dkimView::Record),
                    field("status", &dkimView::Status)};
}

// Where the key's TXT record lives: selector + "._domainkey." + domain.
std::string dkimRecordName(const model::DKIMKey& key);

void listDKIM(Server& srv, http::Request& req, http::Response& res, const orgCtx& ctx);
void createDKIM(Server& srv, http::Request& req, http::Response& res, const orgCtx& ctx);
void deleteDKIM(Server& srv, http::Request& req, http::Response& res, const orgCtx& ctx);

}  // namespace lf
