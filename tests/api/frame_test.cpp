// The HTTP frame against the real server: fallback, embedded pages and their headers, HEAD, and
// the reply and request conventions every handler shares (through a route table of our own).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <charconv>
#include <stdexcept>
#include <tuple>

#include "api/harness.hpp"
#include "server/http/pages.hpp"
#include "server/http/reply.hpp"

namespace lf::test {
namespace {

// expectPage compares these as exact values, so a changed directive in the policy fails the tests,
// while a header sent besides these goes unnoticed.
const std::vector<std::pair<std::string, std::string>> kPageHeaders = {
    {"Content-Type", "text/html; charset=utf-8"},
    {"Cache-Control", "no-store"},
    {"X-Frame-Options", "DENY"},
    {"X-Content-Type-Options", "nosniff"},
    {"Referrer-Policy", "no-referrer"},
    {"Content-Security-Policy",
     "default-src 'self'; script-src 'self' 'unsafe-inline'; style-src 'self' 'unsafe-inline'; "
     "frame-ancestors 'none'"},
};

// An absent header reads as an empty string from Reply::header and fails like a wrong value, since
// no expected value is empty.
void expectPage(const Reply& r, std::string_view page, const std::string& what) {
  EXPECT_EQ(r.status, 200) << what;
  for (const auto& [name, value] : kPageHeaders) {
    EXPECT_EQ(r.header(name), value) << what << ": " << name;
  }
  // EXPECT_TRUE keeps a mismatch from printing two whole pages into the test log.
  EXPECT_TRUE(r.body == page) << what << ": the page bytes differ";
}

TEST(Frame, DashboardPathsServeTheDashboardWhateverTheMethod) {
  TestServer ts;
  // An empty embedded page would equal an empty reply body and the comparison would prove nothing,
  // so the test stops here in that case.
  ASSERT_FALSE(pages::dashboard().empty());
  for (std::string path :
       {"/", "/apps", "/resources", "/sites", "/domains", "/mail-egress", "/alerts", "/access",
        "/logs", "/account", "/server/edges", "/server/organizations", "/server/users",
        "/server/sso", "/server/settings", "/server/alerts", "/server/audit"}) {
    expectPage(ts.call("GET", path), pages::dashboard(), "GET " + path);
  }
  // The other methods are tried on the root path alone.
  for (std::string method : {"POST", "PUT", "DELETE", "PATCH"}) {
    expectPage(ts.call(method, "/"), pages::dashboard(), method + " /");
  }
}

TEST(Frame, SignInPageServesForAnyResourceID) {
  TestServer ts;
  ASSERT_FALSE(pages::signin().empty());
  // The test creates no resource, so the page has to come back without the ID being known.
  for (std::string path : {"/auth/r/anything", "/auth/r/0123456789ab"}) {
    expectPage(ts.call("GET", path), pages::signin(), path);
  }
}

TEST(Frame, UnmatchedPathsAnswerPlain404) {
  TestServer ts;
  // Near misses of the page paths: a trailing slash, a further segment, a bare prefix, a capital
  // letter. Unlike the dashboard, the sign-in page is bound to its method, so a POST to it ends
  // here too.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"GET", "/apps/"},   {"GET", "/apps/x"},      {"GET", "/server"},
      {"GET", "/Apps"},    {"GET", "/api/nothing"}, {"POST", "/api/nothing/at/all"},
      {"DELETE", "/api/"}, {"POST", "/auth/r/x"},   {"GET", "/auth/r"},
  };
  for (const auto& [method, path] : cases) {
    Reply r = ts.call(method, path);
    EXPECT_EQ(r.status, 404) << method << " " << path;
    EXPECT_EQ(r.body, "404 page not found\n") << method << " " << path;
    EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8") << method << " " << path;
  }
}

// Sends the request text on a fresh connection and reads until the server closes it.
std::string rawExchange(const TestServer& ts, const std::string& text) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) {
    return {};
  }
  // A server that leaves the connection open ends the read after ten seconds instead of hanging
  // the test.
  timeval limit{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(ts.port());
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string out;
  // A failed connect or a short send returns the empty string, which then fails the caller's
  // checks on the text.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::send(fd, text.data(), text.size(), 0) == static_cast<ssize_t>(text.size())) {
    char buf[4096];
    ssize_t n;
    // recv gives 0 when the server closes and -1 on timeout or error. Both end the loop and keep
    // what has arrived, so requests should carry "Connection: close" to avoid the wait.
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) {
      out.append(buf, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  return out;
}

// Header names may come in either case, so the text is lowered before searching. The cast to
// unsigned char matters because tolower is undefined for negative char values.
std::string lowerText(std::string s) {
  for (char& c : s) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return s;
}

// Uses a raw socket because libcurl does not read a body after a HEAD request, so stray bytes
// would not show in a Reply.
TEST(Frame, HeadAnswersWithTheHeadersOfGetAndNoBody) {
  TestServer ts;
  const std::vector<std::pair<std::string, std::string_view>> cases = {
      {"/auth/r/anything", pages::signin()},
      {"/apps", pages::dashboard()},
  };
  for (const auto& [path, page] : cases) {
    std::string raw = rawExchange(
        ts, "HEAD " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    size_t end = raw.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos) << path << ": no complete header in " << raw;
    // The two extra characters keep the line break of the last header, so a search for "\r\nname:
    // value\r\n" also matches when that header comes last.
    std::string head = lowerText(raw.substr(0, end + 2));
    EXPECT_TRUE(head.starts_with("http/1.1 200 ")) << path << ": " << head;
    // The length announced is that of the page a GET would return, although none of it is sent.
    EXPECT_NE(head.find("\r\ncontent-length: " + std::to_string(page.size()) + "\r\n"),
              std::string::npos)
        << path << ": " << head;
    EXPECT_NE(head.find("\r\nx-frame-options: deny\r\n"), std::string::npos) << path;
    // The blank line's four characters start at end, so a reply without a body is exactly end + 4
    // bytes long.
    EXPECT_EQ(raw.size(), end + 4) << path << ": bytes after the header";
  }
}

// ---- conventions shared by every handler ---------------------------------------------------

// A small record for decoding request bodies.
struct Probe {
  // The default is a visible word so that a test can tell a field left alone from one set to an
  // empty text.
  std::string Name = "unchanged";
  int64_t Count = 0;
};

// The unnamed pointer only selects the overload by type and is not read. The expected replies list
// the fields in this order.
constexpr auto fieldsOf(const Probe*) {
  return std::tuple{json::field("name", &Probe::Name), json::field("count", &Probe::Count)};
}

struct Peer {
  std::string IP;
  std::string Bearer;
};

constexpr auto fieldsOf(const Peer*) {
  return std::tuple{json::field("ip", &Peer::IP), json::field("bearer", &Peer::Bearer)};
}

// Passed to TestServer in place of the standard routes. The handlers use no server state, hence
// the unnamed parameter.
std::vector<ApiRoute> conventionRoutes(Server&) {
  return {
      {"GET", "/t/fail", asPublic([](http::Request& req, http::Response& res) {
         fail(res, 409, req.queryValue("msg"));
       })},
      {"POST", "/t/decode", asPublic([](http::Request& req, http::Response& res) {
         Probe p;
         // On failure decode has already written the 400 reply, so the handler must return without
         // writing another.
         if (!decode(res, req, p)) {
           return;
         }
         writeJSON(res, 200, p);
       })},
      {"GET", "/t/peer", asPublic([](http::Request& req, http::Response& res) {
         writeJSON(res, 200, Peer{clientIP(req), bearer(req)});
       })},
      {"GET", "/t/throw", asPublic([](http::Request&, http::Response& res) {
         // Set before the throw so that the test can check that it does not reach the client.
         res.headers.set("X-Half", "done");
         throw std::runtime_error("broken invariant");
       })},
  };
}

void expectJSONHeaders(const Reply& r, const std::string& what) {
  EXPECT_EQ(r.header("Content-Type"), "application/json") << what;
  EXPECT_EQ(r.header("Cache-Control"), "no-store") << what;
}

// One text covers wrong types, broken JSON and a body over the limit.
const std::string kBadBody = R"({"error":"Invalid request body"})"
                             "\n";

TEST(Conventions, FailRepliesWithTheMessageCapitalised) {
  TestServer ts(TestServer::testOptions(), conventionRoutes);
  // Only the first letter changes: "some lower message" becomes "Some lower message", "3 apples"
  // stays as it is, and an empty message stays empty. The queries are percent-encoded because they
  // go into the URL unchanged.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"some%20lower%20message", "Some lower message"},
      {"Already%20upper", "Already upper"},
      {"3%20apples", "3 apples"},
      {"", ""},
  };
  for (const auto& [query, text] : cases) {
    Reply r = ts.call("GET", "/t/fail?msg=" + query);
    EXPECT_EQ(r.status, 409) << query;
    EXPECT_EQ(r.body, R"({"error":")" + text + "\"}\n") << query;
    expectJSONHeaders(r, query);
  }
}

TEST(Conventions, AHandlerThatThrowsAnswersTheJSONErrorAndTheServerGoesOn) {
  TestServer ts(TestServer::testOptions(), conventionRoutes);
  Reply r = ts.call("GET", "/t/throw");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, R"({"error":"Internal server error"})"
                    "\n");
  EXPECT_TRUE(r.header("X-Half").empty()) << "nothing of the broken reply is sent";
  expectJSONHeaders(r, "throw");
  // A further request on the same server shows that the exception did not take it down.
  EXPECT_EQ(ts.call("GET", "/t/fail?msg=next").status, 409);
}

TEST(Conventions, DecodeReadsOneObjectIntoTheRecord) {
  TestServer ts(TestServer::testOptions(), conventionRoutes);
  // Field names match in any case, unknown fields are skipped, null leaves the default, and what
  // follows the first object is ignored. A field that is not sent keeps its default, as count 0 in
  // the last case.
  const std::vector<std::pair<std::string, std::string>> accepted = {
      {R"({"name":"a","count":2})", R"({"name":"a","count":2})"},
      {R"({"NAME":"a","Count":2,"extra":{"x":[1]}})", R"({"name":"a","count":2})"},
      {R"({"name":null,"count":1})", R"({"name":"unchanged","count":1})"},
      {R"({"name":"a"} {"name":"b"})", R"({"name":"a","count":0})"},
  };
  for (const auto& [body, echo] : accepted) {
    Reply r = ts.call("POST", "/t/decode", body);
    EXPECT_EQ(r.status, 200) << body;
    EXPECT_EQ(r.body, echo + "\n") << body;
    expectJSONHeaders(r, body);
  }
  // Each of these is refused whole: values of the wrong type, a fraction for an integer, a cut-off
  // object, an empty body, and JSON that is not an object.
  for (std::string body : {R"({"name":5})", R"({"count":"2"})", R"({"count":1.5})",
                           R"({"name":"a")", "", "not json", R"([{"name":"a"}])", "\"a\""}) {
    Reply r = ts.call("POST", "/t/decode", body);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(r.body, kBadBody) << body;
    expectJSONHeaders(r, body);
  }
}

// A POST whose body is sent in chunks of 64 KiB, so the server learns its size only by reading.
std::string chunkedPost(const std::string& path, std::string_view body) {
  std::string text = "POST " + path +
                     " HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n"
                     "Connection: close\r\n\r\n";
  constexpr size_t kChunk = 65536;
  // Each chunk is its size in hex, a line break, the bytes and another line break; a chunk of size
  // zero ends the body. A body of 1048577 bytes gives sixteen chunks marked "10000" and one marked
  // "1".
  for (size_t at = 0; at < body.size(); at += kChunk) {
    std::string_view part = body.substr(at, kChunk);
    char size[20];
    // to_chars writes no terminator, so the text is appended up to the pointer it returns.
    text.append(size, std::to_chars(size, size + sizeof size, part.size(), 16).ptr);
    text += "\r\n";
    text += part;
    text += "\r\n";
  }
  return text + "0\r\n\r\n";
}

TEST(Conventions, DecodeTakesABodyOfOneMebibyteAndNoMore) {
  TestServer ts(TestServer::testOptions(), conventionRoutes);
  constexpr size_t kLimit = 1048576;
  const std::string open = R"({"name":")";
  const std::string close = R"("})";
  // The opening takes 9 bytes and the closing 2, so the name has 1048565 letters and the whole
  // body exactly 1048576.
  std::string name(kLimit - open.size() - close.size(), 'x');
  std::string exact = open + name + close;
  std::string over = open + "x" + name + close;
  ASSERT_EQ(exact.size(), kLimit);
  ASSERT_EQ(over.size(), kLimit + 1);

  const std::vector<std::tuple<std::string, long, std::string>> cases = {
      {exact, 200, open + name + R"(","count":0})" + "\n"},
      {over, 400, kBadBody},
  };
  for (const auto& [body, status, reply] : cases) {
    Reply r = ts.call("POST", "/t/decode", body);
    EXPECT_EQ(r.status, status) << body.size() << " bytes";
    EXPECT_TRUE(r.body == reply) << body.size() << " bytes: " << r.body.substr(0, 80);
    // Without a length in advance the limit holds just the same.
    std::string raw = rawExchange(ts, chunkedPost("/t/decode", body));
    EXPECT_TRUE(raw.starts_with("HTTP/1.1 " + std::to_string(status) + " "))
        << "chunked, " << body.size() << " bytes: " << raw.substr(0, 80);
    // The reply has to follow the blank line directly and in full, so a reply that is itself
    // chunked would fail here.
    EXPECT_TRUE(raw.ends_with("\r\n\r\n" + reply))
        << "chunked, " << body.size() << " bytes: " << raw.substr(0, 200);
  }
}

TEST(Conventions, BearerTokenAndClientAddress) {
  TestServer ts(TestServer::testOptions(), conventionRoutes);
  // Exactly "Bearer " is cut off, with that case and one space, so a second space stays in the
  // token. With any other form here the whole header value comes back.
  const std::vector<std::pair<Headers, std::string>> cases = {
      {{}, ""},
      {{{"Authorization", "Bearer x"}}, "x"},
      {{{"Authorization", "Bearer  x"}}, " x"},
      {{{"Authorization", "bearer x"}}, "bearer x"},
      {{{"Authorization", "BEARER x"}}, "BEARER x"},
      {{{"Authorization", "Bearerx"}}, "Bearerx"},
      {{{"Authorization", "Basic dTpw"}}, "Basic dTpw"},
  };
  for (const auto& [headers, token] : cases) {
    Reply r = ts.call("GET", "/t/peer", "", headers);
    EXPECT_EQ(r.status, 200) << token;
    EXPECT_EQ(r.body, R"({"ip":"127.0.0.1","bearer":")" + token + "\"}\n") << token;
  }
}

}  // namespace
}  // namespace lf::test
