#pragma once
// Plain e-mail addresses: a dot-atom local part, one "@" and a host name. Nothing a mail system
// could read as a quoted string, a source route or a relay hop passes, so one mailbox has one
// spelling. Pure functions.

#include <string_view>

namespace lf {

// "local@host", at most 254 bytes. The local part: dot-separated atoms of letters, digits and
// #$&'*+-/=?^_`{|}~, at most 64 bytes ("%" and "!", which relays read as routes, are not
// taken). The host: as mailHostName.
bool plainMailAddress(std::string_view address);
// Dot-separated labels of letters, digits and "-", 1 to 63 bytes each and neither starting nor
// ending with "-", at most 253 bytes, the last label not all digits (no bare IP address).
bool mailHostName(std::string_view host);

}  // namespace lf
