#include "api/releases.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

namespace lf::test {

std::string fakeApp(const std::string& version) {
  std::ifstream in(LF_FAKE_APP, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string marker = "LFVERSIONMARK:";
  size_t at = bytes.find(marker);
  EXPECT_NE(at, std::string::npos);
  std::string field = version;
  // Marker and version share 64 bytes: the marker takes 14, so the version is zero-padded or cut
  // to 50, and the same-length replacement shifts no later byte of the executable.
  field.resize(64 - marker.size(), '\0');
  bytes.replace(at + marker.size(), field.size(), field);
  return bytes;
}

std::string archiveName(const std::string& app, const std::string& tag) {
#if defined(__linux__)
  const std::string os = "linux";
#else
  const std::string os = "darwin";
#endif
#if defined(__aarch64__)
  const std::string arch = "arm64";
#else
  const std::string arch = "amd64";
#endif
  return app + "_" + tag + "_" + os + "_" + arch + ".tar.gz";
}

void publishGood(standins::ReleaseServer& rs, const std::string& repo, const std::string& tag) {
  // "owner/app" gives "app"; without a slash, npos + 1 wraps to 0 and the whole string is kept.
  std::string app = repo.substr(repo.find('/') + 1);
  rs.addAsset(repo, archiveName(app, tag),
              standins::packArchive({{app + "_" + tag + "/" + app, fakeApp(tag)}}, "tar.gz"));
  rs.addChecksums(repo);
  rs.publish(repo, tag);
}

}  // namespace lf::test
