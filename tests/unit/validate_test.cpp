// Mapping validation as tables: each row edits a valid mapping, validates it against a small
// hand-built state and expects either one message or the normalised fields. The small helpers
// (tags, lists, addresses, labels) have tables of their own.

#include "server/network/validate.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/json/codec.hpp"
#include "server/network/netrules.hpp"

namespace lf {
namespace {

using Check = std::function<void(const model::Mapping&)>;

// Organization "o1" validates; "o2" owns things o1 must not use.
Org orgOne(bool allowLocal) {
  Org o;
  o.ID = "o1";
  o.Name = "One";
  // The flag reaches validation through the Org argument. The copy in the fixture's state stays
  // false, so rows that pass true also show that the argument is what counts.
  o.AllowLocal = allowLocal;
  return o;
}

// orgs decides who may use the edge: an empty list admits every organization, a filled one only
// those it names.
model::Edge edge(const std::string& id, std::vector<std::string> orgs) {
  model::Edge e;
  e.ID = id;
  e.Name = id;
  e.OrgIDs = std::move(orgs);
  return e;
}

// localEdge does two jobs: when it isn't empty it marks the site as local and names the edge the
// site belongs to. The fixture's local sites have no organization, so access to them depends on
// the edge and on AllowLocal.
model::Site site(const std::string& id, const std::string& orgID, const std::string& localEdge) {
  model::Site s;
  s.ID = id;
  s.OrgID = orgID;
  s.Name = id;
  s.Local = !localEdge.empty();
  s.EdgeID = localEdge;
  return s;
}

model::Domain domain(const std::string& orgID, const std::string& name) {
  model::Domain d;
  d.ID = "d-" + name;
  d.OrgID = orgID;
  d.Name = name;
  return d;
}

// Edges: e1 open to all, e2 only for o2, e3 only for o1. Sites: s1 (o1), s2 (o2), local sites
// l1 (of e1), l2 (of e2, which o1 may not use) and l9 (of an edge that is gone).
state fixture() {
  state st;
  st.Orgs = {orgOne(false)};
  st.Edges = {edge("e1", {}), edge("e2", {"o2"}), edge("e3", {"o1"})};
  st.Sites = {site("s1", "o1", ""), site("s2", "o2", ""), site("l1", "", "e1"),
              site("l2", "", "e2"), site("l9", "", "gone")};
  st.Domains = {domain("o1", "example.com"), domain("o2", "other.org")};
  // Each organization gets one role and one member. Access rows can then name something that
  // exists but belongs to the wrong organization, such as r2 or u2, and tell that from an id found
  // nowhere, such as "zz".
  st.Roles = {Role{"r1", "o1", "Admin", true, true}, Role{"r2", "o2", "Admin", true, true}};
  st.Members = {Member{"u1", "o1", "r1"}, Member{"u2", "o2", "r2"}};
  return st;
}

model::Target target(const std::string& siteID, const std::string& host, int64_t port) {
  model::Target t;
  t.SiteID = siteID;
  t.Host = host;
  t.Port = port;
  return t;
}

// The smallest mapping that validates. Most rows start from it and change one thing, so the
// expected message can only come from that edit. Name, BindIP and OrgID stay empty because
// validation fills them in.
model::Mapping tcp() {
  model::Mapping m;
  m.Proto = "tcp";
  m.EdgeID = "e1";
  m.Port = 8000;
  m.Targets = {target("s1", "127.0.0.1", 80)};
  m.Enabled = true;
  return m;
}

model::Mapping web(const std::string& proto = "https") {
  model::Mapping m = tcp();
  m.Proto = proto;
  // Only https starts on 443; web("tls") starts on port 80 like http, so a row that needs tls on
  // another port has to set it.
  m.Port = proto == "https" ? 443 : 80;
  // The name has to lie under example.com, the one domain the fixture gives to o1, or every row
  // built on this would be refused.
  m.Hostname = "app.example.com";
  return m;
}

// Takes the mapping by value and returns the edited copy, so one base can serve many rows. It is a
// template so that short lambdas with an auto parameter can be passed directly.
template <class F>
model::Mapping with(model::Mapping m, F edit) {
  edit(m);
  return m;
}

// A mapping already stored on an edge, as validation left it.
model::Mapping stored(const std::string& name, const std::string& proto, const std::string& bind,
                      int64_t port, int64_t portEnd = 0, const std::string& host = "",
                      const std::string& edgeID = "e1") {
  model::Mapping m = tcp();
  // The predictable id lets a row pose as the stored mapping: a new mapping with ID "id-db" is a
  // change to the one named "db".
  m.ID = "id-" + name;
  m.OrgID = "o1";
  m.Name = name;
  m.Proto = proto;
  m.EdgeID = edgeID;
  m.BindIP = bind;
  m.Port = port;
  m.PortEnd = portEnd;
  m.Hostname = host;
  return m;
}

model::Mapping redirecting(model::Mapping m) {
  m.RedirectHTTP = true;
  return m;
}

model::Rule rule(const std::string& action, const std::string& match, const std::string& value) {
  return model::Rule{action, match, value};
}

// A row with a message in want must be refused with exactly that message, and its check is not
// run. A row with an empty want must be accepted, and then check looks at the fields. Rows are
// filled by position, so one that sets others or allowLocal has to spell out the members before
// it, which explains the nullptr and {} entries.
struct Row {
  std::string name;
  model::Mapping in;
  std::string want;  // the message; empty when the mapping is accepted
  Check check = nullptr;
  std::vector<model::Mapping> others = {};
  bool allowLocal = false;
};

const std::string kTargetHostMsg = "every target needs a host (e.g. 127.0.0.1 or 192.168.1.20)";
const std::string kTargetPortMsg = "Target ports must be between 1 and 65535.";
const std::string kPublicPortMsg = "The public port must be between 1 and 65535.";
// Ports of a range map one to one: public port Port + k goes to target port Port + k of that
// target, so the last offset decides whether a target fits.
const std::string kRunPastMsg =
    "the target ports would run past 65535: each public port maps to the target port plus the "
    "same offset";
const std::string kBadHostMsg =
    "hostname looks invalid (use something like app.example.com or *.example.com)";
const std::string kWebProxyMsg =
    "the PROXY protocol is for tcp and tls ports (web ports already pass the client address in "
    "X-Forwarded-For)";
const std::string kFullAddressMsg = "Redirect to a full address such as https://www.example.com/.";
// One message covers three causes: more than 2048 bytes, white space or a dollar sign. A row that
// expects it should therefore have only one of them.
const std::string kDollarMsg =
    "The redirect address is too long or contains spaces or a dollar sign.";
const std::string kSelfMsg = "That redirect would send visitors back to the same address.";
// Two values outside 5 to 3600 are accepted as well: -1 turns the check off, and 0, which
// untouched mappings carry, passes unchanged.
const std::string kHealthMsg = "The health check interval must be 5 to 3600 seconds, or off.";

// These rows also fix the order of the first checks: tags, protocol, edge, redirect, targets.
// Where an edit breaks two things at once, the expected message belongs to the check that has to
// come first.
std::vector<Row> shapeRows() {
  return {
      {"name is trimmed", with(tcp(), [](auto& m) { m.Name = "  My db \t"; }), "",
       [](const model::Mapping& m) { EXPECT_EQ(m.Name, "My db"); }},
      {"tags are normalised",
       with(tcp(),
            [](auto& m) {
              // "A" repeats "a" and is dropped. The third tag loses its outer spaces and its inner
              // run shrinks to one, so {"a", "a b"} remains.
              m.Tags = {"a", "A", "  a  b "};
            }),
       "",
       [](const model::Mapping& m) {
         EXPECT_EQ(m.Tags, (std::vector<std::string>{"a", "a b"}));
       }},
      {"eleven tags",
       with(tcp(),
            [](auto& m) { m.Tags = {"1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11"}; }),
       "Use at most 10 tags."},
      {"a tag error comes before the protocol",
       with(tcp(),
            [](auto& m) {
              // 33 characters are one too many, and the protocol is wrong as well; only the tag
              // may be reported.
              m.Tags = {std::string(33, 'x')};
              m.Proto = "ftp";
            }),
       "A tag can be at most 32 characters."},
      {"tag with a comma", with(tcp(), [](auto& m) { m.Tags = {"a,b"}; }),
       "Tags can't contain commas, quotes or angle brackets."},
      {"the organization is always the caller's",
       with(web(),
            [](auto& m) {
              // validateMapping overwrites OrgID with the id of the Org it was given. If the
              // input's value were kept, a caller of o1 could file a mapping under o2.
              m.OrgID = "o2";
              m.Hostname = "  App.Example.COM ";
            }),
       "",
       [](const model::Mapping& m) {
         EXPECT_EQ(m.OrgID, "o1");
         EXPECT_EQ(m.Hostname, "app.example.com");
       }},
      {"protocol in upper case", with(tcp(), [](auto& m) { m.Proto = "TCP"; }),
       "protocol must be tcp, udp, http, https or tls"},
      {"protocol before edge",
       with(tcp(),
            [](auto& m) {
              m.Proto = "";
              m.EdgeID = "";
            }),
       "protocol must be tcp, udp, http, https or tls"},
      {"no edge", with(tcp(), [](auto& m) { m.EdgeID = ""; }), "choose an edge"},
      {"unknown edge", with(tcp(), [](auto& m) { m.EdgeID = "nope"; }), "choose an edge"},
      {"edge of other organizations only", with(tcp(), [](auto& m) { m.EdgeID = "e2"; }),
       "choose an edge"},
      {"edge that lists the organization", with(tcp(), [](auto& m) { m.EdgeID = "e3"; }), ""},
      {"tcp cannot redirect",
       with(tcp(),
            [](auto& m) {
              // The targets are removed too, so a check for targets that ran before the one for
              // the redirect would give the other message.
              m.RedirectTo = "https://www.example.com/";
              m.Targets.clear();
            }),
       "only websites (http or https) can redirect"},
      {"blank redirect is no redirect",
       with(web(),
            [](auto& m) {
              // White space alone counts as no address, and the two flags, which mean something
              // only with a redirect, are cleared along with it.
              m.RedirectTo = "  \t ";
              m.RedirectPermanent = true;
              m.RedirectKeepPath = true;
            }),
       "",
       [](const model::Mapping& m) {
         EXPECT_EQ(m.RedirectTo, "");
         EXPECT_FALSE(m.RedirectPermanent);
         EXPECT_FALSE(m.RedirectKeepPath);
         // With no redirect left, the mapping keeps its target and HealthSeconds stays 0; a real
         // redirect would have emptied the list and set -1.
         EXPECT_EQ(m.Targets.size(), 1u);
         EXPECT_EQ(m.HealthSeconds, 0);
       }},
      {"blank redirect still needs targets",
       with(web(),
            [](auto& m) {
              // The address has to be trimmed before it is decided whether targets are needed.
              // Testing the raw text would take " " for a redirect and accept a mapping that leads
              // nowhere.
              m.RedirectTo = " ";
              m.Targets.clear();
            }),
       "add at least one target"},
      {"no targets", with(tcp(), [](auto& m) { m.Targets.clear(); }), "add at least one target"},
      {"udp with two targets",
       with(tcp(),
            [](auto& m) {
              // Two targets are refused for udp only; the next row accepts the same pair for tcp.
              m.Proto = "udp";
              m.Targets.push_back(target("s1", "10.0.0.2", 80));
            }),
       "udp ports support one target"},
      {"tcp with two targets",
       with(tcp(), [](auto& m) { m.Targets.push_back(target("s1", "10.0.0.2", 80)); }), ""},
  };
}

// An unknown site, another organization's site and a local site that may not be used all give the
// same message, so the answer doesn't tell a caller which of them exist. Only a usable local site
// on the wrong edge gets a message of its own.
std::vector<Row> targetRows() {
  // The edge is a parameter because a local site works only with its own edge: l1 belongs to e1,
  // so l1 on e3 is refused although o1 may use both.
  auto onSite = [](const std::string& id, const std::string& edgeID = "e1") {
    return with(tcp(), [=](auto& m) {
      m.EdgeID = edgeID;
      m.Targets = {target(id, "127.0.0.1", 80)};
    });
  };
  return {
      {"unknown site", onSite("nope"), "choose a site for every target"},
      {"site of another organization", onSite("s2"), "choose a site for every target"},
      {"local site without AllowLocal", onSite("l1"), "choose a site for every target"},
      {"local site with AllowLocal", onSite("l1"), "", nullptr, {}, true},
      {"local site of an edge the organization may not use",
       onSite("l2"),
       "choose a site for every target",
       nullptr,
       {},
       true},
      {"local site of an edge that is gone",
       onSite("l9"),
       "choose a site for every target",
       nullptr,
       {},
       true},
      {"local site on another edge",
       onSite("l1", "e3"),
       "a local site can only be used with its own edge",
       nullptr,
       {},
       true},
      {"the site is checked before the host",
       with(tcp(), [](auto& m) { m.Targets = {target("nope", " ", 80)}; }),
       "choose a site for every target"},
      {"blank host of the second target",
       with(tcp(), [](auto& m) { m.Targets.push_back(target("s1", " \t", 80)); }), kTargetHostMsg},
      {"target host is trimmed",
       with(tcp(), [](auto& m) { m.Targets = {target("s1", "  10.0.0.5 ", 80)}; }), "",
       [](const model::Mapping& m) { EXPECT_EQ(m.Targets.at(0).Host, "10.0.0.5"); }},
      {"unknown site of the second target",
       with(tcp(), [](auto& m) { m.Targets.push_back(target("nope", "127.0.0.2", 80)); }),
       "choose a site for every target"},
      {"targets sharing sites, local and not",
       with(tcp(),
            [](auto& m) {
              // The sites alternate, so a lookup that remembers sites already seen must still
              // treat each target by itself. The fourth target is the second one on s1, and its
              // host must lose the leading space all the same.
              m.Targets = {target("l1", "127.0.0.1", 80), target("s1", "10.0.0.1", 80),
                           target("l1", "127.0.0.2", 80), target("s1", " 10.0.0.2", 80)};
            }),
       "",
       [](const model::Mapping& m) {
         // This ASSERT stops the check before index 3 is read from a list that is too short.
         ASSERT_EQ(m.Targets.size(), 4u);
         EXPECT_EQ(m.Targets[3].Host, "10.0.0.2");
       },
       {},
       true},
      {"a shared local site is refused for every target without AllowLocal",
       with(tcp(),
            [](auto& m) {
              // s1 is accepted first, and that must not carry over to l1. The refusal of l1 has to
              // hold for a site that is looked up more than once, too.
              m.Targets = {target("s1", "10.0.0.1", 80), target("l1", "127.0.0.1", 80),
                           target("l1", "127.0.0.2", 80)};
            }),
       "choose a site for every target"},
      {"target port 0", with(tcp(), [](auto& m) { m.Targets[0].Port = 0; }), kTargetPortMsg},
      {"target port 65536", with(tcp(), [](auto& m) { m.Targets[0].Port = 65536; }),
       kTargetPortMsg},
  };
}

// want is captured by value because the check is stored in a Row and runs long after this call has
// returned.
Check bindIs(const std::string& want) {
  return [want](const model::Mapping& m) { EXPECT_EQ(m.BindIP, want); };
}

std::vector<Row> addressAndPortRows() {
  // A bind address is parsed and written back in one canonical spelling, an IPv4-mapped one as
  // plain IPv4 and an empty one as 0.0.0.0. The text isn't trimmed first, so a leading space makes
  // it invalid, unlike the target hosts.
  auto bind = [](const std::string& ip) { return with(tcp(), [=](auto& m) { m.BindIP = ip; }); };
  // An end of 0 means a single port. The default target port 80 leaves plenty of room above it, so
  // only rows that pass a third argument test whether the targets fit.
  auto range = [](int64_t port, int64_t end, int64_t targetPort = 80) {
    return with(tcp(), [=](auto& m) {
      m.Port = port;
      m.PortEnd = end;
      m.Targets[0].Port = targetPort;
    });
  };
  auto portEndIs = [](int64_t want) {
    return [want](const model::Mapping& m) { EXPECT_EQ(m.PortEnd, want); };
  };
  // Both ends of a range count: 1000 to 1999 is 1999 - 1000 + 1 = 1000 ports and allowed, one more
  // is refused. For 65000 to 65010 the last offset is 10, so a target port of 65525 ends at 65535
  // and fits, while 65530 would end at 65540. Each target is tested: in the last row the first
  // ends at 60010, but the second at 65536.
  return {
      {"empty bind IP", bind(""), "", bindIs("0.0.0.0")},
      {"IPv4-mapped bind IP", bind("::ffff:10.0.0.1"), "", bindIs("10.0.0.1")},
      {"long IPv6 bind IP", bind("2001:0db8:0000:0000:0000:0000:0000:0001"), "",
       bindIs("2001:db8::1")},
      {"IPv6 unspecified spelled out", bind("0:0:0:0:0:0:0:0"), "", bindIs("::")},
      {"bind IP that is no address", bind("localhost"), "bind IP is not a valid address"},
      {"bind IP with a prefix", bind("10.0.0.1/24"), "bind IP is not a valid address"},
      {"bind IP with spaces around", bind(" 10.0.0.1"), "bind IP is not a valid address"},
      {"public port 0", range(0, 0), kPublicPortMsg},
      {"public port 65536", range(65536, 0), kPublicPortMsg},
      {"range of 1000 ports", range(1000, 1999), "", portEndIs(1999)},
      {"range of 1001 ports", range(1000, 2000), "a range can open at most 1000 ports"},
      {"range ending before it starts", range(1000, 999),
       "the end of a port range can't be before its start"},
      {"range past 65535", range(65000, 65536), "Public ports must be between 1 and 65535."},
      {"range on http",
       with(web("http"),
            [](auto& m) {
              // Both ports are valid and in order, so the protocol is the only reason left to
              // refuse the range.
              m.Port = 8000;
              m.PortEnd = 8001;
            }),
       "port ranges work for tcp and udp only"},
      {"range on tls", with(web("tls"), [](auto& m) { m.PortEnd = 444; }),
       "port ranges work for tcp and udp only"},
      {"udp range", with(range(5000, 5010), [](auto& m) { m.Proto = "udp"; }), ""},
      {"end equal to start is a single port", range(8000, 8000), "", portEndIs(0)},
      {"end equal to start on http is a single port",
       with(web("http"), [](auto& m) { m.PortEnd = 80; }), "", portEndIs(0)},
      {"range whose targets fit", range(65000, 65010, 60000), ""},
      {"range whose targets end at 65535", range(65000, 65010, 65525), ""},
      {"range whose targets run past 65535", range(65000, 65010, 65530), kRunPastMsg},
      {"second target runs past 65535",
       with(range(65000, 65010, 60000),
            [](auto& m) { m.Targets.push_back(target("s1", "10.0.0.2", 65526)); }),
       kRunPastMsg},
  };
}

std::vector<Row> hostnameRows() {
  auto host = [](const std::string& proto, const std::string& name) {
    return with(web(proto), [=](auto& m) { m.Hostname = name; });
  };
  // A hostname must have a valid form and then lie under a domain of the caller's organization.
  // The match works on whole labels: notexample.com ends in the text "example.com" but is not
  // under it, while the domain itself and *.example.com are. Protocols without hostnames drop the
  // field instead of refusing it.
  return {
      {"https without hostname", host("https", " "),
       "a hostname is required for http, https and tls ports"},
      {"tls without hostname", host("tls", ""),
       "a hostname is required for http, https and tls ports"},
      {"hostname with an underscore", host("https", "bad_host.example.com"), kBadHostMsg},
      {"hostname without a dot", host("http", "example"), kBadHostMsg},
      {"hostname with a double dot", host("tls", "a..example.com"), kBadHostMsg},
      {"hostname under another organization's domain", host("https", "app.other.org"),
       "app.other.org isn't under one of your domains; add the domain on the Domains tab first"},
      {"hostname that only ends like a domain", host("https", "notexample.com"),
       "notexample.com isn't under one of your domains; add the domain on the Domains tab first"},
      {"wildcard under another organization's domain", host("https", "*.other.org"),
       "*.other.org isn't under one of your domains; add the domain on the Domains tab first"},
      {"the domain itself", host("https", "example.com"), ""},
      {"wildcard under the domain", host("https", "*.example.com"), ""},
      {"deep name under the domain", host("tls", "a.b.example.com"), ""},
      {"tcp drops its hostname", with(tcp(), [](auto& m) { m.Hostname = "App.example.com"; }), "",
       [](const model::Mapping& m) { EXPECT_EQ(m.Hostname, ""); }},
      {"PROXY v1 on tcp", with(tcp(), [](auto& m) { m.ProxyProtocol = "v1"; }), "",
       [](const model::Mapping& m) { EXPECT_EQ(m.ProxyProtocol, "v1"); }},
      {"PROXY v2 on tls", with(web("tls"), [](auto& m) { m.ProxyProtocol = "v2"; }), ""},
      {"PROXY v3", with(tcp(), [](auto& m) { m.ProxyProtocol = "v3"; }),
       "PROXY protocol must be v1, v2 or off"},
      {"PROXY V1 in upper case", with(tcp(), [](auto& m) { m.ProxyProtocol = "V1"; }),
       "PROXY protocol must be v1, v2 or off"},
      {"PROXY on https", with(web(), [](auto& m) { m.ProxyProtocol = "v1"; }), kWebProxyMsg},
      {"PROXY on udp",
       with(tcp(),
            [](auto& m) {
              // udp is refused with the text written for web ports, because the option is open to
              // tcp and tls only.
              m.Proto = "udp";
              m.ProxyProtocol = "v2";
            }),
       kWebProxyMsg},
  };
}

std::vector<Row> redirectRows() {
  // The base is https on port 443 at app.example.com, so that address is what the rows below count
  // as redirecting to itself.
  auto to = [](const std::string& address, bool keepPath = false) {
    return with(web(), [=](auto& m) {
      m.RedirectTo = address;
      m.RedirectKeepPath = keepPath;
    });
  };
  auto storedAs = [](const std::string& want) {
    return [want](const model::Mapping& m) { EXPECT_EQ(m.RedirectTo, want); };
  };
  std::string longPath = "https://www.example.com/" + std::string(2048 - 24, 'a');
  // An address counts as the mapping's own when scheme, host and port agree after normalising:
  // letter case is ignored, a missing or empty port means the scheme's default, an empty path
  // equals "/", and a fragment doesn't matter. Another scheme or port makes it a different
  // address. Another path does so only while the visitor's path isn't kept.
  return {
      {"redirect drops targets and health checks",
       with(to("  https://www.example.com/%7Ehome?a=1  "),
            [](auto& m) {
              // Everything set from here on would be valid on an ordinary website, so the row
              // shows that a redirect drops these settings instead of refusing them. Only
              // RedirectPermanent, which belongs to the redirect, survives.
              m.RedirectPermanent = true;
              m.HealthSeconds = 30;
              m.HealthPath = "/health";
              m.Auth.SSO = true;
              m.Auth.AllowedUsers = {"u1"};
              m.Rules = {rule("deny", "path", "/admin")};
              m.RedirectHTTP = true;
              m.RewriteHost = "backend";
              m.BackendHTTPS = true;
            }),
       "",
       [](const model::Mapping& m) {
         // The outer spaces go, but "%7E" stays encoded: the address isn't decoded and rebuilt.
         EXPECT_EQ(m.RedirectTo, "https://www.example.com/%7Ehome?a=1");
         EXPECT_TRUE(m.RedirectPermanent);
         EXPECT_TRUE(m.Targets.empty());
         // 30 was asked for, but without targets there is nothing to probe, so the check is
         // switched off.
         EXPECT_EQ(m.HealthSeconds, -1);
         EXPECT_EQ(m.HealthPath, "");
         // Comparing the encoded forms covers every encoded field of Auth at once, so a field
         // added to the encoding later is checked without a change here.
         EXPECT_EQ(json::encode(m.Auth), json::encode(model::Auth{}));
         EXPECT_TRUE(m.Rules.empty());
         EXPECT_FALSE(m.RedirectHTTP);
         EXPECT_EQ(m.RewriteHost, "");
         EXPECT_FALSE(m.BackendHTTPS);
       }},
      {"redirect on http without targets",
       with(to("https://app.example.com/"),
            [](auto& m) {
              // The hostname is the same but the scheme differs, so sending http visitors to the
              // https address is allowed. The cleared list shows that a redirect needs no target.
              m.Proto = "http";
              m.Port = 80;
              m.Targets.clear();
            }),
       ""},
      {"redirect to ftp", to("ftp://files.example.com/"), kFullAddressMsg},
      {"redirect without a scheme", to("www.example.com/path"), kFullAddressMsg},
      {"redirect without a host", to("https:///path"), kFullAddressMsg},
      {"redirect with user and password", to("https://user:pw@www.example.com/"), kFullAddressMsg},
      {"redirect with an empty user", to("https://@www.example.com/"), kFullAddressMsg},
      {"redirect with a dollar sign", to("https://www.example.com/a$b"), kDollarMsg},
      {"redirect with a space", to("https://www.example.com/a b"), kDollarMsg},
      {"redirect with a tab", to("https://www.example.com/a\tb"), kDollarMsg},
      {"redirect with a line feed", to("https://www.example.com/a\nb"), kDollarMsg},
      {"redirect of 2048 bytes", to(longPath), "", storedAs(longPath)},
      {"redirect of 2049 bytes", to(longPath + "a"), kDollarMsg},
      {"redirect with a fragment", to("https://www.example.com/guide#install"), "",
       storedAs("https://www.example.com/guide#install")},
      {"redirect with the scheme in capitals", to("HTTPS://www.example.com/"), "",
       storedAs("HTTPS://www.example.com/")},
      {"redirect to itself without a path", to("https://app.example.com"), kSelfMsg},
      {"redirect to itself with the scheme in capitals", to("HTTPS://app.example.com/"), kSelfMsg},
      {"redirect to itself with an empty port", to("https://app.example.com:/"), kSelfMsg},
      {"redirect to itself with only a fragment", to("https://app.example.com/#top"), kSelfMsg},
      {"redirect to itself in other letter case", to("https://APP.Example.com/"), kSelfMsg},
      {"redirect to itself with its port", to("https://app.example.com:443/"), kSelfMsg},
      {"redirect to another path of itself", to("https://app.example.com/login"), "",
       storedAs("https://app.example.com/login")},
      {"redirect to another path of itself keeping the path",
       to("https://app.example.com/login", true), kSelfMsg},
      {"redirect to its name by the other scheme", to("http://app.example.com/", true), ""},
      {"redirect to its name on another port", to("https://app.example.com:8443/", true), ""},
      {"http redirect to itself",
       with(to("http://app.example.com:8080/"),
            [](auto& m) {
              // The mapping moves to port 8080 and the address names 8080 too. The comparison
              // therefore has to use the mapping's own port, not the default of its scheme.
              m.Proto = "http";
              m.Port = 8080;
            }),
       kSelfMsg},
  };
}

std::vector<Row> accessRows() {
  auto auth = [](const std::function<void(model::Mapping&)>& edit) { return with(web(), edit); };
  // The rule under test comes second, after a valid one, so a check that looked only at the first
  // rule would let it pass.
  auto ruleRow = [](const model::Rule& r) {
    return with(web(), [=](auto& m) { m.Rules = {rule("allow", "path", "/public"), r}; });
  };
  return {
      {"access lists are cleaned", auth([](auto& m) {
         m.Auth.SSO = true;
         m.Auth.Email = true;
         // Entries are trimmed and lower-cased, then blanks and repeats are dropped, which leaves
         // just "r1". The same cleaning applies to the users and addresses below.
         m.Auth.AllowedRoles = {" R1 ", "r1", ""};
         m.Auth.AllowedUsers = {"u1", "U1 "};
         m.Auth.AllowedMails = {"  Bob@Example.com ", "*@example.org", "bob@example.com"};
         // 90 days are 90 * 24 = 2160 hours, the longest session allowed; a row below refuses
         // 2161.
         m.Auth.SessionHours = 2160;
         m.RewriteHost = "  backend.local ";
         m.RedirectHTTP = true;
         m.BackendHTTPS = true;
         m.HealthPath = "/health";
         // An ip rule takes a range with a prefix as well as a single address, in either address
         // family.
         m.Rules = {rule("deny", "ip", "10.0.0.0/8"), rule("allow", "ip", "2001:db8::1")};
       }),
       "",
       [](const model::Mapping& m) {
         EXPECT_EQ(m.Auth.AllowedRoles, std::vector<std::string>{"r1"});
         EXPECT_EQ(m.Auth.AllowedUsers, std::vector<std::string>{"u1"});
         EXPECT_EQ(m.Auth.AllowedMails,
                   (std::vector<std::string>{"bob@example.com", "*@example.org"}));
         EXPECT_EQ(m.Auth.SessionHours, 2160);
         EXPECT_EQ(m.RewriteHost, "backend.local");
         EXPECT_TRUE(m.RedirectHTTP);
         EXPECT_TRUE(m.BackendHTTPS);
         EXPECT_EQ(m.HealthPath, "/health");
         EXPECT_EQ(m.Rules.size(), 2u);
       }},
      {"role of another organization", auth([](auto& m) { m.Auth.AllowedRoles = {"r2"}; }),
       "an allowed role doesn't belong to this organization"},
      {"unknown role", auth([](auto& m) {
         // The valid role comes first, so every entry has to be looked up and not just the first
         // one.
         m.Auth.AllowedRoles = {"r1", "zz"};
       }),
       "an allowed role doesn't belong to this organization"},
      {"user of another organization", auth([](auto& m) { m.Auth.AllowedUsers = {"u2"}; }),
       "an allowed user isn't a member of this organization"},
      {"unknown user after a member", auth([](auto& m) {
         m.Auth.AllowedUsers = {"u1", "zz"};
       }),
       "an allowed user isn't a member of this organization"},
      {"roles are checked before users", auth([](auto& m) {
         // Both lists are wrong here; the role's message is expected because roles are looked up
         // first.
         m.Auth.AllowedRoles = {"r2"};
         m.Auth.AllowedUsers = {"zz"};
       }),
       "an allowed role doesn't belong to this organization"},
      {"email codes without addresses", auth([](auto& m) {
         // The list isn't empty as given, but its only entry is blank and goes in the cleaning.
         // The check for at least one address has to look at the cleaned list.
         m.Auth.Email = true;
         m.Auth.AllowedMails = {"  "};
       }),
       "email codes need at least one allowed address (or *@example.com)"},
      {"allowed address with a quoted local part", auth([](auto& m) {
         // Email codes are off in this row, so the form of the addresses is checked whether or not
         // they are in use. The message quotes the refused entry and escapes the quotes inside it.
         m.Auth.AllowedMails = {"ok@example.com", "\"victim\"@example.com"};
       }),
       "\"\\\"victim\\\"@example.com\" is not an address like name@example.com or a domain like "
       "*@example.com"},
      {"allowed address with a source route",
       auth([](auto& m) { m.Auth.AllowedMails = {"@attacker.test:victim@example.com"}; }),
       "\"@attacker.test:victim@example.com\" is not an address like name@example.com or a "
       "domain like *@example.com"},
      {"allowed address relayed with %",
       auth([](auto& m) { m.Auth.AllowedMails = {"evil%attacker.test@example.com"}; }),
       "\"evil%attacker.test@example.com\" is not an address like name@example.com or a domain "
       "like *@example.com"},
      {"allowed domain that is no host name",
       auth([](auto& m) { m.Auth.AllowedMails = {"*@exa_mple.com"}; }),
       "\"*@exa_mple.com\" is not an address like name@example.com or a domain like "
       "*@example.com"},
      {"session of -1 hours", auth([](auto& m) { m.Auth.SessionHours = -1; }),
       "session length must be between 1 hour and 90 days"},
      {"session of 2161 hours", auth([](auto& m) { m.Auth.SessionHours = 2161; }),
       "session length must be between 1 hour and 90 days"},
      {"rule action in upper case", ruleRow(rule("Allow", "path", "/")),
       "rule action must be allow or deny"},
      {"rule action block", ruleRow(rule("block", "ip", "10.0.0.1")),
       "rule action must be allow or deny"},
      {"ip rule with a bad address", ruleRow(rule("deny", "ip", "10.0.0.300")),
       "\"10.0.0.300\" is not an IP address or CIDR range"},
      {"ip rule with a bad prefix", ruleRow(rule("deny", "ip", "2001:db8::/129")),
       "\"2001:db8::/129\" is not an IP address or CIDR range"},
      {"path rule without a slash", ruleRow(rule("deny", "path", "admin")),
       "path rules must start with /"},
      {"rule on the host", ruleRow(rule("deny", "host", "x")), "rule match must be path or ip"},
      {"rule match in upper case", ruleRow(rule("deny", "IP", "10.0.0.1")),
       "rule match must be path or ip"},
      {"http drops the HTTPS redirect", with(web("http"), [](auto& m) { m.RedirectHTTP = true; }),
       "", [](const model::Mapping& m) { EXPECT_FALSE(m.RedirectHTTP); }},
      {"health path without a slash", auth([](auto& m) { m.HealthPath = "health"; }),
       "health check path must start with /"},
      {"tcp drops everything of the web",
       with(tcp(),
            [](auto& m) {
              // On a website the unknown role, the 9999 hours, the bogus rule and the health path
              // would each be refused. For tcp the web settings are cleared before they are
              // checked, so leftovers of an earlier protocol don't block the mapping.
              m.Auth.Password = true;
              m.Auth.AllowedRoles = {"zz"};
              m.Auth.SessionHours = 9999;
              m.Rules = {rule("bogus", "bogus", "")};
              m.HealthPath = "nope";
              m.RewriteHost = "backend";
              m.RedirectHTTP = true;
              m.BackendHTTPS = true;
              m.HealthSeconds = 10;
            }),
       "",
       [](const model::Mapping& m) {
         EXPECT_EQ(json::encode(m.Auth), json::encode(model::Auth{}));
         EXPECT_TRUE(m.Rules.empty());
         EXPECT_EQ(m.HealthPath, "");
         EXPECT_EQ(m.RewriteHost, "");
         EXPECT_FALSE(m.RedirectHTTP);
         EXPECT_FALSE(m.BackendHTTPS);
         // The interval applies to tcp as well as to websites, so it stays while the health path
         // is dropped.
         EXPECT_EQ(m.HealthSeconds, 10);
       }},
      {"tls drops the access policy", with(web("tls"), [](auto& m) { m.Auth.SSO = true; }), "",
       [](const model::Mapping& m) { EXPECT_FALSE(m.Auth.SSO); }},
      {"health every 4 seconds", with(tcp(), [](auto& m) { m.HealthSeconds = 4; }), kHealthMsg},
      {"health every 3601 seconds", with(tcp(), [](auto& m) { m.HealthSeconds = 3601; }),
       kHealthMsg},
      {"health -2", with(tcp(), [](auto& m) { m.HealthSeconds = -2; }), kHealthMsg},
      {"health every 5 seconds", with(tcp(), [](auto& m) { m.HealthSeconds = 5; }), ""},
      {"health every 3600 seconds", with(web(), [](auto& m) { m.HealthSeconds = 3600; }), ""},
      {"health off", with(tcp(), [](auto& m) { m.HealthSeconds = -1; }), ""},
  };
}

std::string usedBy(const std::string& transport, const std::string& ports, const std::string& bind,
                   const std::string& name) {
  return transport + " port " + ports + " on " + bind + " is already used by \"" + name +
         "\". Choose another port or address.";
}

// Mappings can collide only on the same edge, with the same transport, and where both addresses
// and ports overlap; http, https and tls all count as TCP. Ranges that share a single port
// collide: 7990-8000 meets 8000-8010 at 8000, while 8011-8020 starts just past it. The stored
// mappings of a row are its others list.
std::vector<Row> collisionRows() {
  auto at = [](model::Mapping m, const std::string& bind, int64_t port, int64_t end = 0) {
    m.BindIP = bind;
    m.Port = port;
    m.PortEnd = end;
    return m;
  };
  // Changes only the hostname, which is what lets websites of one protocol share an address and a
  // port.
  auto named = [](model::Mapping m, const std::string& host) {
    m.Hostname = host;
    return m;
  };
  const model::Mapping firstWeb = stored("first", "https", "0.0.0.0", 443, 0, "a.example.com");
  // Besides 443 this mapping also claims TCP port 80 on its address, to answer http visitors with
  // the redirect. Only http mappings can share that port with it.
  const model::Mapping secure =
      redirecting(stored("secure", "https", "0.0.0.0", 443, 0, "a.example.com"));
  const model::Mapping udp = with(tcp(), [](auto& m) { m.Proto = "udp"; });
  // Two https sites may also use the same hostname when one sits on a specific address and the
  // other on the wildcard of the same family, but tls is refused there. A direct port collision is
  // reported before a clash with an HTTPS redirect, even if the redirecting mapping comes first in
  // the list; within one kind, the first in the list is named.
  return {
      {"https by different hostnames", named(web(), "b.example.com"), "", nullptr, {firstWeb}},
      {"https by the same hostname",
       named(web(), "a.example.com"),
       "TCP port 443 on 0.0.0.0 is already used by \"first\". Choose another port or address.",
       nullptr,
       {firstWeb}},
      {"https on a specific address next to the wildcard one",
       named(at(web(), "10.0.0.1", 443), "a.example.com"),
       "",
       nullptr,
       {firstWeb}},
      {"https on the wildcard address next to a specific one",
       named(web(), "a.example.com"),
       "",
       nullptr,
       {stored("first", "https", "10.0.0.1", 443, 0, "a.example.com")}},
      {"https on :: next to 0.0.0.0",
       named(at(web(), "::", 443), "b.example.com"),
       usedBy("TCP", "443", "0.0.0.0", "first"),
       nullptr,
       {firstWeb}},
      {"tls on a specific address next to the wildcard one",
       named(at(web("tls"), "10.0.0.1", 443), "b.example.com"),
       usedBy("TCP", "443", "0.0.0.0", "first"),
       nullptr,
       {stored("first", "tls", "0.0.0.0", 443, 0, "a.example.com")}},
      {"tls by different hostnames",
       named(web("tls"), "b.example.com"),
       "",
       nullptr,
       {stored("first", "tls", "0.0.0.0", 443, 0, "a.example.com")}},
      {"http and https on one port",
       named(at(web(), "0.0.0.0", 8080), "b.example.com"),
       usedBy("TCP", "8080", "0.0.0.0", "web"),
       nullptr,
       {stored("web", "http", "0.0.0.0", 8080, 0, "a.example.com")}},
      {"tcp next to udp", tcp(), "", nullptr, {stored("dns", "udp", "0.0.0.0", 8000)}},
      {"udp next to tcp", udp, "", nullptr, {stored("db", "tcp", "0.0.0.0", 8000)}},
      {"udp on a used udp port",
       udp,
       usedBy("UDP", "8000", "0.0.0.0", "dns"),
       nullptr,
       {stored("dns", "udp", "0.0.0.0", 8000)}},
      {"tcp on a used tcp port",
       tcp(),
       usedBy("TCP", "8000", "0.0.0.0", "db"),
       nullptr,
       {stored("db", "tcp", "0.0.0.0", 8000)}},
      {"tcp on a port of a stored range",
       at(tcp(), "0.0.0.0", 8010),
       usedBy("TCP", "8010", "0.0.0.0", "range"),
       nullptr,
       {stored("range", "tcp", "0.0.0.0", 8000, 8010)}},
      {"range reaching into a stored range",
       at(tcp(), "", 7990, 8000),
       usedBy("TCP", "7990-8000", "0.0.0.0", "range"),
       nullptr,
       {stored("range", "tcp", "0.0.0.0", 8000, 8010)}},
      {"range just after a stored range",
       at(tcp(), "", 8011, 8020),
       "",
       nullptr,
       {stored("range", "tcp", "0.0.0.0", 8000, 8010)}},
      {"tcp on a specific address inside the wildcard one",
       at(tcp(), "10.0.0.1", 8000),
       usedBy("TCP", "8000", "0.0.0.0", "db"),
       nullptr,
       {stored("db", "tcp", "0.0.0.0", 8000)}},
      {"tcp on the IPv6 wildcard over a specific address",
       at(tcp(), "::", 8000),
       usedBy("TCP", "8000", "10.0.0.1", "db"),
       nullptr,
       {stored("db", "tcp", "10.0.0.1", 8000)}},
      {"tcp on two specific addresses",
       at(tcp(), "10.0.0.2", 8000),
       "",
       nullptr,
       {stored("db", "tcp", "10.0.0.1", 8000)}},
      {"same port on another edge",
       tcp(),
       "",
       nullptr,
       {stored("db", "tcp", "0.0.0.0", 8000, 0, "", "e3")}},
      {"a changed mapping does not collide with itself",
       with(tcp(), [](auto& m) { m.ID = "id-db"; }),
       "",
       nullptr,
       {stored("db", "tcp", "0.0.0.0", 8000)}},
      {"the first colliding mapping is named",
       tcp(),
       usedBy("TCP", "8000", "0.0.0.0", "one"),
       nullptr,
       {stored("one", "tcp", "0.0.0.0", 7000, 8000), stored("two", "tcp", "0.0.0.0", 8000)}},
      {"tcp on 80 next to the HTTPS redirect",
       at(tcp(), "", 80),
       "TCP port 80 on 0.0.0.0 is also used by \"secure\" to redirect HTTP to HTTPS. Choose "
       "another port, or turn that redirect off.",
       nullptr,
       {secure}},
      {"tcp range over 80 on a specific address next to the HTTPS redirect",
       at(tcp(), "10.0.0.1", 70, 90),
       "TCP port 80 on 0.0.0.0 is also used by \"secure\" to redirect HTTP to HTTPS. Choose "
       "another port, or turn that redirect off.",
       nullptr,
       {secure}},
      {"tls on 80 next to the HTTPS redirect",
       named(at(web("tls"), "", 80), "b.example.com"),
       "TCP port 80 on 0.0.0.0 is also used by \"secure\" to redirect HTTP to HTTPS. Choose "
       "another port, or turn that redirect off.",
       nullptr,
       {secure}},
      {"a port collision wins over an HTTPS redirect earlier in the list",
       at(tcp(), "", 80),
       usedBy("TCP", "80", "10.0.0.1", "plain"),
       nullptr,
       {secure, stored("plain", "tcp", "10.0.0.1", 80)}},
      {"http on 80 next to the HTTPS redirect",
       named(web("http"), "b.example.com"),
       "",
       nullptr,
       {secure}},
      {"udp on 80 next to the HTTPS redirect", at(udp, "", 80), "", nullptr, {secure}},
      {"tcp on 80 on another address than the HTTPS redirect",
       at(tcp(), "10.0.0.2", 80),
       "",
       nullptr,
       {redirecting(stored("secure", "https", "10.0.0.1", 443, 0, "a.example.com"))}},
      {"tcp on 80 next to an HTTPS redirect on another edge",
       at(tcp(), "", 80),
       "",
       nullptr,
       {redirecting(stored("secure", "https", "0.0.0.0", 443, 0, "a.example.com", "e3"))}},
      {"HTTPS redirect next to tcp on 80",
       redirecting(named(web(), "b.example.com")),
       "Redirecting HTTP to HTTPS also uses TCP port 80 on 0.0.0.0, which \"plain\" uses. Turn "
       "the redirect off or choose another port for \"plain\".",
       nullptr,
       {stored("plain", "tcp", "0.0.0.0", 80)}},
      {"HTTPS redirect next to a tcp range over 80",
       redirecting(named(web(), "b.example.com")),
       "Redirecting HTTP to HTTPS also uses TCP port 80 on 10.0.0.1, which \"plain\" uses. Turn "
       "the redirect off or choose another port for \"plain\".",
       nullptr,
       {stored("plain", "tcp", "10.0.0.1", 79, 81)}},
      {"the first of several HTTPS redirect conflicts is named",
       redirecting(named(web(), "b.example.com")),
       "Redirecting HTTP to HTTPS also uses TCP port 80 on 10.0.0.1, which \"one\" uses. Turn "
       "the redirect off or choose another port for \"one\".",
       nullptr,
       {stored("one", "tcp", "10.0.0.1", 80),
        stored("site", "http", "0.0.0.0", 80, 0, "c.example.com"),
        stored("two", "tcp", "10.0.0.2", 80)}},
      {"HTTPS redirect next to http on 80",
       redirecting(named(web(), "b.example.com")),
       "",
       nullptr,
       {stored("site", "http", "0.0.0.0", 80, 0, "a.example.com")}},
      {"https without the redirect next to tcp on 80",
       named(web(), "b.example.com"),
       "",
       nullptr,
       {stored("plain", "tcp", "0.0.0.0", 80)}},
      {"http keeps no HTTPS redirect to collide with",
       with(named(web("http"), "b.example.com"),
            [](auto& m) {
              // The port moves to 8080 so that only the redirect could claim port 80, which
              // "plain" holds. The flag is dropped for http before collisions are looked for, so
              // nothing clashes.
              m.Port = 8080;
              m.RedirectHTTP = true;
            }),
       "",
       nullptr,
       {stored("plain", "tcp", "0.0.0.0", 80)}},
  };
}

Check nameIs(const std::string& want) {
  return [want](const model::Mapping& m) { EXPECT_EQ(m.Name, want); };
}

// A mapping without a name gets one: websites take their hostname, others the protocol, bind
// address and ports. A name of only spaces counts as missing.
std::vector<Row> nameRows() {
  return {
      {"tcp range named by its ports", with(tcp(), [](auto& m) { m.PortEnd = 8010; }), "",
       nameIs("tcp 0.0.0.0:8000-8010")},
      {"udp named by its address and port",
       with(tcp(),
            [](auto& m) {
              m.Proto = "udp";
              m.BindIP = "0::1";
              m.Port = 53;
            }),
       "", nameIs("udp ::1:53")},
      {"website named by its hostname", with(web(), [](auto& m) { m.Name = "  "; }), "",
       nameIs("app.example.com")},
      {"a given name stays", with(web(), [](auto& m) { m.Name = "Shop"; }), "", nameIs("Shop")},
  };
}

TEST(ValidateMapping, Table) {
  std::vector<Row> rows;
  // All these functions have the same type, so the braces form a list of function pointers. A new
  // group of rows runs only once it is added here.
  for (auto part : {shapeRows, targetRows, addressAndPortRows, hostnameRows, redirectRows,
                    accessRows, collisionRows, nameRows}) {
    // The vector returned by part() lives until the loop ends, so its rows can be moved out.
    for (Row& r : part()) {
      rows.push_back(std::move(r));
    }
  }
  for (const Row& r : rows) {
    // All rows share one test, so the trace is what tells which of them a failure belongs to.
    SCOPED_TRACE(r.name);
    // Every row gets a fresh state, so neither its stored mappings nor a stray change can reach
    // the next one.
    state st = fixture();
    st.Mappings = r.others;
    const std::string before = json::encode(st);
    // Validation normalises the mapping in place, so it works on a copy and the row stays as
    // written.
    model::Mapping m = r.in;
    Status got = validateMapping(orgOne(r.allowLocal), m, st);
    EXPECT_EQ(json::encode(st), before) << "validation changed the state";
    if (!r.want.empty()) {
      EXPECT_FALSE(got) << "accepted: " << json::encode(m);
      if (!got) {
        EXPECT_EQ(got.error().message(), r.want);
      }
      // Nothing is promised about the fields of a refused mapping, so they are not looked at.
      continue;
    }
    if (!got) {
      // ADD_FAILURE with continue reports the row and goes on, where an ASSERT would end the whole
      // table at the first failure.
      ADD_FAILURE() << "refused: " << got.error().message();
      continue;
    }
    if (r.check) {
      r.check(m);
    }
    // What validation stores is its own fixed point: validating it again changes nothing.
    model::Mapping again = m;
    // The first result must be valid input itself. A redirect, for example, comes out with no
    // targets and an interval of -1, and a generated name comes back as a given one; this pass has
    // to accept them and leave them alone.
    Status second = validateMapping(orgOne(r.allowLocal), again, st);
    EXPECT_TRUE(second) << (second ? "" : second.error().message());
    EXPECT_EQ(json::encode(again), json::encode(m));
  }
}

TEST(NormalizeTags, Table) {
  // An empty err means that the call must succeed and give want; otherwise want is ignored.
  struct Case {
    std::string name;
    std::vector<std::string> in;
    std::vector<std::string> want;
    std::string err;
  };
  std::vector<std::string> ten, eleven, elevenWithRepeat;
  // t0 to t9 go into ten and only t10 into eleven; the insert after the loop then puts the ten in
  // front, which makes t0 to t10.
  for (int i = 0; i < 11; ++i) {
    (i < 10 ? ten : eleven).push_back("t" + std::to_string(i));
  }
  eleven.insert(eleven.begin(), ten.begin(), ten.end());
  elevenWithRepeat = ten;
  // "T3" is the same tag as "t3", so these eleven entries hold ten tags and must pass.
  elevenWithRepeat.push_back("T3");
  // list is a copy, so eleven and crowd can be extended for one case and still serve others
  // unchanged.
  auto then = [](std::vector<std::string> list, std::vector<std::string> more) {
    list.insert(list.end(), more.begin(), more.end());
    return list;
  };
  // Three tags in 20,000 entries: repeats in other cases and spacings, and blanks.
  std::vector<std::string> crowd;
  // The limit is on distinct tags, not on entries. The seven forms repeat in turn and come down to
  // three tags, each kept as first written: "Blue", "red" and "Green Tea".
  for (int i = 0; i < 20000; ++i) {
    const char* forms[] = {"Blue", "red", " BLUE ", "", "Green  Tea", "green\ttea", "RED"};
    crowd.push_back(forms[i % 7]);
  }
  std::string e32, e33;
  for (int i = 0; i < 32; ++i) {
    // The letter takes two bytes in UTF-8, so 32 of them are 64 bytes. They pass only if the limit
    // counts code points and not bytes.
    e32 += "\u00e9";
  }
  e33 = e32 + "\u00e9";
  const std::string kLong = "A tag can be at most 32 characters.";
  const std::string kChars = "Tags can't contain commas, quotes or angle brackets.";
  // A bad length or character is reported even when it comes after the eleventh tag, so the list
  // has to be read to its end before the count is judged. Repeats and blanks after the eleventh
  // change nothing.
  const std::vector<Case> cases = {
      {"empty", {}, {}, ""},
      {"case and spaces", {"a", "A", "  a  b "}, {"a", "a b"}, ""},
      {"blanks dropped", {"", "  ", "\t\n"}, {}, ""},
      {"inner white space collapsed", {"x\t\n y"}, {"x y"}, ""},
      {"first form wins", {"Prod", "prod", "PROD"}, {"Prod"}, ""},
      {"ten tags", ten, ten, ""},
      {"eleven tags", eleven, {}, "Use at most 10 tags."},
      {"a repeat does not count", elevenWithRepeat, ten, ""},
      {"32 code points", {e32}, {e32}, ""},
      {"33 code points", {e33}, {}, kLong},
      {"33 letters", {std::string(33, 'a')}, {}, kLong},
      {"a long tag fails before the count", {"a", "b", std::string(40, 'c')}, {}, kLong},
      {"a long tag after eleven fails on its length",
       then(eleven, {std::string(40, 'c')}),
       {},
       kLong},
      {"a comma after eleven fails on the character", then(eleven, {"T0", "x,y"}), {}, kChars},
      {"repeats and blanks after eleven",
       then(eleven, {"T0", " ", "t10"}),
       {},
       "Use at most 10 tags."},
      {"order of first forms kept", {"b", "a", "B", "c", "A"}, {"b", "a", "c"}, ""},
      {"a crowd of repeats", crowd, {"Blue", "red", "Green Tea"}, ""},
      {"ten tags among many repeats", then(crowd, ten), {}, "Use at most 10 tags."},
      {"comma", {"a,b"}, {}, kChars},
      {"less than", {"a<b"}, {}, kChars},
      {"greater than", {"a>b"}, {}, kChars},
      {"double quote", {"a\"b"}, {}, kChars},
      {"single quote is fine", {"it's"}, {"it's"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = normalizeTags(c.in);
    if (!c.err.empty()) {
      EXPECT_FALSE(got);
      if (!got) {
        EXPECT_EQ(got.error().message(), c.err);
      }
    } else if (!got) {
      ADD_FAILURE() << got.error().message();
    } else {
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(ListFromCSV, Table) {
  using List = std::vector<std::string>;
  // The input is already split into entries. They are trimmed and lower-cased, blanks go, and each
  // value keeps the place where it first occurred. Tags, in contrast, keep the letter case of
  // their first form.
  const std::pair<List, List> cases[] = {
      {{}, {}},
      {{"  ", ""}, {}},
      {{" A ", "a", "", "B", " b"}, {"a", "b"}},
      {{"z", "y", "Z"}, {"z", "y"}},
      {{"Bob@Example.COM"}, {"bob@example.com"}},
      {{"\tb\n", "a", "B", " A"}, {"b", "a"}},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(listFromCSV(in), want);
  }
}

TEST(ListFromCSV, ManyRepeatsKeepTheFirstOrder) {
  std::vector<std::string> in, want;
  // Counting down puts the numbers in an order that sorting would change, so only a result that
  // keeps the input order matches want.
  for (int k = 999; k >= 0; --k) {
    in.push_back(" User-" + std::to_string(k));
    want.push_back("user-" + std::to_string(k));
  }
  for (int i = 0; i < 19000; ++i) {
    // 7 and 1000 have no common factor, so i * 7 % 1000 runs through all the numbers from 0 to 999
    // in every 1000 turns. Each entry here therefore repeats a user from the first loop, in other
    // letter case or spacing, and adds nothing.
    in.push_back((i % 2 == 0 ? "USER-" : "user-") + std::to_string(i * 7 % 1000) + "\t");
  }
  EXPECT_EQ(listFromCSV(in), want);
}

TEST(AllOrgsKnown, Table) {
  // The fixture's Orgs hold only o1. o2 is named by sites, domains and roles but has no entry of
  // its own, so it counts as unknown.
  state st = fixture();
  st.Orgs.push_back(Org{});
  st.Orgs.back().ID = "o3";
  using List = std::vector<std::string>;
  // Repeated ids are fine and an empty list is known trivially. The comparison is exact, so "O1"
  // doesn't match "o1".
  const std::pair<List, bool> cases[] = {
      {{}, true},      {{"o1"}, true}, {{"o3", "o1", "o3"}, true}, {{"o1", "o2"}, false},
      {{"O1"}, false}, {{""}, false},
  };
  for (const auto& [ids, want] : cases) {
    EXPECT_EQ(allOrgsKnown(st, ids), want) << ::testing::PrintToString(ids);
  }
}

TEST(IsWildAndOverlap, Table) {
  // The address is parsed, not compared as text, so every spelling of the unspecified address
  // counts, even the IPv4-mapped one. Text that isn't an address is simply not wild: "0" is no
  // short form of 0.0.0.0.
  const std::pair<std::string, bool> wild[] = {
      {"0.0.0.0", true},
      {"::", true},
      {"0:0:0:0:0:0:0:0", true},
      {"::0", true},
      {"::ffff:0.0.0.0", true},
      {"10.0.0.1", false},
      {"::1", false},
      {"", false},
      {"localhost", false},
      {"0", false},
      {"0.0.0.1", false},
  };
  for (const auto& [addr, want] : wild) {
    EXPECT_EQ(isWild(addr), want) << addr;
  }
  struct Pair {
    std::string a, b;
    bool want;
  };
  const Pair pairs[] = {
      {"10.0.0.1", "10.0.0.1", true}, {"10.0.0.1", "10.0.0.2", false},
      {"0.0.0.0", "10.0.0.2", true},  {"10.0.0.2", "::", true},
      {"::1", "0.0.0.0", true},       {"2001:db8::1", "10.0.0.1", false},
      {"same", "same", true},         {"x", "y", false},
  };
  for (const Pair& p : pairs) {
    EXPECT_EQ(overlap(p.a, p.b), p.want) << p.a << " " << p.b;
  }
}

TEST(PortLabel, Table) {
  struct Case {
    int64_t port, end;
    std::string want;
  };
  // The end is shown only when it lies above the start, so 0, a smaller end and an equal end all
  // print a single port.
  const Case cases[] = {
      {8000, 0, "8000"},
      {8000, 8010, "8000-8010"},
      {8000, 7000, "8000"},
      {8000, 8000, "8000"},
  };
  for (const Case& c : cases) {
    model::Mapping m;
    m.Port = c.port;
    m.PortEnd = c.end;
    EXPECT_EQ(portLabel(m), c.want) << c.port << "-" << c.end;
  }
}

}  // namespace
}  // namespace lf
