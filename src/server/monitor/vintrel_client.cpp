/*
 * Sends requests to the monitoring server and turns each answer into a status or a value. Alerts
 * and monitor calls share one helper that adds the address, key and guard options; topic messages
 * build their own request, as they carry header texts and a plain body. Each answer then passes
 * one of two status rules, and a body is parsed only once its rule has accepted the answer.
 */
#include "server/monitor/vintrel_client.hpp"

#include "base/format.hpp"
#include "base/text.hpp"

namespace lf::vintrel {

namespace {

// How much of an answer's body a failure shows.
constexpr size_t kShownBody = 300;

// The paths appended start with "/", so a base that kept its own would produce "//api".
std::string baseOf(const Endpoint& at) {
  std::string base = at.base;
  while (!base.empty() && base.back() == '/') {
    base.pop_back();
  }
  return base;
}

// A monitor id from the server, as one path segment whatever it holds.
std::string pathSegment(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : text) {
    // A plain char may be negative for bytes above 127, and the shift below would then index
    // outside the table. As unsigned, "/" is 0x2F, giving indexes 2 and 15 and so "%2F"; an id
    // containing it remains one segment.
    auto u = static_cast<unsigned char>(c);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out += c;
    } else {
      out += '%';
      out += kHex[u >> 4];
      out += kHex[u & 15];
    }
  }
  return out;
}

// The start of an answer's body, printable, for a message.
std::string bodyStart(const std::string& body) {
  std::string out = cutValidUTF8(body, kShownBody);
  for (char& c : out) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      c = ' ';
    }
  }
  // Trimming comes last so that control characters at either end, by now spaces, are removed too.
  return trimmed(out);
}

// A null jsonBody sends no body. Callers that judge by the status alone pass false for readBody.
Result<http::ClientResponse> call(const Endpoint& at, const std::string& method,
                                  const std::string& path, const std::string* jsonBody,
                                  bool readBody) {
  http::ClientRequest req;
  req.method = method;
  req.url = baseOf(at) + path;
  // Sent on every call, bodiless GET and DELETE included: the monitoring server expects it.
  req.headers.set("Content-Type", "application/json");
  if (jsonBody != nullptr) {
    req.body = *jsonBody;
  }
  req.headers.set("Authorization", "Bearer " + at.token);
  // Works on a copy because readBody differs from call to call while the endpoint is shared and
  // const.
  netguard::Options guard = at.guard;
  guard.readBody = readBody;
  return netguard::fetch(req, guard);
}

// The rule for alerts and topics: a refused key either way, any other failure by its status.
Status judgePush(const Result<http::ClientResponse>& answer) {
  // A failed fetch has no status to read, so this test must come first.
  if (!answer) {
    return fail(answer.error());
  }
  if (answer->status == 401 || answer->status == 403) {
    return fail(std::string(kRejectedKey));
  }
  // A redirect that gets this far is a failure too: 204 passes, 302 does not.
  if (answer->status >= 300) {
    return fail(format("Vintrel answered %s", http::statusLine(*answer)));
  }
  return {};
}

// The rule for monitor calls: a key without administrator rights is told apart, and the start
// of the body says what else went wrong.
Status judgeMonitor(const Result<http::ClientResponse>& answer, bool goneIsFine = false) {
  if (!answer) {
    return fail(answer.error());
  }
  if (answer->status == 401) {
    return fail(std::string(kRejectedKey));
  }
  if (answer->status == 403) {
    return fail(std::string(kNeedsAdminKey));
  }
  // Must precede the general test, which would report the 404 as a failure. Only deletion asks for
  // this.
  if (goneIsFine && answer->status == 404) {
    return {};
  }
  if (answer->status > 299) {
    return fail(
        format("Vintrel answered %s %s", http::statusLine(*answer), bodyStart(answer->body)));
  }
  return {};
}

Result<json::Value> parsed(const std::string& body) {
  auto v = json::parse(body);
  if (!v) {
    return fail(errorf("Vintrel's answer is not JSON: %w", v.error()));
  }
  return v;
}

}  // namespace

std::string headerValue(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // Compared as unsigned, bytes from 0x80 up are not mistaken for control characters, so UTF-8
    // text passes unchanged.
    auto u = static_cast<unsigned char>(c);
    // Dropping the carriage return makes a CR LF pair one space instead of two: "a\r\nb" becomes
    // "a b".
    if (c == '\r') {
      continue;
    }
    out += (u < 0x20 || u == 0x7f) ? ' ' : c;
  }
  return out;
}

Status postAlert(const Endpoint& at, const std::string& alertJSON) {
  return judgePush(call(at, "POST", "/api/v1/alerts", &alertJSON, false));
}

Status publish(const Endpoint& at, const TopicMessage& message) {
  http::ClientRequest req;
  req.method = "POST";
  // Encoding keeps a topic containing "/" or "?" from changing the path or starting a query.
  req.url = baseOf(at) + "/" + pathSegment(message.topic);
  req.headers.set("Title", headerValue(message.title));
  req.headers.set("Priority", headerValue(message.priority));
  req.headers.set("Tags", headerValue(message.tags));
  // Leaves the header out altogether for a topic used without a key; the shared helper would send
  // "Bearer " with nothing after it.
  if (!at.token.empty()) {
    req.headers.set("Authorization", "Bearer " + at.token);
  }
  req.body = message.body;
  netguard::Options guard = at.guard;
  guard.readBody = false;
  return judgePush(netguard::fetch(req, guard));
}

Result<std::vector<json::Value>> listMonitors(const Endpoint& at) {
  auto answer = call(at, "GET", "/api/v1/monitors", nullptr, true);
  // Passing this rule also proves that the answer holds a response, which the use of answer->body
  // below relies on.
  if (auto judged = judgeMonitor(answer); !judged) {
    return fail(judged.error());
  }
  auto v = parsed(answer->body);
  if (!v) {
    return fail(v.error());
  }
  if (!v->is_array()) {
    return fail("Vintrel's monitor list is not a JSON list");
  }
  return std::vector<json::Value>(v->get_array().begin(), v->get_array().end());
}

Result<std::string> createMonitor(const Endpoint& at, const json::Value& monitor) {
  std::string body = json::encode(monitor);
  auto answer = call(at, "POST", "/api/v1/monitors", &body, true);
  if (auto judged = judgeMonitor(answer); !judged) {
    return fail(judged.error());
  }
  auto v = parsed(answer->body);
  if (!v) {
    return fail(v.error());
  }
  const json::Value* id = v->is_object() ? v->get_object().if_contains("id") : nullptr;
  // An answer without a usable id counts as a failure even though the monitor may have been
  // created, because the caller finds the monitor again only by the id it stores.
  if (id == nullptr || !id->is_string() || id->get_string().empty()) {
    return fail("Vintrel's answer names no monitor id");
  }
  return std::string(id->get_string());
}

Status updateMonitor(const Endpoint& at, const std::string& id, const json::Value& monitor) {
  std::string body = json::encode(monitor);
  // The body is read only to explain a failure; on success its content is ignored.
  return judgeMonitor(call(at, "PUT", "/api/v1/monitors/" + pathSegment(id), &body, true));
}

Status deleteMonitor(const Endpoint& at, const std::string& id) {
  // Accepting a 404 lets reconcile forget the id. Otherwise a monitor removed by hand would fail
  // again on every run.
  return judgeMonitor(call(at, "DELETE", "/api/v1/monitors/" + pathSegment(id), nullptr, true),
                      true);
}

}  // namespace lf::vintrel
