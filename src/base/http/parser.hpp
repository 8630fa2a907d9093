#pragma once
// Internal to src/base/http: parses one request straight into our Request and bounds what a
// hostile client can make the server hold. A header (trailer fields included) may have at most
// kMaxHeaderFields fields and kMaxHeaderBytes bytes; past either bound parsing fails with
// error::header_limit. One parser per request, used on one thread.

#include <boost/beast/http/basic_parser.hpp>
#include <cstddef>

#include "base/http/message.hpp"

namespace lf::http {

inline constexpr size_t kMaxHeaderFields = 100;
inline constexpr size_t kMaxHeaderBytes = 64 * 1024;

class RequestParser : public boost::beast::http::basic_parser<true> {
 public:
  explicit RequestParser(Request& req);

  // False when the request target is not a usable path (the request gets 400).
  bool targetOk() const { return targetOk_; }
  unsigned version() const { return version_; }

 private:
  using string_view = boost::beast::string_view;
  using error_code = boost::beast::error_code;
  using verb = boost::beast::http::verb;
  using field = boost::beast::http::field;

  void on_request_impl(verb method, string_view methodText, string_view target, int version,
                       error_code& ec) override;
  void on_response_impl(int, string_view, int, error_code&) override {}
  void on_field_impl(field name, string_view nameText, string_view value, error_code& ec) override;
  void on_header_impl(error_code& ec) override;
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  size_t on_body_impl(string_view body, error_code& ec) override;
  void on_chunk_header_impl(std::uint64_t, string_view, error_code&) override {}
  size_t on_chunk_body_impl(std::uint64_t remain, string_view body, error_code& ec) override;
  void on_finish_impl(error_code&) override {}

  Request& req_;
  bool targetOk_ = false;
  bool inTrailer_ = false;
  unsigned version_ = 11;
  size_t fields_ = 0;
  size_t bytes_ = 0;
};

}  // namespace lf::http
