// The settings document and the settings change with its checks.

#include "server/accounts/settings.hpp"

#include "base/smtp.hpp"
#include "base/text.hpp"
#include "server/core/write_lock.hpp"
#include "server/http/input_limits.hpp"
#include "server/http/reply.hpp"
#include "server/monitor/monitor_state.hpp"
#include "server/monitor/vintrel.hpp"

namespace lf {

namespace {

// The reply to a settings read. The two flags tell the client that a secret is stored, since the
// secrets themselves are blanked.
struct SettingsDoc {
  lf::Settings Settings;
  bool SMTPPassSet = false;
  bool VintrelTokenSet = false;
  VintrelStatus VintrelSync;
};
constexpr auto fieldsOf(const SettingsDoc*) {
  using json::field;
  return std::tuple{field("settings", &SettingsDoc::Settings),
                    field("smtpPassSet", &SettingsDoc::SMTPPassSet),
                    field("vintrelTokenSet", &SettingsDoc::VintrelTokenSet),
                    field("vintrelSync", &SettingsDoc::VintrelSync)};
}

// A new setting that agents read must be added here, or its change is saved without being
// announced.
bool agentsSeeChange(const Settings& a, const Settings& b) {
  return a.DashboardURL != b.DashboardURL || a.AcmeEmail != b.AcmeEmail ||
         a.AcmeStaging != b.AcmeStaging;
}

// Empty, or an address with "@" that fits in a mail header or command.
bool optionalEmail(std::string_view email) {
  return email.empty() || (email.find('@') != std::string_view::npos && smtp::plainAddress(email));
}

// The checks that need no stored state; the first refusal's message, or nothing.
std::optional<std::string_view> refusal(Settings& in) {
  in.DashboardURL = trimmed(in.DashboardURL);
  while (!in.DashboardURL.empty() && in.DashboardURL.back() == '/') {
    in.DashboardURL.pop_back();
  }
  if (!in.DashboardURL.empty() && !in.DashboardURL.starts_with("http://") &&
      !in.DashboardURL.starts_with("https://")) {
    return "dashboard URL must start with http:// or https://";
  }
  const std::string& mode = in.SMTP.Mode;
  if (!mode.empty() && mode != "starttls" && mode != "tls" && mode != "none") {
    return "smtp mode must be starttls, tls or none";
  }
  if (in.SMTP.Port < 0 || in.SMTP.Port > 65535) {
    return "smtp port must be between 0 and 65535 (0 picks the usual port)";
  }
  if (!optionalEmail(in.SMTP.From)) {
    return "enter a valid sender email address";
  }
  if (!optionalEmail(in.AcmeEmail)) {
    return "enter a valid email address for certificate notices";
  }
  return std::nullopt;
}

}  // namespace

void getSettings(Server& srv, http::Request&, http::Response& res, const principal&) {
  SettingsDoc doc;
  {
    // Only the copying needs the lock. The blanking below works on the copy, so the stored secrets
    // are untouched.
    MutexLock lock(srv.mu);
    doc.Settings = srv.st.Settings;
    doc.VintrelSync = srv.monitorStatus->last;
  }
  // The flags must be set before the secrets are cleared, or both would read false.
  doc.SMTPPassSet = !doc.Settings.SMTP.Pass.empty();
  doc.VintrelTokenSet = !doc.Settings.Vintrel.Token.empty();
  doc.Settings.SMTP.Pass.clear();
  doc.Settings.Vintrel.Token.clear();
  doc.Settings.Vintrel.Monitors.clear();
  writeJSON(res, 200, doc);
}

void putSettings(Server& srv, http::Request& req, http::Response& res, const principal& p) {
  Settings in;
  constexpr size_t kText = limits::kTextChars;
  if (!decode(res, req, in) ||
      !withinBounds(
          res,
          {textBound("dashboardUrl", in.DashboardURL, kText),
           textBound("acmeEmail", in.AcmeEmail, kText), textBound("smtp.host", in.SMTP.Host, kText),
           textBound("smtp.user", in.SMTP.User, kText), textBound("smtp.pass", in.SMTP.Pass, kText),
           textBound("smtp.from", in.SMTP.From, kText),
           textBound("vintrel.url", in.Vintrel.URL, kText),
           textBound("vintrel.token", in.Vintrel.Token, kText),
           textBound("vintrel.policyId", in.Vintrel.PolicyID, kText)})) {
    return;
  }
  if (auto refused = refusal(in)) {
    fail(res, 400, *refused);
    return;
  }
  {
    WriteLock lock(srv);
    const Settings& current = srv.st.Settings;
    // Reads never return the password, so an empty one means "unchanged" and the stored value is
    // kept.
    if (in.SMTP.Pass.empty()) {
      in.SMTP.Pass = current.SMTP.Pass;
    }
    // Nothing stored has changed yet, so a refusal here leaves the settings as they were.
    if (auto cleaned = cleanVintrel(in.Vintrel, current.Vintrel); !cleaned) {
      fail(res, 400, cleaned.error().message());
      return;
    }
    // An address fixed at start-up wins over the stored one on every start.
    if (!srv.opts.DashboardURL.empty()) {
      in.DashboardURL = current.DashboardURL;
    }
    // This value is carried over from the stored settings, whatever the request holds.
    in.SelfEdgeID = current.SelfEdgeID;
    // Compared before the move below, because current refers to the stored settings and would then
    // show the new values. A dashboard address put back above does not count as a change.
    bool announce = agentsSeeChange(in, current);
    srv.st.Settings = std::move(in);
    srv.touched.addSettings();
    if (!stored(res, announce ? srv.bumpTouched() : srv.saveTouched())) {
      return;
    }
  }
  // Reached only once the change is stored, and after the write lock's scope has ended.
  srv.audit("", p.User.Email, "settings.update", "");
  writeOK(res);
}

}  // namespace lf
