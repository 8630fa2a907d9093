#pragma once
// Raw HTTP/1.1 over loopback for the load tools, which hold more connections than a client
// library would like: non-blocking connects, request texts, and answers parsed from the front
// of a receive buffer. Pure functions apart from the socket calls.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace lf::bench {

// A non-blocking TCP socket with its connect to 127.0.0.1:port started; -1 when none could be
// made. The connect completes when the socket turns writable (see connectError).
int startConnect(uint16_t port);
// The socket's connect outcome once writable: 0 when it connected, else the errno.
int connectError(int fd);

std::string getRequest(std::string_view path, std::string_view token, int64_t version);
std::string postRequest(std::string_view path, std::string_view token, std::string_view body);

struct Answer {
  int status = 0;  // -1 when the bytes are no HTTP answer
  std::string_view body;
  size_t length = 0;  // header and body together
};
// The first answer in the buffer, or nullopt while it is not all there.
std::optional<Answer> parseAnswer(std::string_view buf);
// The "version" a configuration document starts with, or -1.
int64_t versionOf(std::string_view body);

}  // namespace lf::bench
