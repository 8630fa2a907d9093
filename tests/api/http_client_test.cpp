// The outbound HTTP client against a loopback stand-in that answers with hostile or unusual
// bytes, and requests it must refuse before sending anything.

#include "base/http/client.hpp"

#include <string>

#include <gtest/gtest.h>

#include "standins/http_standin.hpp"

namespace lf::http {
namespace {

using standins::CannedAnswer;
using standins::HttpStandin;

// Builds a complete answer whose size lies in its header: 2,000 fields of 54 to 57 bytes come to
// about 113,000 bytes, with an empty body.
std::string manyHeaders(int n) {
  std::string out = "HTTP/1.1 200 OK\r\n";
  for (int i = 0; i < n; ++i) {
    out += "X-Filler-" + std::to_string(i) + ": " + std::string(40, 'f') + "\r\n";
  }
  return out + "Content-Length: 0\r\n\r\n";
}

// The two body rows sit on either side of the limit: 16 bytes pass and 17 fail. With readBody off,
// a megabyte under the same limit succeeds and leaves the body empty.
TEST(HttpClient, AnswersAreBounded) {
  struct Case {
    std::string_view what;
    CannedAnswer answer;
    size_t maxBody;
    bool readBody;
    std::string error;  // empty: the request succeeds
    std::string body;
  };
  const Case cases[] = {
      {"body at the limit", {.body = std::string(16, 'b')}, 16, true, "", std::string(16, 'b')},
      {"body over the limit",
       {.body = std::string(17, 'b')},
       16,
       true,
       "the answer's body is larger than 16 bytes",
       ""},
      {"body left unread", {.body = std::string(1 << 20, 'b')}, 16, false, "", ""},
      {"header flood",
       {.raw = manyHeaders(2000)},
       16,
       true,
       "the answer's headers are too large",
       ""},
      {"no status line",
       {.raw = "hello\r\n\r\n"},
       16,
       true,
       "Received HTTP/0.9 when not allowed",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.what));
    HttpStandin peer(c.answer);
    auto got = fetch({.url = peer.url()}, {.maxBody = c.maxBody, .readBody = c.readBody});
    // An empty error marks a row that must succeed. The ASSERT forms end the test before a result
    // of the wrong kind is read.
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(got->status, 200);
      EXPECT_EQ(got->body, c.body);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
}

TEST(HttpClient, InterimAnswerIsForgotten) {
  HttpStandin peer(CannedAnswer{.raw = "HTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n"
                                       "HTTP/1.1 204 No Content\r\nX-Final:  yes \r\n\r\n"});
  auto got = fetch({.url = peer.url()}, {});
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->status, 204);
  EXPECT_EQ(got->headers.get("x-final"), "yes");
  EXPECT_EQ(got->headers.get("Link"), "");
}

TEST(HttpClient, RefusesBadRequestsBeforeConnecting) {
  HttpStandin peer;
  struct Case {
    ClientRequest request;
    std::string error;
  };
  Headers injected;
  // Written out as it is, this value would end its line and begin a second header, X-Injected.
  injected.add("X-Token", "a\r\nX-Injected: 1");
  Headers badName;
  badName.add("X Token", "a");
  const std::string port = std::to_string(peer.port());
  const Case cases[] = {
      {{.method = "GET /x", .url = peer.url()}, "invalid request method \"GET /x\""},
      {{.url = peer.url(), .headers = injected}, "invalid request header \"X-Token\""},
      {{.url = peer.url(), .headers = badName}, "invalid request header \"X Token\""},
      {{.url = "ftp://127.0.0.1:" + port + "/"}, "invalid URL: unsupported scheme \"ftp\""},
      {{.url = "gopher://127.0.0.1:" + port + "/"}, "invalid URL: unsupported scheme \"gopher\""},
      {{.url = "127.0.0.1:" + port}, "invalid URL: Unsupported URL scheme"},
      {{.url = std::string("http://127.0.0.1:") + port + std::string("/\0x", 3)},
       "invalid URL: too long or holds a NUL byte"},
      {{.url = "http://b\xc3\xbc"
               "cher.test:" +
               port + "/"},
       "invalid URL: the host name must be ASCII (its xn-- form)"},
  };
  for (const Case& c : cases) {
    auto got = fetch(c.request, {});
    ASSERT_FALSE(got) << c.request.url;
    EXPECT_EQ(got.error().message(), c.error) << c.request.url;
  }
  EXPECT_EQ(peer.connections(), 0);
}

}  // namespace
}  // namespace lf::http
