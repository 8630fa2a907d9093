/*
 * Fills the Request as Beast's parser calls back: request line, header fields, body pieces, then
 * the fields of a trailer. The counters are never reset, so one budget covers request line, header
 * and trailer together.
 */
#include "base/http/parser.hpp"

#include <boost/beast/http/error.hpp>
#include <boost/url/parse.hpp>

namespace lf::http {

RequestParser::RequestParser(Request& req) : req_(req) {
  header_limit(static_cast<std::uint32_t>(kMaxHeaderBytes));
  body_limit(boost::none);  // each route sets its own once the path is known
}

void RequestParser::on_request_impl(verb, string_view methodText, string_view target, int version,
                                    error_code&) {
  req_.method = std::string(methodText);
  version_ = static_cast<unsigned>(version);
  bytes_ += methodText.size() + target.size();
  auto parsed = boost::urls::parse_origin_form(target);
  // A target such as "*" is not in origin form: path and query stay empty and parsing carries on,
  // leaving the refusal to the reader of targetOk().
  if (parsed) {
    targetOk_ = true;
    req_.path = parsed->path();
    req_.query = std::string(parsed->encoded_query());
  }
}

void RequestParser::on_field_impl(field, string_view nameText, string_view value, error_code& ec) {
  bytes_ += nameText.size() + value.size() + 4;  // ": " and the line end
  // Counting before comparing lets the 100th field through and fails the 101st.
  if (++fields_ > kMaxHeaderFields || bytes_ > kMaxHeaderBytes) {
    ec = boost::beast::http::error::header_limit;
    return;
  }
  if (!inTrailer_) {  // trailer fields are bounded but not kept: no handler reads them
    req_.headers.add(nameText, value);
  }
}

// Runs once the header is complete, so later fields belong to a trailer.
void RequestParser::on_header_impl(error_code&) { inTrailer_ = true; }

size_t RequestParser::on_body_impl(string_view body, error_code&) {
  req_.body.append(body.data(), body.size());
  return body.size();
}

size_t RequestParser::on_chunk_body_impl(std::uint64_t, string_view body, error_code&) {
  req_.body.append(body.data(), body.size());
  return body.size();
}

}  // namespace lf::http
