#include "base/smtp.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "base/curldeadline.hpp"
#include "base/format.hpp"
#include "base/hostport.hpp"
#include "base/ipaddr.hpp"
#include "base/text.hpp"

namespace lf::smtp {

namespace {

constexpr size_t kMaxHost = 253;

// libcurl's global set-up, once per process before the first handle.
bool curlReady() {
  // The outcome is kept, so a failed set-up makes later submissions fail too.
  static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return ready;
}

// Admits no character that could end the host part of the URL, such as a slash, colon or @. IPv6
// literals therefore fail here and are accepted by canonicalIP in refusal.
bool hostName(std::string_view host) {
  if (host.empty() || host.size() > kMaxHost) {
    return false;
  }
  return std::all_of(host.begin(), host.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_';
  });
}

// Every line ending as CRLF: a lone CR or LF becomes CRLF, CRLF stays.
std::string withCRLF(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 16);
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\r') {
      out += "\r\n";
      // Skips the LF of a pair, so that CR LF LF becomes two line endings, not three.
      if (i + 1 < text.size() && text[i + 1] == '\n') {
        ++i;
      }
    } else if (c == '\n') {
      out += "\r\n";
    } else {
      out += c;
    }
  }
  return out;
}

// What is still to be sent; a view, so the message must outlive the transfer.
struct Upload {
  std::string_view rest;
};

// With 10 bytes left and room for 4, successive calls return 4, 4, 2 and then 0, which tells
// libcurl the upload is over.
size_t readUpload(char* buffer, size_t size, size_t count, void* user) {
  auto* up = static_cast<Upload*>(user);
  size_t n = std::min(size * count, up->rest.size());
  std::memcpy(buffer, up->rest.data(), n);
  up->rest.remove_prefix(n);
  return n;
}

// The server's refusal, read from libcurl's protocol trace: the last reply that was neither a
// success nor an intermediate step, with the command it answered. A later good reply clears it
// (libcurl goes on after some refusals, EHLO to HELO for one); nothing after QUIT counts, as
// that only closes the connection. Only a command's verb is kept, never its arguments or a SASL
// response: those carry the password.
class Refusal {
 public:
  static int trace(CURL*, curl_infotype type, char* data, size_t size, void* self) {
    auto* r = static_cast<Refusal*>(self);
    if (!r->closing_ && type == CURLINFO_HEADER_OUT) {
      r->sent(std::string_view(data, size));
    } else if (!r->closing_ && type == CURLINFO_HEADER_IN) {
      r->received(std::string_view(data, size));
    }
    return 0;
  }

  bool refused() const { return !refusal_.empty(); }
  // "refused MAIL: 553 5.7.1 sender not allowed here"
  std::string text() const { return format("refused %s: %s", refusedStep_, refusal_); }

 private:
  static constexpr size_t kMaxReply = 512;

  // A line that starts with no known verb continues AUTH (a SASL response) and keeps its step.
  void sent(std::string_view command) {
    static constexpr std::string_view kVerbs[] = {"EHLO", "HELO", "STARTTLS", "AUTH", "MAIL",
                                                  "RCPT", "DATA", "RSET",     "NOOP", "QUIT"};
    std::string_view verb = command.substr(0, command.find_first_of(" \r\n"));
    if (std::find(std::begin(kVerbs), std::end(kVerbs), verb) != std::end(kVerbs)) {
      step_ = std::string(verb);
      closing_ = verb == "QUIT";
    }
  }

  void received(std::string_view line) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
      line.remove_suffix(1);
    }
    if (done_) {
      reply_.clear();
    }
    // Kept printable and short: the text ends up in messages and logs.
    if (reply_.size() < kMaxReply) {
      if (!reply_.empty()) {
        reply_ += ' ';
      }
      for (char c : line.substr(0, kMaxReply - reply_.size())) {
        reply_ += (c >= 0x20 && c < 0x7f) ? c : '?';
      }
    }
    bool coded = line.size() >= 3 && std::all_of(line.begin(), line.begin() + 3,
                                                 [](char c) { return c >= '0' && c <= '9'; });
    done_ = coded && (line.size() == 3 || line[3] == ' ');
    if (!done_) {
      return;
    }
    if (line[0] >= '1' && line[0] <= '3') {
      refusal_.clear();
      if (line.starts_with("354")) {
        step_ = "the message";  // the next reply answers the message itself
      }
      return;
    }
    refusal_ = reply_;
    refusedStep_ = step_;
  }

  std::string step_ = "the connection";  // what the next reply answers
  std::string reply_;
  bool done_ = true;
  bool closing_ = false;
  std::string refusal_;
  std::string refusedStep_;
};

struct CurlFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

std::string refusedInClear(const Submission& s) {
  return format(
      "won't send the mail password to %s over an unencrypted connection: choose mode "
      "starttls or tls, with a mail server that supports it",
      s.host);
}

// What is refused before any byte goes out.
Status refusal(const Submission& s, bool guardPassword) {
  if (!hostName(s.host) && !canonicalIP(s.host)) {
    return fail(format("the mail server %q is not a host name or IP address", s.host));
  }
  constexpr std::string_view kNotPlain =
      "the %s address %q holds a line break, control character or angle bracket";
  if (!plainAddress(s.from)) {
    return fail(format(kNotPlain, "sender", s.from));
  }
  if (!plainAddress(s.to)) {
    return fail(format(kNotPlain, "recipient", s.to));
  }
  // Only the mode without TLS can be refused up front; whether the server offers STARTTLS is known
  // only once connected.
  if (guardPassword && s.security == Security::None) {
    return fail(refusedInClear(s));
  }
  return {};
}

// Where to connect, how long to try, TLS and the login.
void setConnection(CURL* c, const Submission& s, const std::string& url, bool guardPassword) {
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "smtp,smtps");
  // Ignores proxy settings from the environment as well.
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  // Keeps libcurl from using signals for time-outs, which does not work in a program with several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(s.connectTimeout.count()));
  long tls = CURLUSESSL_NONE;
  if (s.security == Security::ImplicitTLS) {
    tls = CURLUSESSL_ALL;
  } else if (s.security == Security::StartTLS) {
    // Without STARTTLS on offer the password would go out in clear: then stop after EHLO.
    tls = guardPassword ? CURLUSESSL_ALL : CURLUSESSL_TRY;
  }
  curl_easy_setopt(c, CURLOPT_USE_SSL, tls);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  // 2 demands that the certificate match the host name, not just that its chain verifies.
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!s.caFile.empty()) {
    curl_easy_setopt(c, CURLOPT_CAINFO, s.caFile.c_str());
  }
  if (!s.user.empty()) {
    curl_easy_setopt(c, CURLOPT_USERNAME, s.user.c_str());
    curl_easy_setopt(c, CURLOPT_PASSWORD, s.pass.c_str());
    // Limits the login to PLAIN; the next option sends the credentials along with the AUTH
    // command, without waiting for a further prompt.
    curl_easy_setopt(c, CURLOPT_LOGIN_OPTIONS, "AUTH=PLAIN");
    curl_easy_setopt(c, CURLOPT_SASL_IR, 1L);
  }
}

// Sender, the one recipient and the message to upload.
void setEnvelope(CURL* c, const Submission& s, curl_slist* rcpt, Upload& up) {
  // Left unset, libcurl sends the empty sender <>.
  if (!s.from.empty()) {
    curl_easy_setopt(c, CURLOPT_MAIL_FROM, s.from.c_str());
  }
  // libcurl keeps this pointer without copying the list, so the caller must hold the list until
  // the transfer ends.
  curl_easy_setopt(c, CURLOPT_MAIL_RCPT, rcpt);
  curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(c, CURLOPT_READFUNCTION, readUpload);
  curl_easy_setopt(c, CURLOPT_READDATA, &up);
  // The size counts the text after its line endings were converted, which is what readUpload
  // delivers.
  curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(up.rest.size()));
}

}  // namespace

bool isLoopbackHost(std::string_view host) {
  if (lower(host) == "localhost") {
    return true;
  }
  auto ip = canonicalIP(host);
  return ip && (*ip == "::1" || ip->starts_with("127."));
}

bool plainAddress(std::string_view address) {
  return std::none_of(address.begin(), address.end(), [](char c) {
    // Where char is signed, bytes from 0x80 up would compare as negative and be refused; the cast
    // lets UTF-8 addresses through. An empty address passes too.
    auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f || c == '<' || c == '>';
  });
}

Status submit(const Submission& s) {
  // A password crosses the network only inside TLS.
  const bool guardPassword = !s.user.empty() && !isLoopbackHost(s.host);
  if (auto refused = refusal(s, guardPassword); !refused) {
    return refused;
  }
  if (!curlReady()) {
    return fail("libcurl could not be initialised");
  }
  // Outlives the handle: closing the connection (QUIT) is bounded by it too.
  CurlDeadline deadline(s.timeout);
  std::unique_ptr<CURL, CurlFree> curl(curl_easy_init());
  if (!curl) {
    return fail("libcurl could not make a handle");
  }
  const std::string address = joinHostPort(s.host, std::to_string(s.port));
  // The path is the name sent with EHLO.
  const std::string url =
      (s.security == Security::ImplicitTLS ? "smtps://" : "smtp://") + address + "/localhost";
  setConnection(curl.get(), s, url, guardPassword);
  deadline.install(curl.get());
  std::unique_ptr<curl_slist, CurlFree> rcpt(curl_slist_append(nullptr, s.to.c_str()));
  const std::string message = withCRLF(s.message);
  Upload up{message};
  setEnvelope(curl.get(), s, rcpt.get(), up);
  char detail[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(curl.get(), CURLOPT_ERRORBUFFER, detail);
  Refusal refusal;
  curl_easy_setopt(curl.get(), CURLOPT_DEBUGFUNCTION, &Refusal::trace);
  curl_easy_setopt(curl.get(), CURLOPT_DEBUGDATA, &refusal);
  curl_easy_setopt(curl.get(), CURLOPT_VERBOSE, 1L);

  CURLcode rc = curl_easy_perform(curl.get());
  curl.reset();
  if (rc == CURLE_OK) {
    return {};  // delivered, even when the server then left QUIT unanswered
  }
  if (deadline.expired()) {
    return fail(format("mail server %s did not finish within %d seconds", address,
                       std::chrono::duration_cast<std::chrono::seconds>(s.timeout).count()));
  }
  if (refusal.refused()) {
    return fail(format("mail server %s %s", address, refusal.text()));
  }
  if (rc == CURLE_USE_SSL_FAILED && guardPassword) {
    return fail(refusedInClear(s));
  }
  std::string why = detail[0] != '\0' ? std::string(detail) : curl_easy_strerror(rc);
  return fail(format("mail server %s: %s", address, why));
}

}  // namespace lf::smtp
