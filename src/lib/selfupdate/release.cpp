/*
 * Finds out what the newest release on the server is and whether it beats the running version. The
 * configuration goes through applyDefaults first, then latestRelease builds the listing address,
 * fetches it through get and picks the needed fields out of the JSON. get is the one place here
 * that talks HTTP, and it applies the caller's stop request, deadline and size limit to each
 * request. Failures travel back as Result errors, so nothing is logged here.
 */
#include <boost/beast/http/status.hpp>

#include "base/format.hpp"
#include "base/json/codec.hpp"
#include "lib/selfupdate/internal.hpp"

namespace lf::selfupdate {

namespace detail {

namespace {

constexpr auto kDefaultInterval = std::chrono::hours(6);
constexpr auto kDefaultTimeout = std::chrono::minutes(5);
constexpr auto kDefaultVerifyTimeout = std::chrono::seconds(15);
constexpr std::string_view kUserAgent = "morvay-selfupdate";

std::string buildOS() {
#if defined(__linux__)
  return "linux";
#elif defined(__APPLE__)
  return "darwin";
#else
  return "unknown";
#endif
}

std::string buildArch() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#else
  return "unknown";
#endif
}

// Gives text such as "404 Not Found" for error messages.
std::string statusLine(int status) {
  auto reason = boost::beast::http::obsolete_reason(
      boost::beast::http::int_to_status(static_cast<unsigned>(status)));
  return std::to_string(status) + (reason.empty() ? "" : " " + std::string(reason));
}

// The time left for one request: the request time-out, cut to the context's deadline.
Result<std::chrono::milliseconds> timeLeft(const Context& ctx, const Config& cfg) {
  if (ctx.stop.stop_requested()) {
    return fail("the update was cancelled");
  }
  // With a 5 minute time-out and 90 seconds to the deadline, the request gets 90 seconds. The
  // deadline covers the whole call, so this is worked out anew for each request.
  auto left = cfg.HTTP.timeout;
  if (ctx.deadline) {
    auto until = std::chrono::duration_cast<std::chrono::milliseconds>(
        *ctx.deadline - std::chrono::steady_clock::now());
    // The cast drops fractions, so less than a millisecond left becomes 0 and counts as run out.
    if (until <= std::chrono::milliseconds(0)) {
      return fail("the update ran out of time");
    }
    left = std::min(left, until);
  }
  return left;
}

// A missing key and a value of another type both read as "". A listing without a usable tag
// therefore yields an empty tag, which newerVersion does not accept as newer.
std::string textOf(const boost::json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  return v != nullptr && v->is_string() ? std::string(v->get_string()) : "";
}

bool flagOf(const boost::json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  return v != nullptr && v->is_bool() && v->get_bool();
}

}  // namespace

// Fills each unset field and leaves the others alone, so a second pass over the same configuration
// changes nothing.
void applyDefaults(Config& cfg) {
  while (cfg.Server.ends_with('/')) {
    cfg.Server.pop_back();
  }
  if (cfg.Interval.count() <= 0) {
    cfg.Interval = kDefaultInterval;
  }
  if (!cfg.Logf) {
    // An empty function stands in for a missing logger, so callers can use Logf without testing
    // it. Progress stays unset and is tested in send instead.
    cfg.Logf = [](const std::string&) {};
  }
  if (cfg.HTTP.timeout.count() <= 0) {
    cfg.HTTP.timeout = kDefaultTimeout;
  }
  if (cfg.GOOS.empty()) {
    cfg.GOOS = buildOS();
  }
  if (cfg.GOARCH.empty()) {
    cfg.GOARCH = buildArch();
  }
  // Must come before the default Verify below, which copies this value when it is created.
  if (cfg.VerifyTimeout.count() <= 0) {
    cfg.VerifyTimeout = kDefaultVerifyTimeout;
  }
  if (!cfg.Verify) {
    // Captures copies rather than a reference to cfg, so the function stays valid when the
    // configuration is copied or goes away. Later changes to App or VerifyTimeout do not reach it.
    cfg.Verify = [app = cfg.App, limit = cfg.VerifyTimeout](const std::string& path,
                                                            const std::string& tag) {
      return verifyVersion(path, app, tag, limit);
    };
  }
  if (!cfg.Restart) {
    cfg.Restart = [](const std::string& path) { return selfupdate::Restart(path); };
  }
}

void send(const Config& cfg, std::string stage, int64_t pct, std::string line) {
  if (cfg.Progress) {
    cfg.Progress(Event{std::move(stage), pct, std::move(line)});
  }
}

Result<std::string> get(const Context& ctx, const Config& cfg, const std::string& url, size_t limit,
                        const Received& progress) {
  auto left = timeLeft(ctx, cfg);
  if (!left) {
    return fail(left.error());
  }
  http::ClientOptions options = cfg.HTTP;
  options.timeout = *left;
  options.maxBody = limit + (size_t{64} << 10);  // the check below names the limit itself
  // timeLeft saw the stop request only before the transfer began, so it is looked at again as data
  // arrives. The captures are references to this call's arguments, so the callback must not be
  // kept after get returns.
  options.onBody = [&](size_t received, std::optional<size_t> total) -> Status {
    if (ctx.stop.stop_requested()) {
      return fail("the update was cancelled");
    }
    if (received > limit) {
      return fail(format("%s is larger than %d bytes", url, limit));
    }
    if (progress) {
      progress(received, total);
    }
    return {};
  };
  http::ClientRequest req{.method = "GET", .url = url};
  req.headers.set("User-Agent", kUserAgent);
  auto got = http::fetch(req, options);
  if (!got) {
    return fail(got.error());
  }
  // Anything but 200 is an error, other success codes included, because the callers need a body.
  if (got->status != 200) {
    return fail(format("%s: %s", url, statusLine(got->status)));
  }
  return std::move(got->body);
}

Result<Release> latestRelease(const Context& ctx, const Config& cfg) {
  auto body =
      get(ctx, cfg, cfg.Server + "/api/v1/repos/" + cfg.Repo + "/releases/latest", kListingLimit);
  if (!body) {
    return fail(
        Error(format("checking for a new release: %s", body.error().message()), body.error()));
  }
  auto parsed = json::parse(*body);
  if (!parsed || !parsed->is_object()) {
    // Two failures meet here: text that does not parse, and valid JSON of another kind, such as an
    // array. Only the first has a parser error to pass on.
    Error why = parsed ? Error("the listing is not a JSON object") : parsed.error();
    return fail(Error("reading the latest release: " + why.message(), why));
  }
  const auto& o = parsed->get_object();
  Release r{textOf(o, "tag_name"), flagOf(o, "prerelease"), flagOf(o, "draft"), {}};
  if (const auto* assets = o.if_contains("assets"); assets != nullptr && assets->is_array()) {
    for (const auto& a : assets->get_array()) {
      // Items that are not objects are skipped, while an object lacking a name or address is kept
      // with empty text in that field.
      if (a.is_object()) {
        r.Assets.push_back(
            {textOf(a.get_object(), "name"), textOf(a.get_object(), "browser_download_url")});
      }
    }
  }
  return r;
}

}  // namespace detail

Result<Latest> Check(const Context& ctx, Config cfg) {
  detail::applyDefaults(cfg);
  auto r = detail::latestRelease(ctx, cfg);
  if (!r) {
    return fail(r.error());
  }
  // Drafts and prereleases are not offered: the answer is an empty tag with Newer false, not an
  // error.
  if (r->Draft || r->Prerelease) {
    return Latest{};
  }
  // The tag is returned even when it is not newer. With v1.4.2 running, a listed v1.5.0 gives
  // Newer true, and v1.4.2 gives the tag with Newer false.
  return Latest{r->Tag, newerVersion(r->Tag, cfg.Current)};
}

}  // namespace lf::selfupdate
