/*
 * Sends one HTTP request through a libcurl easy handle and collects the answer. fetch first checks
 * the URL, its target and the request, then puts a Transfer on its stack and hands a pointer to it
 * to the header, body, socket and resolver callbacks. Those can only return codes to libcurl, so
 * they leave their reasons in the Transfer, and outcome combines these with libcurl's result.
 * clientTarget uses the same URL parsing as fetch, so a caller that inspects a target sees the
 * host and port that fetch will use.
 */
#include "base/http/client.hpp"

#include <curl/curl.h>
#include <sys/socket.h>

#include <algorithm>
#include <charconv>
#include <memory>
#include <mutex>
#include <new>

#include "base/format.hpp"
#include "base/text.hpp"

namespace lf::http {

namespace {

constexpr size_t kMaxURL = 8192;
constexpr size_t kMaxRequestHeaderBytes = 64 << 10;
// What a peer may send before the body: enough for any honest answer.
constexpr size_t kMaxAnswerHeaderBytes = 64 << 10;
constexpr size_t kMaxAnswerHeaderLines = 128;
// Error texts can carry bytes from the peer; they are cut to this and made printable.
constexpr size_t kMaxErrorText = 300;
// A reason phrase ends up in messages people read; an honest one is a few words.
constexpr size_t kMaxReason = 100;

// One deleter serves four libcurl types: the pointer's type picks the overload and with it the
// matching free function.
struct CurlFree {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
  void operator()(char* s) const { curl_free(s); }
};
using EasyHandle = std::unique_ptr<CURL, CurlFree>;
using UrlHandle = std::unique_ptr<CURLU, CurlFree>;
using SlistHandle = std::unique_ptr<curl_slist, CurlFree>;
using CurlText = std::unique_ptr<char, CurlFree>;

// Global set-up must not run twice at once, so threads that make their first request together wait
// here for one of them to finish it.
void initCurl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Each control byte is replaced by one space, so the length set by the cut does not grow. Bytes
// from 0x80 up stay as they are, which keeps multi-byte UTF-8 whole.
std::string printable(std::string_view text) {
  std::string out = cutValidUTF8(text, kMaxErrorText);
  for (char& c : out) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      c = ' ';
    }
  }
  return out;
}

bool isTokenChar(char c) {
  static constexpr std::string_view kSpecials = "!#$%&'*+-.^_`|~";
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         kSpecials.find(c) != std::string_view::npos;
}

// CR and LF are among the refused bytes: a value holding them could end its line and start another
// header. Tab and bytes from 0x80 up pass.
bool isFieldValue(std::string_view v) {
  return std::none_of(v.begin(), v.end(), [](char c) {
    auto b = static_cast<unsigned char>(c);
    return (b < 0x20 && b != '\t') || b == 0x7f;
  });
}

// Runs before any connection exists, so a bad request costs no traffic. The method is limited to 1
// to 16 capitals because setMethod gives it to libcurl as it stands.
Status checkRequest(const ClientRequest& r) {
  bool methodOK =
      !r.method.empty() && r.method.size() <= 16 &&
      std::all_of(r.method.begin(), r.method.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
  if (!methodOK) {
    return fail(format("invalid request method %q", r.method.substr(0, 32)));
  }
  size_t bytes = 0;
  for (const auto& [name, value] : r.headers.list()) {
    if (name.empty() || !std::all_of(name.begin(), name.end(), isTokenChar) ||
        !isFieldValue(value)) {
      return fail(format("invalid request header %q", name.substr(0, 64)));
    }
    bytes += name.size() + value.size() + 4;
  }
  if (bytes > kMaxRequestHeaderBytes) {
    return fail("request headers are too large");
  }
  return {};
}

Result<UrlHandle> parseURL(std::string_view text) {
  // libcurl reads the text as a C string, so with a NUL inside it would parse a shorter URL than
  // the one the caller gave.
  if (text.size() > kMaxURL || text.find('\0') != std::string_view::npos) {
    return fail("invalid URL: too long or holds a NUL byte");
  }
  UrlHandle u(curl_url());
  if (!u) {
    return fail("invalid URL: out of memory");
  }
  std::string s(text);
  // With no flags set, libcurl neither guesses nor fills in a scheme, so "example.com/x" fails
  // here.
  if (CURLUcode uc = curl_url_set(u.get(), CURLUPART_URL, s.c_str(), 0); uc != CURLUE_OK) {
    return fail(format("invalid URL: %s", curl_url_strerror(uc)));
  }
  return u;
}

Result<std::string> urlPart(CURLU* u, CURLUPart part, unsigned flags) {
  char* raw = nullptr;
  CURLUcode uc = curl_url_get(u, part, &raw, flags);
  // Takes ownership before the result is checked, so the text libcurl allocated is freed on both
  // paths; the caller gets a copy.
  CurlText text(raw);
  if (uc != CURLUE_OK || raw == nullptr) {
    return fail(format("invalid URL: %s", curl_url_strerror(uc)));
  }
  return std::string(raw);
}

Result<ClientTarget> targetOf(CURLU* u) {
  auto scheme = urlPart(u, CURLUPART_SCHEME, 0);
  auto host = urlPart(u, CURLUPART_HOST, 0);
  // The flag makes libcurl supply the scheme's port, 443 for https, when the URL names none.
  // Without it such a URL would be an error.
  auto port = urlPart(u, CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!scheme || !host || !port) {
    return fail(!scheme ? scheme.error() : !host ? host.error() : port.error());
  }
  if (*scheme != "http" && *scheme != "https") {
    return fail(format("invalid URL: unsupported scheme %q", *scheme));
  }
  ClientTarget t{*scheme, *host, 0, std::nullopt};
  // libcurl leaves the brackets on an IPv6 host. They come off before parseIP sees the text and
  // before pinEntry builds on it; "[v6]" becomes "v6".
  if (t.host.size() > 2 && t.host.front() == '[' && t.host.back() == ']') {
    t.host = t.host.substr(1, t.host.size() - 2);
  }
  if (std::any_of(t.host.begin(), t.host.end(), [](char c) { return c & 0x80; })) {
    return fail("invalid URL: the host name must be ASCII (its xn-- form)");
  }
  // Parsing into a 16-bit port makes 65536 and above a range error, and the end check refuses
  // digits followed by other text.
  auto [end, ec] = std::from_chars(port->data(), port->data() + port->size(), t.port);
  if (ec != std::errc() || end != port->data() + port->size() || t.port == 0) {
    return fail("invalid URL: bad port");
  }
  t.literal = parseIP(t.host);
  return t;
}

// What the callbacks of one transfer share; lives on fetch's stack for the transfer.
struct Transfer {
  const ClientOptions& options;
  ClientResponse response{};
  size_t headerBytes = 0;
  size_t headerLines = 0;
  std::optional<Error> fault{};  // why a callback stopped the transfer
  std::optional<Error> veto{};   // the gate's first refusal
  // Marks onBody's deliberate stop, which libcurl reports with the same CURLE_WRITE_ERROR as a
  // real failure.
  bool bodySkipped = false;
};

void takeHeaderLine(Transfer& t, std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
    line.remove_suffix(1);
  }
  if (line.starts_with("HTTP/")) {
    t.response.headers = Headers();  // a new answer: an interim 1xx one is forgotten
    // In "HTTP/1.1 404 Not Found" the spaces are at 8 and 12, so the reason is "Not Found". With
    // no second space the reason stays empty. The number itself is not read here: outcome asks
    // libcurl for it.
    size_t code = line.find(' ');
    size_t reason = code == std::string_view::npos ? code : line.find(' ', code + 1);
    t.response.reason =
        reason == std::string_view::npos ? "" : trimmed(printable(line.substr(reason + 1)));
    t.response.reason = cutValidUTF8(t.response.reason, kMaxReason);
    return;
  }
  size_t colon = line.find(':');
  // Drops the blank line that ends the headers, and lines that start with a space or tab: a
  // continuation is not joined to the header before it.
  if (line.empty() || line[0] == ' ' || line[0] == '\t' || colon == std::string_view::npos) {
    return;
  }
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
    value.remove_prefix(1);
  }
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) {
    value.remove_suffix(1);
  }
  t.response.headers.add(line.substr(0, colon), value);
}

// No exception may cross libcurl's C frames: the callbacks stop the transfer instead.
size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  size_t n = size * count;
  // The counts are not reset when a new status line arrives, so interim answers share one budget
  // with the final one.
  t.headerBytes += n;
  if (t.headerBytes > kMaxAnswerHeaderBytes || ++t.headerLines > kMaxAnswerHeaderLines) {
    t.fault = Error("the answer's headers are too large");
    // A return that differs from the bytes offered makes libcurl end the transfer; outcome then
    // reports the fault instead of libcurl's general write error.
    return 0;
  }
  try {
    takeHeaderLine(t, std::string_view(data, n));
  } catch (const std::bad_alloc&) {
    t.fault = Error("out of memory reading the answer");
    return 0;
  }
  return n;
}

// The Content-Length of the answer, when it has a well-formed one.
std::optional<size_t> announcedLength(const ClientResponse& r) {
  std::string_view text = r.headers.get("Content-Length");
  size_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // The whole text must be a number that fits: "120" gives 120, while "120 bytes" or an
  // overflowing value counts as not announced.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return n;
}

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  size_t n = size * count;
  // Stops at the first piece of the body, when the headers are already in. An answer without a
  // body simply ends by itself.
  if (!t.options.readBody) {
    t.bodySkipped = true;
    return 0;
  }
  // Compares with the room left instead of adding, so nothing can overflow; the body never exceeds
  // maxBody, so the subtraction cannot wrap. With a limit of 100 and 90 bytes held, 10 more pass
  // and 11 fail.
  if (n > t.options.maxBody - t.response.body.size()) {
    t.fault = Error(format("the answer's body is larger than %d bytes", t.options.maxBody));
    return 0;
  }
  try {
    t.response.body.append(data, n);
    if (t.options.onBody && n > 0) {
      if (Status st = t.options.onBody(t.response.body.size(), announcedLength(t.response)); !st) {
        t.fault = st.error();
        return 0;
      }
    }
  } catch (const std::bad_alloc&) {
    t.fault = Error("out of memory reading the answer");
    return 0;
  } catch (const std::exception& e) {
    // Also catches what the caller's onBody hook throws. It has to follow the bad_alloc handler,
    // which is the more specific type.
    t.fault = Error(e.what());
    return 0;
  }
  return n;
}

Status admitAddress(const Transfer& t, curlsocktype purpose, const curl_sockaddr& a) {
  if (purpose != CURLSOCKTYPE_IPCXN) {
    return fail("refused to open a socket that is not an outbound connection");
  }
  // Takes the address from the structure libcurl is about to connect with, not from a second
  // lookup, so the address judged is the address dialled. The caller's gate is asked last, only
  // about addresses that passed the list.
  auto ip = ipFromSockaddr(&a.addr, a.addrlen);
  if (!ip) {
    return fail("refused to dial an address that is neither IPv4 nor IPv6");
  }
  const auto& only = t.options.addresses;
  if (only && std::find(only->begin(), only->end(), *ip) == only->end()) {
    return fail(format("refused to dial %s: not an address given for the host", ipText(*ip)));
  }
  return t.options.admit ? t.options.admit(*ip) : Status{};
}

curl_socket_t onOpenSocket(void* user, curlsocktype purpose, curl_sockaddr* a) {
  auto& t = *static_cast<Transfer*>(user);
  try {
    if (Status st = admitAddress(t, purpose, *a); !st) {
      // Only the first refusal is kept. CURL_SOCKET_BAD fails just this attempt, and libcurl may
      // go on to the host's next address.
      if (!t.veto) {
        t.veto = st.error();
      }
      return CURL_SOCKET_BAD;
    }
    if (t.options.openSocket) {
      // The value is present: admitAddress has already refused an address that does not convert.
      auto ip = ipFromSockaddr(&a->addr, a->addrlen);
      return t.options.openSocket(a->family, a->socktype, a->protocol, *ip);
    }
    return socket(a->family, a->socktype, a->protocol);
  } catch (...) {
    t.fault = Error("the connection gate failed");
    return CURL_SOCKET_BAD;
  }
}

// Installed when the host's addresses were given: a lookup would mean the pin was missed.
int onResolverStart(void*, void*, void* user) {
  static_cast<Transfer*>(user)->fault =
      Error("refused to resolve a host whose addresses were given");
  return 1;
}

// curl_easy_setopt for many options, keeping the first failure.
class Setter {
 public:
  explicit Setter(CURL* h) : h_(h) {}
  template <class V>
  void operator()(CURLoption option, V value) {
    // curl_easy_setopt is variadic and converts nothing, so V must be exactly the type the option
    // expects. That is why callers write 1L or cast to curl_off_t.
    CURLcode rc = curl_easy_setopt(h_, option, value);
    if (rc != CURLE_OK && first_ == CURLE_OK) {
      first_ = rc;
    }
  }
  CURLcode result() const { return first_; }

 private:
  CURL* h_;
  CURLcode first_ = CURLE_OK;
};

// Zero must not get through: libcurl takes 0 as its own default for the connect phase and as no
// limit at all for the whole request.
long millis(std::chrono::milliseconds d) { return std::max<long>(1, static_cast<long>(d.count())); }

// The empty proxy text matters: leaving the option unset would let libcurl read proxy variables
// from the environment. Signals are off because libcurl's signal-based time-outs do not suit a
// program with several threads.
void setTransport(Setter& set, Transfer& t) {
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  set(CURLOPT_FOLLOWLOCATION, 0L);
  set(CURLOPT_PROXY, "");
  set(CURLOPT_NOPROXY, "*");
  set(CURLOPT_FORBID_REUSE, 1L);
  set(CURLOPT_FRESH_CONNECT, 1L);
  set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  set(CURLOPT_CONNECTTIMEOUT_MS, millis(t.options.connectTimeout));
  set(CURLOPT_TIMEOUT_MS, millis(t.options.timeout));
  set(CURLOPT_OPENSOCKETFUNCTION, onOpenSocket);
  set(CURLOPT_OPENSOCKETDATA, static_cast<void*>(&t));
  set(CURLOPT_HEADERFUNCTION, onHeader);
  set(CURLOPT_HEADERDATA, static_cast<void*>(&t));
  set(CURLOPT_WRITEFUNCTION, onBody);
  if (t.options.onBody) {
    set(CURLOPT_BUFFERSIZE, 64L * 1024);
  }
  set(CURLOPT_WRITEDATA, static_cast<void*>(&t));
}

// A request other than HEAD or a GET without a body goes out the way a POST does, with the verb
// replaced when it differs. libcurl keeps a pointer to the body and does not copy it, so the
// request must stay unchanged until the transfer ends. Giving the size lets the body hold NUL
// bytes.
void setMethod(Setter& set, const ClientRequest& r) {
  if (r.method == "GET" && r.body.empty()) {
    set(CURLOPT_HTTPGET, 1L);
    return;
  }
  if (r.method == "HEAD") {
    set(CURLOPT_NOBODY, 1L);
    return;
  }
  set(CURLOPT_POSTFIELDS, r.body.data());
  set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body.size()));
  if (r.method != "POST") {
    set(CURLOPT_CUSTOMREQUEST, r.method.c_str());
  }
}

// The request's headers as libcurl lines, without the interim "100 Continue" round trip and
// telling the server the connection ends with this answer.
SlistHandle headerLines(const Headers& headers) {
  // A name with a bare colon tells libcurl to leave out a header it would otherwise add by itself;
  // Content-Type below uses the same form.
  curl_slist* list = curl_slist_append(nullptr, "Expect:");
  list = list ? curl_slist_append(list, "Connection: close") : nullptr;
  for (const auto& [name, value] : headers.list()) {
    // "Name;" is libcurl's way to send a header with an empty value.
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    list = list ? curl_slist_append(list, line.c_str()) : nullptr;
  }
  if (headers.all("Content-Type").empty()) {
    list = list ? curl_slist_append(list, "Content-Type:") : nullptr;
  }
  return SlistHandle(list);
}

// "host:port:addr,addr" for libcurl's resolve pin, IPv6 addresses in brackets.
std::string pinEntry(const ClientTarget& target, const std::vector<IPAddr>& addresses) {
  // Host and port must match what libcurl reads from the URL, or the pin is missed and
  // onResolverStart ends the transfer. Both come from the same parsed handle.
  std::string entry = target.host + ":" + std::to_string(target.port) + ":";
  for (size_t i = 0; i < addresses.size(); ++i) {
    if (i > 0) {
      entry += ',';
    }
    bool bracket = !addresses[i].v4;
    if (bracket) {
      entry += '[';
    }
    entry += ipText(addresses[i]);
    if (bracket) {
      entry += ']';
    }
  }
  return entry;
}

Result<ClientResponse> outcome(CURL* h, CURLcode rc, Transfer& t, const char* errorText) {
  // A recorded fault comes first because it names the cause, while rc only says that a callback
  // stopped the transfer.
  if (t.fault) {
    return fail(*t.fault);
  }
  if (rc == CURLE_WRITE_ERROR && t.bodySkipped) {
    rc = CURLE_OK;
  }
  if (rc != CURLE_OK) {
    curl_off_t connected = 0;
    curl_easy_getinfo(h, CURLINFO_CONNECT_TIME_T, &connected);
    // A connect time of zero means that no address connected, so the gate's refusal explains the
    // failure. If one address was refused but another connected and then failed, libcurl's own
    // error is the useful one.
    if (t.veto && connected == 0) {
      return fail(*t.veto);
    }
    return fail(printable(*errorText != '\0' ? errorText : curl_easy_strerror(rc)));
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  t.response.status = static_cast<int>(status);
  return std::move(t.response);
}

}  // namespace

std::string statusLine(const ClientResponse& response) {
  std::string line = std::to_string(response.status);
  return response.reason.empty() ? line : line + " " + response.reason;
}

Result<ClientTarget> clientTarget(std::string_view url) {
  auto u = parseURL(url);
  if (!u) {
    return fail(u.error());
  }
  return targetOf(u->get());
}

Result<ClientResponse> fetch(const ClientRequest& request, const ClientOptions& options) {
  initCurl();
  auto url = parseURL(request.url);
  if (!url) {
    return fail(url.error());
  }
  auto target = targetOf(url->get());
  if (!target) {
    return fail(target.error());
  }
  if (Status st = checkRequest(request); !st) {
    return fail(st.error());
  }
  // An empty list differs from an unset one: unset lets libcurl resolve the name, while empty
  // leaves nothing to dial.
  if (options.addresses && options.addresses->empty()) {
    return fail("no addresses to dial");
  }
  EasyHandle easy(curl_easy_init());
  SlistHandle headers = headerLines(request.headers);
  if (!easy || !headers) {
    return fail("could not start an HTTP request: out of memory");
  }
  Transfer t{.options = options};
  char errorText[CURL_ERROR_SIZE] = "";
  Setter set(easy.get());
  set(CURLOPT_CURLU, url->get());
  set(CURLOPT_ERRORBUFFER, static_cast<char*>(errorText));
  set(CURLOPT_HTTPHEADER, headers.get());
  setTransport(set, t);
  setMethod(set, request);
  // Declared outside the if because libcurl keeps the pointer without copying the list, which
  // therefore has to outlive curl_easy_perform.
  SlistHandle pin;
  // A literal host needs no lookup and so no pin; admitAddress still holds it to the list.
  if (options.addresses && !target->literal) {
    pin.reset(curl_slist_append(nullptr, pinEntry(*target, *options.addresses).c_str()));
    set(CURLOPT_RESOLVE, pin.get());
    set(CURLOPT_RESOLVER_START_FUNCTION, onResolverStart);
    set(CURLOPT_RESOLVER_START_DATA, static_cast<void*>(&t));
  }
  // Must come before the transfer: if the socket hook had failed to install, for example, the
  // request would go out without its address checks.
  if (set.result() != CURLE_OK) {
    return fail(format("could not set up an HTTP request: %s", curl_easy_strerror(set.result())));
  }
  CURLcode rc = curl_easy_perform(easy.get());
  return outcome(easy.get(), rc, t, errorText);
}

}  // namespace lf::http
