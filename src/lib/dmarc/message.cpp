// The e-mail layer, read with GMime: the message's parts are searched in order, through nested
// multiparts, for the first one whose type or file name says it may hold a report; its body is
// decoded by its transfer encoding, capped while it is decoded, and unwrapped one layer deeper.

#include <gmime/gmime.h>

#include <algorithm>
#include <array>
#include <memory>
#include <mutex>
#include <optional>

#include "base/format.hpp"
#include "base/text.hpp"
#include "lib/dmarc/layers.hpp"

namespace lf::dmarc {

namespace {

// Multiparts inside multiparts; real reports come one or two deep.
constexpr int kMaxNesting = 32;

constexpr std::array<std::string_view, 7> kReportTypes = {"text/xml",
                                                          "application/xml",
                                                          "application/zip",
                                                          "application/gzip",
                                                          "application/x-gzip",
                                                          "application/octet-stream",
                                                          "application/x-zip-compressed"};
// Attachments sent under some other type still count when their file name says what they are.
constexpr std::array<std::string_view, 4> kReportExtensions = {".xml", ".gz", ".gzip", ".zip"};

void initGMime() {
  static std::once_flag once;
  std::call_once(once, [] { g_mime_init(); });
}

struct Unref {
  void operator()(void* p) const {
    if (p != nullptr) {
      g_object_unref(p);
    }
  }
};
template <class T>
using GPtr = std::unique_ptr<T, Unref>;

bool isA(GMimeObject* o, GType type) {
  return g_type_check_instance_is_a(reinterpret_cast<GTypeInstance*>(o), type) != 0;
}

std::string mimeTypeOf(GMimeObject* o) {
  GMimeContentType* ct = g_mime_object_get_content_type(o);
  if (ct == nullptr) {
    return "text/plain";
  }
  const char* type = g_mime_content_type_get_media_type(ct);
  const char* sub = g_mime_content_type_get_media_subtype(ct);
  return lowerTrimmed(format("%s/%s", type != nullptr ? type : "", sub != nullptr ? sub : ""));
}

bool mayHoldReport(GMimePart* part) {
  std::string type = mimeTypeOf(reinterpret_cast<GMimeObject*>(part));
  if (std::find(kReportTypes.begin(), kReportTypes.end(), type) != kReportTypes.end()) {
    return true;
  }
  const char* name = g_mime_part_get_filename(part);
  std::string file = lowerTrimmed(name != nullptr ? name : "");
  return std::any_of(kReportExtensions.begin(), kReportExtensions.end(),
                     [&](std::string_view ext) { return file.ends_with(ext); });
}

// At most limit + 1 bytes of the stream; the caller decides what one byte more means.
Result<std::string> readStream(GMimeStream* s, size_t limit) {
  std::string out;
  std::array<char, 64 * 1024> buf{};
  while (out.size() <= limit) {
    size_t want = std::min(buf.size(), limit + 1 - out.size());
    ssize_t n = g_mime_stream_read(s, buf.data(), want);
    if (n < 0) {
      return fail("the attachment could not be read");
    }
    if (n == 0) {
      break;
    }
    out.append(buf.data(), static_cast<size_t>(n));
  }
  return out;
}

// The part's body decoded by its Content-Transfer-Encoding: base64 and quoted-printable are
// decoded (base64 from at most kBase64Limit bytes of text), anything else is taken as it is.
Result<std::string> decodedBody(GMimePart* part) {
  GMimeDataWrapper* wrapper = g_mime_part_get_content(part);
  GMimeStream* raw = wrapper != nullptr ? g_mime_data_wrapper_get_stream(wrapper) : nullptr;
  if (raw == nullptr) {
    return std::string();
  }
  const char* header =
      g_mime_object_get_header(reinterpret_cast<GMimeObject*>(part), "Content-Transfer-Encoding");
  std::string encoding = lowerTrimmed(header != nullptr ? header : "");
  gint64 start = raw->bound_start;
  gint64 end = raw->bound_end;
  if (encoding == "base64") {
    gint64 length = g_mime_stream_length(raw);
    if (length < 0 || length > static_cast<gint64>(kBase64Limit)) {
      end = start + static_cast<gint64>(kBase64Limit);
    }
  }
  GPtr<GMimeStream> body(g_mime_stream_substream(raw, start, end));
  GPtr<GMimeStream> decoded(g_mime_stream_filter_new(body.get()));
  if (encoding == "base64" || encoding == "quoted-printable") {
    GPtr<GMimeFilter> filter(g_mime_filter_basic_new(encoding == "base64"
                                                         ? GMIME_CONTENT_ENCODING_BASE64
                                                         : GMIME_CONTENT_ENCODING_QUOTEDPRINTABLE,
                                                     FALSE));
    g_mime_stream_filter_add(reinterpret_cast<GMimeStreamFilter*>(decoded.get()), filter.get());
  }
  auto bytes = readStream(decoded.get(), kLayerLimit);
  if (bytes && bytes->size() > kLayerLimit) {
    return fail("report is too large");
  }
  return bytes;
}

// The report's XML from this part or the parts inside it; nullopt when none holds one.
Result<std::optional<std::string>> search(GMimeObject* o, int depth, int nesting) {
  if (isA(o, GMIME_TYPE_MULTIPART)) {
    if (nesting >= kMaxNesting) {
      return fail("the email's parts are nested too deeply");
    }
    auto* multi = reinterpret_cast<GMimeMultipart*>(o);
    for (int i = 0; i < g_mime_multipart_get_count(multi); ++i) {
      auto found = search(g_mime_multipart_get_part(multi, i), depth, nesting + 1);
      if (!found || *found) {
        return found;
      }
    }
    return std::nullopt;
  }
  if (!isA(o, GMIME_TYPE_PART) || !mayHoldReport(reinterpret_cast<GMimePart*>(o))) {
    return std::nullopt;
  }
  auto body = decodedBody(reinterpret_cast<GMimePart*>(o));
  if (!body) {
    return fail(body.error());
  }
  auto xml = unwrap(std::move(*body), depth + 1);
  if (!xml) {
    return fail(xml.error());
  }
  return std::optional<std::string>(std::move(*xml));
}

}  // namespace

Result<std::string> fromMessage(std::string_view data, int depth) {
  initGMime();
  GPtr<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(data.data(), data.size()));
  GPtr<GMimeParser> parser(g_mime_parser_new_with_stream(stream.get()));
  GPtr<GMimeMessage> message(g_mime_parser_construct_message(parser.get(), nullptr));
  auto* asObject = reinterpret_cast<GMimeObject*>(message.get());
  if (!message || g_mime_header_list_get_count(g_mime_object_get_header_list(asObject)) == 0) {
    return fail("not a DMARC report: unrecognised format");
  }
  GMimeObject* root = g_mime_message_get_mime_part(message.get());
  if (root == nullptr) {
    return fail("no report attached to the email");
  }
  auto found = search(root, depth, 0);
  if (!found) {
    return fail(found.error());
  }
  if (!*found) {
    return fail("no report attached to the email");
  }
  return std::move(**found);
}

}  // namespace lf::dmarc
