#pragma once
// Whose alerts a request works on: an organization's (its administrators may reach private
// addresses only where a server administrator allowed it) or, with an empty organization, the
// server's own.

#include <string>

#include "server/http/guards.hpp"

namespace lf {

struct alertScope {
  std::string org;       // empty: the server's channels and alerts
  bool trusted = false;  // may let a channel reach private addresses
  std::string actor;     // for the audit log
  // An organization's request: its context, checked again before a change.
  const orgCtx* ctx = nullptr;
};

inline alertScope scopeOf(const orgCtx& ctx) {
  return alertScope{ctx.Org.ID, ctx.Org.AllowLocal || ctx.User.ServerAdmin, ctx.Actor, &ctx};
}

inline alertScope scopeOf(const principal& p) { return alertScope{"", true, p.User.Email}; }

}  // namespace lf
