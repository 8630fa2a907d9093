#pragma once
// Mapping validation: every mapping that is created, changed or exposed is normalised in place
// and checked against the organization's sites, roles, members and domains and against the
// ports of the other mappings on its edge. A pure function of the mapping and the state; the
// caller holds mu so the state cannot change underneath.

#include <string>
#include <vector>

#include "base/error.hpp"
#include "lib/model/network.hpp"
#include "server/state/state.hpp"

namespace lf {

// Normalises and checks the mapping; the first problem is returned with a message for people.
// On failure the mapping may be partly normalised and must not be stored.
Status validateMapping(const lf::Org& org, model::Mapping& m, const state& st);

// Tags with white space collapsed, blanks and case-insensitive repeats dropped, then checked.
Result<std::vector<std::string>> normalizeTags(const std::vector<std::string>& tags);
// Entries trimmed and lower-cased; empty entries and repeats dropped; first order kept.
std::vector<std::string> listFromCSV(const std::vector<std::string>& list);
bool isWild(std::string_view addr);
bool overlap(std::string_view a, std::string_view b);
std::string portLabel(const model::Mapping& m);
// The checked redirect address of a redirect mapping.
Result<std::string> cleanRedirect(const model::Mapping& m);

}  // namespace lf
