#pragma once
// Test harness: the real server on 127.0.0.1 port 0 with a temporary data directory, and a
// small HTTP client on libcurl. Each TestServer is independent; use one per test.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/http/server.hpp"
#include "base/json/codec.hpp"
#include "server/routes.hpp"

namespace lf::test {

// A fresh directory under the system's temporary folder, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(std::string_view name) const;

 private:
  std::string path_;
};

struct Reply {
  long status = 0;
  std::string body;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string header(std::string_view name) const;
  json::Value json() const;  // the body parsed; null when it is no JSON
};

// A loopback port nothing listens on right now, for programs that cannot be told to take port 0;
// 0 when none could be had.
uint16_t freePort();

using Headers = std::vector<std::pair<std::string, std::string>>;

// One request to a loopback URL; status 0 when the connection failed.
Reply request(const std::string& method, const std::string& url, const std::string& body = "",
              const Headers& headers = {});
// The same from another loopback source address (any of 127.0.0.0/8), as another client.
Reply requestFrom(const std::string& source, const std::string& method, const std::string& url,
                  const std::string& body = "", const Headers& headers = {});

// A client that keeps its connection to the server open between requests. The server hands each
// new connection to its I/O threads in turn and accepts on the first of them, so a request made
// from inside a handler that holds that thread gets through only on a connection already open.
class KeptConnection {
 public:
  KeptConnection();
  ~KeptConnection();
  KeptConnection(const KeptConnection&) = delete;
  KeptConnection& operator=(const KeptConnection&) = delete;
  Reply call(const std::string& method, const std::string& url, const std::string& body = "",
             const Headers& headers = {});

 private:
  void* curl_;
};

using RouteTable = std::function<std::vector<ApiRoute>(Server&)>;

class TestServer {
 public:
  // Starts on a new temporary data directory. With a table, serves that table instead of the
  // production routes.
  explicit TestServer(Options options = testOptions(), RouteTable table = nullptr);
  ~TestServer();

  static Options testOptions();

  Server& server() { return *server_; }
  const std::string& dir() const { return dir_->path(); }
  const Options& options() const { return options_; }
  // The loopback port it listens on now; a restart takes a new one.
  uint16_t port() const { return port_; }
  std::string url(std::string_view path) const;
  Reply call(const std::string& method, std::string_view path, const std::string& body = "",
             const Headers& headers = {});

  // Stops and starts again on the same data directory with the same options.
  void restart();
  void stop();
  // Starts again after stop() on the port it listened on before, as a server restarting in
  // place does, so a browser still showing its pages reaches it again.
  void startAgain();

 private:
  void start(uint16_t port = 0);

  std::unique_ptr<TempDir> dir_;
  Options options_;
  RouteTable table_;
  std::unique_ptr<Server> server_;
  std::unique_ptr<http::HttpServer> http_;
  uint16_t port_ = 0;
};

}  // namespace lf::test
