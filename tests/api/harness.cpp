/*
 * Runs a real server on a loopback port over a temporary data directory and sends it requests
 * through libcurl. Starting creates the Server, builds a router from the given table or the
 * standard routes, and puts an HttpServer in front; stopping undoes this in reverse. The directory
 * and options survive a stop, so restart finds the same data on a new port, and startAgain, called
 * after stop, on the old one. Calls pass through a single function that fills a Reply from two
 * callbacks, on a fresh handle each time or on the one a KeptConnection holds.
 */
#include "api/harness.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <random>
#include <stdexcept>

#include "base/crypto.hpp"

namespace lf::test {

namespace fs = std::filesystem;

TempDir::TempDir() {
  path_ = (fs::temp_directory_path() / ("lanterfell-test-" + randHex(8))).string();
  fs::create_directories(path_);
}

TempDir::~TempDir() {
  // With an error code remove_all reports failure without throwing, which would end the process
  // from a destructor. A directory that cannot be removed is left behind.
  std::error_code ec;
  fs::remove_all(path_, ec);
}

std::string TempDir::file(std::string_view name) const { return (fs::path(path_) / name).string(); }

// onHeader stores names in lower case, so the name asked for is lowered too. An absent header and
// an empty one both give an empty string.
std::string Reply::header(std::string_view name) const {
  std::string key(name);
  for (char& c : key) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  auto it = headers.find(key);
  return it == headers.end() ? std::string() : it->second;
}

// A body that is not JSON gives a default Value, so check the status or body first where that
// matters.
json::Value Reply::json() const {
  auto v = json::parse(body);
  return v ? *v : json::Value();
}

namespace {

// A body may arrive in several pieces, hence the append. Returning any other count makes libcurl
// abort the transfer.
size_t onBody(char* data, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

// Called once for each header line. The status line and the closing blank line have no colon and
// are skipped. "Content-Type: text/html\r\n" is stored as "content-type" with "text/html"; a
// repeated header keeps only its last value.
size_t onHeader(char* data, size_t size, size_t n, void* user) {
  std::string_view line(data, size * n);
  size_t colon = line.find(':');
  if (colon != std::string_view::npos) {
    std::string name(line.substr(0, colon));
    for (char& c : name) {
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ')) {
      value.remove_prefix(1);
    }
    while (!value.empty() && (value.back() == '\n' || value.back() == '\r')) {
      value.remove_suffix(1);
    }
    static_cast<Reply*>(user)->headers[name] = std::string(value);
  }
  return size * n;
}

}  // namespace

namespace {

// Below the system's range of ports for outgoing connections (32768 and up): a server restarted
// on its port finds it free again, where a port of that range may meanwhile have become the local
// end of one of the many connections the tests open.
constexpr uint16_t kFirstTestPort = 15000;
// pick() % 17000 gives at most 16999, so ports run from 15000 to 31999.
constexpr uint16_t kTestPorts = 17000;

// The probe socket is closed again, so the port is free only at that moment and not reserved. If
// no socket can be made, bind fails as well and the port counts as taken.
bool bindsOn(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return bound;
}

}  // namespace

uint16_t freePort() {
  // The generator is shared between threads and not safe without the lock. Its random seed keeps
  // test processes running side by side from trying the same ports in step.
  static std::mutex mu;
  static std::mt19937 pick{std::random_device{}()};
  std::lock_guard lock(mu);
  for (int tries = 0; tries < 1000; ++tries) {
    auto port = static_cast<uint16_t>(kFirstTestPort + pick() % kTestPorts);
    if (bindsOn(port)) {
      return port;
    }
  }
  throw std::runtime_error("no free loopback port for a test server");
}

Reply request(const std::string& method, const std::string& url, const std::string& body,
              const Headers& headers) {
  return requestFrom("", method, url, body, headers);
}

namespace {

// One request on the handle, which keeps its connection open for the next one when the server
// lets it.
Reply perform(CURL* curl, const std::string& source, const std::string& method,
              const std::string& url, const std::string& body, const Headers& headers) {
  Reply reply;
  // Clears the last request's options, which still point at its freed header list and its Reply,
  // but keeps the open connection.
  curl_easy_reset(curl);
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  // The "host!" prefix makes libcurl read the rest as an address, not as an interface name.
  std::string local = "host!" + source;
  if (!source.empty()) {
    curl_easy_setopt(curl, CURLOPT_INTERFACE, local.c_str());
  }
  // Keeps a proxy set in the environment out of the loopback requests.
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 60L);
  // With HEAD as a mere custom method libcurl would wait for the body that Content-Length
  // announces.
  if (method == "HEAD") {
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  // An empty POST or PUT still gets a body of length zero. libcurl does not copy the bytes, so
  // body must live until the transfer ends.
  if (!body.empty() || method == "POST" || method == "PUT") {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  }
  curl_slist* list = nullptr;
  // An empty value removes the header, so libcurl does not pause before a large body to wait for
  // the server's 100 reply.
  list = curl_slist_append(list, "Expect:");
  for (const auto& [k, v] : headers) {
    list = curl_slist_append(list, (k + ": " + v).c_str());
  }
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &reply);
  // After a failed transfer the status keeps its initial value, while the body may hold what had
  // arrived.
  if (curl_easy_perform(curl) == CURLE_OK) {
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
  }
  curl_slist_free_all(list);
  return reply;
}

}  // namespace

Reply requestFrom(const std::string& source, const std::string& method, const std::string& url,
                  const std::string& body, const Headers& headers) {
  CURL* curl = curl_easy_init();
  Reply reply = perform(curl, source, method, url, body, headers);
  curl_easy_cleanup(curl);
  return reply;
}

KeptConnection::KeptConnection() : curl_(curl_easy_init()) {}

KeptConnection::~KeptConnection() { curl_easy_cleanup(curl_); }

Reply KeptConnection::call(const std::string& method, const std::string& url,
                           const std::string& body, const Headers& headers) {
  return perform(curl_, "", method, url, body, headers);
}

Options TestServer::testOptions() {
  Options o;
  // A fixed test key keeps the data directory free of a generated key file.
  o.MasterKey = "test master key";
  o.Version = "v0.0.0-test";
  // A test that locks the database file from outside sees the refusal without a long wait.
  o.StoreBusyTime = std::chrono::milliseconds(500);
  o.CheckSaveMarks = true;
  return o;
}

TestServer::TestServer(Options options, RouteTable table)
    : dir_(std::make_unique<TempDir>()), options_(std::move(options)), table_(std::move(table)) {
  start();
}

TestServer::~TestServer() { stop(); }

void TestServer::start(uint16_t port) {
  auto s = Server::New(dir_->path(), options_);
  if (!s) {
    ADD_FAILURE() << "server did not start: " << s.error().message();
    throw std::runtime_error(s.error().message());
  }
  server_ = std::move(*s);
  // The table is called anew at each start because its handlers may hold references to this
  // Server.
  auto router = routerFor(*server_, table_ ? table_(*server_) : routes(*server_));
  http_ = std::make_unique<http::HttpServer>(router, server_->hub(),
                                             http::ServerOptions{2, 2, std::chrono::seconds(10)});
  // A fresh port another process took between its check and this listen is replaced.
  auto listening = http_->listen("127.0.0.1:" + std::to_string(port == 0 ? freePort() : port));
  // Up to twenty ports are tried in all. A port asked for by number is not replaced, since
  // startAgain must come back on the same one.
  for (int tries = 1; !listening && port == 0 && tries < 20; ++tries) {
    listening = http_->listen("127.0.0.1:" + std::to_string(freePort()));
  }
  if (!listening) {
    throw std::runtime_error(listening.error().message());
  }
  port_ = *listening;
  http_->start();
}

// The HTTP side goes first because its handlers use the server. The null checks let the destructor
// run after an explicit stop.
void TestServer::stop() {
  if (http_) {
    http_->stop();
    http_.reset();
  }
  if (server_) {
    server_->Close();
    server_.reset();
  }
}

void TestServer::restart() {
  stop();
  start();
}

void TestServer::startAgain() { start(port_); }

std::string TestServer::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

Reply TestServer::call(const std::string& method, std::string_view path, const std::string& body,
                       const Headers& headers) {
  return request(method, url(path), body, headers);
}

}  // namespace lf::test
