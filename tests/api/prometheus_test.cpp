// The metrics endpoint read by the real Prometheus: a Prometheus started on a loopback port
// with a one-second scrape and the bearer token scrapes the real server, the target is up and
// series read back through Prometheus' query API carry the right values, two mappings of one
// name as two series. promtool checks the document. Prometheus writes only into the test's
// temporary directory and is killed at the end.

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "api/fixtures.hpp"

extern char** environ;

namespace lf::test {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kToken = "prometheus-scrape-token";

// A child program working in `cwd`, standard input from `input` and both outputs into `log`;
// killed and reaped when the object goes.
class Program {
 public:
  Program(const std::vector<std::string>& args, const std::string& cwd, const std::string& input,
          const std::string& log) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, input.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    std::vector<std::string> argText = args;
    std::vector<char*> argv;
    for (std::string& a : argText) {
      argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
      pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Program() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  bool started() const { return pid_ > 0; }
  // The exit status once it ended by itself; -1 when it was killed or could not start.
  int wait() {
    int status = 0;
    if (pid_ <= 0 || ::waitpid(pid_, &status, 0) != pid_) {
      return -1;
    }
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
};

std::string fileText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Two mappings named "web" with their own totals, and an edge that is in contact.
void publishTwoWebs(TestServer& ts, const std::string& org) {
  changeState(ts, [&](state& st) {
    model::Edge e;
    e.ID = "e1";
    e.Name = "edge";
    e.LastSeen = Time::now();
    st.Edges.push_back(e);
    for (const auto& [id, bytes] :
         {std::pair{"m1", int64_t{1500000}}, std::pair{"m2", int64_t{42}}}) {
      model::Mapping m;
      m.ID = id;
      m.OrgID = org;
      m.Name = "web";
      m.Proto = "http";
      m.EdgeID = "e1";
      m.Enabled = true;
      st.Mappings.push_back(m);
      st.Totals[id] = Total{1, bytes, 0};
    }
  });
}

TEST(Prometheus, PromtoolReadsTheDocumentWithoutComplaint) {
  Options o = TestServer::testOptions();
  o.MetricsToken = std::string(kToken);
  TwoOrgs net{TestServer(o)};
  publishTwoWebs(net.ts, net.org);
  Reply r = net.ts.call("GET", "/metrics", "", bearerOf(std::string(kToken)));
  ASSERT_EQ(r.status, 200);
  TempDir work;
  std::ofstream(work.file("metrics.txt")) << r.body;
  Program check({"/usr/bin/promtool", "check", "metrics"}, work.path(), work.file("metrics.txt"),
                work.file("promtool.log"));
  ASSERT_TRUE(check.started()) << "promtool is missing; run scripts/install-deps";
  EXPECT_EQ(check.wait(), 0) << fileText(work.file("promtool.log"));
  EXPECT_EQ(fileText(work.file("promtool.log")), "");
}

// The result vector of an instant query, or null when the query failed.
json::Value query(uint16_t port, const std::string& promql) {
  std::string escaped;
  for (unsigned char c : promql) {
    char hex[4];
    std::snprintf(hex, sizeof hex, "%%%02X", c);
    escaped += std::isalnum(c) != 0 ? std::string(1, static_cast<char>(c)) : std::string(hex);
  }
  Reply r =
      request("GET", "http://127.0.0.1:" + std::to_string(port) + "/api/v1/query?query=" + escaped);
  if (r.status != 200) {
    return nullptr;
  }
  return r.json().at("data").at("result");
}

// The series' id label → its value, for a query's result vector.
std::map<std::string, std::string> valuesByID(const json::Value& result) {
  std::map<std::string, std::string> out;
  if (!result.is_array()) {
    return out;
  }
  for (const json::Value& s : result.as_array()) {
    out[std::string(s.at("metric").at("id").as_string())] =
        std::string(s.at("value").as_array()[1].as_string());
  }
  return out;
}

TEST(Prometheus, ARealPrometheusScrapesTheServerWithTheToken) {
  Options o = TestServer::testOptions();
  o.MetricsToken = std::string(kToken);
  TwoOrgs net{TestServer(o)};
  publishTwoWebs(net.ts, net.org);

  TempDir work;
  uint16_t port = freePort();
  ASSERT_NE(port, 0);
  std::ofstream(work.file("prometheus.yml")) << "global:\n"
                                                "  scrape_interval: 1s\n"
                                                "  scrape_timeout: 1s\n"
                                                "scrape_configs:\n"
                                                "  - job_name: lanterfell\n"
                                                "    authorization:\n"
                                                "      type: Bearer\n"
                                                "      credentials: "
                                             << kToken
                                             << "\n"
                                                "    static_configs:\n"
                                                "      - targets: ['127.0.0.1:"
                                             << net.ts.port() << "']\n";
  Program prometheus({"/usr/bin/prometheus", "--config.file=" + work.file("prometheus.yml"),
                      "--storage.tsdb.path=" + work.file("data"),
                      "--web.listen-address=127.0.0.1:" + std::to_string(port), "--log.level=warn"},
                     work.path(), "/dev/null", work.file("prometheus.log"));
  ASSERT_TRUE(prometheus.started()) << "prometheus is missing; run scripts/install-deps";

  const std::string up = "up{job=\"lanterfell\"}";
  bool scraped = waitUntil(
      [&] {
        json::Value r = query(port, up);
        return r.is_array() && !r.as_array().empty() &&
               r.as_array()[0].at("value").as_array()[1].as_string() == "1";
      },
      30s);
  ASSERT_TRUE(scraped) << fileText(work.file("prometheus.log"));

  EXPECT_EQ(valuesByID(query(port, "lanterfell_port_bytes_in_total{port=\"web\"}")),
            (std::map<std::string, std::string>{{"m1", "1500000"}, {"m2", "42"}}));
  EXPECT_EQ(valuesByID(query(port, "lanterfell_edge_up")),
            (std::map<std::string, std::string>{{"e1", "1"}}));
  json::Value orgs = query(port, "lanterfell_orgs");
  ASSERT_TRUE(orgs.is_array() && orgs.as_array().size() == 1) << orgs;
  EXPECT_EQ(orgs.as_array()[0].at("value").as_array()[1].as_string(), "2");
}

}  // namespace
}  // namespace lf::test
