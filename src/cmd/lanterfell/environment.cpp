#include "cmd/lanterfell/environment.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>

#include "base/log.hpp"

namespace lf::cmd {
namespace {

constexpr std::array kVariables{
    EnvVar{"LANTERFELL_LISTEN", "default of -listen"},
    EnvVar{"LANTERFELL_DATA", "default of -data"},
    EnvVar{"LANTERFELL_URL", "default of -url"},
    EnvVar{"LANTERFELL_AUTO_UPDATE", "\"1\" turns -auto-update on by default"},
    EnvVar{"LANTERFELL_MASTER_KEY",
           "key that seals stored secrets (-genkey makes one); without it the key is kept in "
           "master.key in the data directory"},
    EnvVar{"LANTERFELL_ADMIN_EMAIL",
           "e-mail of a first server administrator made on an empty store"},
    EnvVar{"LANTERFELL_ADMIN_PASSWORD", "that administrator's password"},
    EnvVar{"LANTERFELL_METRICS_TOKEN",
           "bearer token that opens GET /metrics; without it /metrics is off"},
    EnvVar{"LANTERFELL_LOG_DAYS", "days to keep access-log rows (default 30)"},
    EnvVar{"LANTERFELL_SELF_DOMAIN", "public host name of the built-in self edge"},
    EnvVar{"LANTERFELL_SELF_TUNNEL",
           "tunnel endpoint of the self edge (default: the self domain with port 51820)"},
    EnvVar{"LANTERFELL_UPDATE_SERVER",
           "base address of the release server, like https://releases.example.com; without it "
           "updates are off"},
    EnvVar{"LANTERFELL_UPDATE_REPO", "owner/name of the releases to take (default owner Tarquel)"},
    EnvVar{"LANTERFELL_DATABASE_URL",
           "PostgreSQL database that several replicas share (postgres://user:password@host/db); "
           "without it the configuration is kept in the data directory"},
    EnvVar{"LANTERFELL_ALERT_SECONDS",
           "seconds between two evaluations of the alerts (default 15)"},
    EnvVar{"LANTERFELL_CONNS_PER_CLIENT",
           "open connections one client address may hold (default 512)"},
};

}  // namespace

std::span<const EnvVar> environmentVariables() { return kVariables; }

std::string env(std::string_view name) {
  bool listed = std::ranges::any_of(kVariables, [&](const EnvVar& v) { return v.name == name; });
  if (!listed) {
    fatal("environment variable " + std::string(name) + " is read but not listed in the help");
  }
  const char* value = std::getenv(std::string(name).c_str());
  return value == nullptr ? std::string() : std::string(value);
}

std::string envOr(std::string_view name, std::string fallback) {
  std::string v = env(name);
  return v.empty() ? fallback : v;
}

int64_t envInt(std::string_view name) {
  std::string v = env(name);
  char* end = nullptr;
  long long n = std::strtoll(v.c_str(), &end, 10);
  return (v.empty() || *end != '\0') ? 0 : n;
}

std::string environmentUsage() {
  std::string out =
      "Environment variables (also read from the -env file; a flag on the command line wins):\n";
  for (const EnvVar& v : kVariables) {
    out += "  " + std::string(v.name) + "\n    \t" + std::string(v.meaning) + "\n";
  }
  return out;
}

}  // namespace lf::cmd
