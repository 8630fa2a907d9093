/*
 * Runs one HTTP request at a time on a libcurl multi handle, so that another thread can cut it
 * short. send() sets up the easy handle, drives the transfer in a loop while onHeader and onBody
 * fill a Sink on its stack, and then turns the outcome into an answer or an error. Besides the
 * multi handle, the threads share the atomic aborted_ flag; once set it is not cleared again, so
 * an aborted Client refuses further requests.
 */
#include "standins/client.hpp"

#include <curl/curl.h>

#include "base/format.hpp"

namespace lf::standins {

namespace {

struct Sink {
  Received answer;
  bool tooLarge = false;
};

size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* sink = static_cast<Sink*>(user);
  size_t len = size * n;
  // libcurl takes a return value other than len as a write error, so the 0 ends the transfer, and
  // tooLarge lets send() tell this case from other failures. A body of exactly kMaxAnswerBody
  // bytes still passes.
  if (sink->answer.body.size() + len > kMaxAnswerBody) {
    sink->tooLarge = true;
    return 0;
  }
  sink->answer.body.append(data, len);
  return len;
}

// Turns " text/html\r\n", the part of a raw header line after its colon, into "text/html".
std::string_view trimEnds(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == '\r' || s.back() == '\n' || s.back() == ' ')) {
    s.remove_suffix(1);
  }
  return s;
}

size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* sink = static_cast<Sink*>(user);
  std::string_view line(data, size * n);
  // A status line starts the header of a (possibly interim) answer: keep only the last one.
  if (line.starts_with("HTTP/")) {
    sink->answer.headers.clear();
  } else if (size_t colon = line.find(':'); colon != std::string_view::npos) {
    sink->answer.headers.emplace_back(std::string(line.substr(0, colon)),
                                      std::string(trimEnds(line.substr(colon + 1))));
  }
  return size * n;
}

void setOptions(CURL* easy, const Call& call, curl_slist* headers, Sink& sink) {
  curl_easy_setopt(easy, CURLOPT_URL, call.url.c_str());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http");
  curl_easy_setopt(easy, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(call.timeout.count()));
  if (call.method == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else if (call.method != "GET") {
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, call.method.c_str());
  }
  if (!call.body.empty() || call.method == "POST" || call.method == "PUT") {
    // libcurl does not copy the body, so call.body must stay unchanged until the transfer ends.
    // The explicit size lets a body contain zero bytes.
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, call.body.data());
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(call.body.size()));
  }
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &sink);
}

}  // namespace

Client::Client() : multi_(curl_multi_init()), easy_(curl_easy_init()) {}

Client::~Client() {
  curl_easy_cleanup(static_cast<CURL*>(easy_));
  curl_multi_cleanup(static_cast<CURLM*>(multi_));
}

void Client::abort() {
  // The flag is set before the wake-up so that the woken loop in send() sees it. A wake-up sent
  // while nothing polls makes the next curl_multi_poll return at once, so it is not lost.
  aborted_.store(true);
  curl_multi_wakeup(static_cast<CURLM*>(multi_));
}

Result<Received> Client::send(const Call& call) {
  auto* multi = static_cast<CURLM*>(multi_);
  auto* easy = static_cast<CURL*>(easy_);
  if (aborted_.load()) {
    return fail("request aborted");
  }
  // Reset keeps the open connection, so consecutive polls reuse it.
  curl_easy_reset(easy);
  // No "Expect: 100-continue" round trip before a body.
  curl_slist* headers = curl_slist_append(nullptr, "Expect:");
  for (const auto& [name, value] : call.headers) {
    headers = curl_slist_append(headers, (name + ": " + value).c_str());
  }
  Sink sink;
  setOptions(easy, call, headers, sink);
  curl_multi_add_handle(multi, easy);
  int running = 1;
  while (running > 0 && !aborted_.load()) {
    if (curl_multi_perform(multi, &running) != CURLM_OK || running == 0) {
      break;
    }
    curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
  }
  // Stays a failure unless a finished message for this handle arrives, for instance when
  // curl_multi_perform itself fails.
  CURLcode result = CURLE_ABORTED_BY_CALLBACK;
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
    if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) {
      result = msg->data.result;
    }
  }
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &sink.answer.status);
  // Comes after the result and status are read and before the header list is freed, which the
  // transfer may use until here. It also lets the next send() add the same handle again.
  curl_multi_remove_handle(multi, easy);
  curl_slist_free_all(headers);
  if (aborted_.load()) {
    return fail("request aborted");
  }
  if (sink.tooLarge) {
    return fail(
        format("%s %s: answer larger than %d bytes", call.method, call.url, kMaxAnswerBody));
  }
  if (result != CURLE_OK) {
    return fail(format("%s %s: %s", call.method, call.url, curl_easy_strerror(result)));
  }
  return std::move(sink.answer);
}

std::pair<std::string, std::string> bearerHeader(std::string_view token) {
  return {"Authorization", "Bearer " + std::string(token)};
}

}  // namespace lf::standins
