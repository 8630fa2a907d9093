#pragma once
// A self-signed TLS certificate made at test time for "localhost", 127.0.0.1, ::1 and 0.0.0.0
// (which reaches this machine without being a loopback name), written
// as PEM files into a temporary directory that goes away with it. Trusting the certificate
// file is enough to verify a server that presents it.

#include <memory>
#include <string>

#include "api/harness.hpp"

namespace lf::test {

class TestCert {
 public:
  TestCert();
  const std::string& certFile() const { return cert_; }
  const std::string& keyFile() const { return key_; }

 private:
  std::unique_ptr<TempDir> dir_;
  std::string cert_;
  std::string key_;
};

}  // namespace lf::test
