#pragma once
// One-time codes of authenticator applications: HOTP (RFC 4226) and TOTP (RFC 6238) with
// HMAC-SHA-1, 6 digits and 30-second steps. Pure functions; safe from any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace lf {

inline constexpr int64_t kTOTPStepSeconds = 30;

// The 6-digit code of the key (raw bytes) for the counter.
std::string hotp(std::string_view key, uint64_t counter);

// The time step of a Unix time: whole 30-second steps since the epoch.
int64_t totpStep(int64_t unixSeconds);

// The step, among the one before, the current one and the one after (tried in that order), whose
// code the given code is; nullopt when the secret is no unpadded base32, the code is not 6
// characters, or none matches. Every step is compared, each in the same time whatever the
// digits, so the time tells nothing about which digits were right.
std::optional<int64_t> totpMatch(std::string_view secret, std::string_view code,
                                 int64_t unixSeconds);

// Whether the code is valid for the secret at that time.
bool totpOK(std::string_view secret, std::string_view code, int64_t unixSeconds);

}  // namespace lf
