#pragma once
// One file descriptor held open for the moment the process has no other left: given up to
// accept one waiting connection, answer it and close it, then taken back. Without it a full
// descriptor table leaves new clients waiting in the listen queue for nothing. Used by one
// accept loop only (not thread-safe).

#include <string_view>

namespace lf::http {

class SpareDescriptor {
 public:
  SpareDescriptor();
  ~SpareDescriptor();
  SpareDescriptor(const SpareDescriptor&) = delete;
  SpareDescriptor& operator=(const SpareDescriptor&) = delete;

  enum class Outcome {
    Refused,       // one waiting connection was answered and closed
    NoneWaiting,   // the client had gone already
    NoDescriptor,  // the spare is gone (another thread took the freed slot): pause, then retry
  };
  // Accepts one connection waiting on the listener, sends it `reply` (a whole HTTP response)
  // and closes it.
  Outcome refuseOne(int listener, std::string_view reply);

 private:
  int fd_ = -1;
};

}  // namespace lf::http
