#pragma once
// Synchronisation of mappings to monitors on the external monitoring server: the settings
// check used when the server settings are saved. Pure functions.

#include "base/error.hpp"
#include "server/records.hpp"

namespace lf {

// Normalises new synchronisation settings against the stored ones: trims the address (without
// trailing "/"), the policy and the token; keeps the stored token when the new one is empty and
// the remembered monitors unless the address changed. When synchronisation is on, the address
// must be http(s) with a host and a token must be set.
Status cleanVintrel(VintrelSync& next, const VintrelSync& stored);

}  // namespace lf
