#pragma once
// Alert channels as people edit and see them: the check and normalisation of a channel before
// it is stored, and the listed form that never shows a token or a webhook address. Pure.

#include <string>
#include <tuple>

#include "base/error.hpp"
#include "base/json/codec.hpp"
#include "server/state/records.hpp"

namespace lf {

// Checks the channel and brings it into its stored form: trimmed texts, only the fields its
// kind uses, a webhook format, a name. `trusted` callers may let it reach private addresses.
Status validateChannel(AlertChannel& ch, bool trusted);

// A channel as listed: the token always empty, the target too unless it is e-mail, plus a
// summary of where it sends.
struct channelView {
  std::string ID;
  std::string OrgID;
  std::string Name;
  std::string Kind;
  std::string Target;
  std::string Format;
  std::string Token;
  std::string Topic;
  std::string Policy;
  bool AllowPrivate = false;
  bool Enabled = false;
  std::string Preview;
};

constexpr auto fieldsOf(const channelView*) {
  return std::tuple{json::field("id", &channelView::ID),
                    json::field("orgId", &channelView::OrgID),
                    json::field("name", &channelView::Name),
                    json::field("kind", &channelView::Kind),
                    json::field("target", &channelView::Target),
                    json::field("format", &channelView::Format),
                    json::field("token", &channelView::Token),
                    json::field("topic", &channelView::Topic),
                    json::field("policy", &channelView::Policy),
                    json::field("allowPrivate", &channelView::AllowPrivate),
                    json::field("enabled", &channelView::Enabled),
                    json::field("preview", &channelView::Preview)};
}

channelView viewOf(const AlertChannel& ch);

}  // namespace lf
