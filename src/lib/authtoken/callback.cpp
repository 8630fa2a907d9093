/*
 * Rebuilds the hand-off address from the still-encoded parts of the parsed return address, so the
 * visitor's original request travels whole inside one query parameter.
 */
#include <boost/url/encode.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <string>

#include "lib/authtoken/authtoken.hpp"

namespace lf::authtoken {

namespace {

std::string queryComponent(std::string_view text) {
  // Escapes "&", "=" and "%" too, so "/a?b=1&c=2" becomes "%2Fa%3Fb%3D1%26c%3D2" and stays one
  // value.
  return boost::urls::encode(text, boost::urls::unreserved_chars);
}

}  // namespace

Result<std::string> CallbackAddress(std::string_view returnAddress, std::string_view token) {
  auto url = boost::urls::parse_uri(returnAddress);
  if (!url || url->encoded_host().empty() ||
      (url->scheme_id() != boost::urls::scheme::http &&
       url->scheme_id() != boost::urls::scheme::https)) {
    return fail("The return address must be a full http or https address with a host.");
  }
  std::string out = url->scheme_id() == boost::urls::scheme::https ? "https://" : "http://";
  // The host alone is copied, so user info before an "@" is dropped.
  out += url->encoded_host();
  // "host:" names no port, so none is written.
  if (!url->port().empty()) {
    out += ':';
    out += url->port();
  }
  // A request for an address without a path asks for "/".
  std::string requestURI = url->encoded_path().empty() ? "/" : std::string(url->encoded_path());
  // True for a bare trailing "?" as well, which is therefore kept.
  if (url->has_query()) {
    requestURI += '?';
    requestURI += url->encoded_query();
  }
  out += kCallbackPath;
  // Existing escapes are escaped again ("%20" becomes "%2520"), so decoding once restores the
  // request exactly.
  out += "?t=" + queryComponent(token) + "&r=" + queryComponent(requestURI);
  return out;
}

}  // namespace lf::authtoken
