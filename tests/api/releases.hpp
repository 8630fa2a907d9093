#pragma once
// Releases for the updater tests: the fake released executable printing a chosen version, the
// archive name this build's updater asks for, and a release of it on the stand-in.

#include <string>

#include "standins/release_server.hpp"

namespace lf::test {

// The fake released executable, printing "lanterfell <version>" (or hanging for "hang").
std::string fakeApp(const std::string& version);
// "<app>_<tag>_<system>_<processor>.tar.gz" with this build's system and processor words.
std::string archiveName(const std::string& app, const std::string& tag);
// Publishes the tag of repo ("owner/name") with a good archive of the fake executable at that
// version and the checksum list.
void publishGood(standins::ReleaseServer& rs, const std::string& repo, const std::string& tag);

}  // namespace lf::test
