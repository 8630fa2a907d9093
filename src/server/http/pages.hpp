#pragma once
// The two embedded pages (dashboard and visitor sign-in), served with strict security headers.

#include <string_view>

#include "base/http/message.hpp"

namespace lf::pages {
std::string_view dashboard();
std::string_view signin();
}  // namespace lf::pages

namespace lf {

void servePage(http::Response& res, std::string_view page);
// True for the paths of the dashboard application's own views.
bool isDashboardPath(std::string_view path);

}  // namespace lf
