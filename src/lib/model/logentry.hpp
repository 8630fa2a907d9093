#pragma once
// The access-log line an edge posts for each request or connection it handles. Plain value.

#include <cstdint>
#include <string>
#include <tuple>

#include "base/json/codec.hpp"
#include "base/time.hpp"

namespace lf::model {

// One access-log line; ID is given by the server when the line is stored.
struct LogEntry {
  int64_t ID = 0;
  lf::Time Time;
  std::string Mapping;
  std::string OrgID;
  std::string Remote;
  std::string Method;
  std::string Host;
  std::string Path;
  int64_t Status = 0;
  std::string User;
  std::string Result;
  int64_t BytesIn = 0;
  int64_t BytesOut = 0;
  int64_t Millis = 0;
};

constexpr auto fieldsOf(const LogEntry*) {
  return std::tuple{json::field("id", &LogEntry::ID, json::omitEmpty),
                    json::field("time", &LogEntry::Time),
                    json::field("mapping", &LogEntry::Mapping),
                    json::field("orgId", &LogEntry::OrgID, json::omitEmpty),
                    json::field("remote", &LogEntry::Remote),
                    json::field("method", &LogEntry::Method, json::omitEmpty),
                    json::field("host", &LogEntry::Host, json::omitEmpty),
                    json::field("path", &LogEntry::Path, json::omitEmpty),
                    json::field("status", &LogEntry::Status, json::omitEmpty),
                    json::field("user", &LogEntry::User, json::omitEmpty),
                    json::field("result", &LogEntry::Result, json::omitEmpty),
                    json::field("bytesIn", &LogEntry::BytesIn),
                    json::field("bytesOut", &LogEntry::BytesOut),
                    json::field("ms", &LogEntry::Millis)};
}

}  // namespace lf::model
