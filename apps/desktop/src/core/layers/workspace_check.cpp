/*
 * Decides whether a layer workspace in JSON keeps the limits set below, and turns an image data
 * URL into file bytes. The walk takes the current document first, then the undo history and the
 * unfinished requests, because the later parts refer to the document's layers. Pictures go through
 * image_bytes, which decode_image_data_url shares. The first broken rule ends the walk. Indexing a
 * missing key gives a null value, so a required field that is absent fails its type test.
 */
#include "core/layers/workspace_check.hpp"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <unordered_set>

#include "base/base64.hpp"
#include "base/utf8.hpp"
#include "media/codec.hpp"
#include "media/codecs/codecs.hpp"

namespace lumenarch::core::layers {

namespace {

using json::Value;

constexpr std::uint64_t kMaxSide = 6000;
// Equal to 6000 x 6000. Images have no limit per side, so for them this is the bound: 36,000 x
// 1,000 passes, 36,001 x 1,000 does not.
constexpr std::uint64_t kMaxPixels = 36'000'000;
constexpr std::size_t kMaxLayers = 17;
// 30 undo steps of at most 17 layers each.
constexpr std::size_t kMaxHistoryImages = 510;
constexpr std::size_t kMaxHistoryDocuments = 30;
constexpr double kMaxExtent = 100000;
// Base64 characters after the comma, not bytes: 44,040,192 / 4 * 3 gives at most 33,030,144
// decoded bytes.
constexpr std::size_t kMaxDataUrlPayload = 44'040'192;
constexpr std::size_t kMaxTextChars = 5000;
constexpr std::size_t kMaxFontFamilyBytes = 256;
constexpr std::size_t kMaxIdempotencyKeyBytes = 200;
constexpr std::size_t kMaxPendingBase64 = 1'398'100;

constexpr std::string_view kPngPrefix = "data:image/png;base64";
constexpr std::string_view kJpegPrefix = "data:image/jpeg;base64";

// The checks below answer only whether a rule held; the caller gives the
// one error, so no rule needs a message of its own.

bool integer_in(const Value& v, std::uint64_t lo, std::uint64_t hi) {
  return v.is_unsigned() && v.as_unsigned() >= lo && v.as_unsigned() <= hi;
}

bool number_in(const Value& v, double lo, double hi) {
  if (!v.is_number()) return false;
  const double d = v.as_double();
  return std::isfinite(d) && d >= lo && d <= hi;
}

// number_in includes its lower end, so zero has to be shut out separately; it also runs first, so
// as_double is reached only for a number.
bool positive_up_to(const Value& v, double hi) { return number_in(v, 0, hi) && v.as_double() > 0; }

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool is_colour(const Value& v) {
  if (!v.is_string()) return false;
  const std::string& s = v.as_string();
  if (s.size() != 7 || s[0] != '#') return false;
  for (std::size_t i = 1; i < s.size(); ++i) {
    if (!is_hex(s[i])) return false;
  }
  return true;
}

bool text_of_bytes(const Value& v, std::size_t lo, std::size_t hi) {
  return v.is_string() && v.as_string().size() >= lo && v.as_string().size() <= hi;
}

// The file bytes behind a data URL, or nothing if a test fails. Prefix and payload length are
// tested first, so an oversized text is refused before memory is spent on decoding it.
std::optional<std::string> image_bytes(std::string_view data_url) {
  const std::size_t comma = data_url.find(',');
  if (comma == std::string_view::npos) return std::nullopt;
  const std::string_view prefix = data_url.substr(0, comma);
  const std::string_view payload = data_url.substr(comma + 1);
  if (prefix != kPngPrefix && prefix != kJpegPrefix) return std::nullopt;
  if (payload.size() > kMaxDataUrlPayload) return std::nullopt;
  auto bytes = base::base64::decode(payload);
  if (!bytes) return std::nullopt;
  const std::span<const std::uint8_t> data(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size());
  // The format comes from the bytes themselves, not from the prefix, and picks the parser that
  // reads the dimensions.
  const auto format = media::detect_format(data);
  media::codecs::Measured size;
  if (format == media::ImageFormat::Png) {
    size = media::codecs::png_dimensions(data);
  } else if (format == media::ImageFormat::Jpeg) {
    size = media::codecs::jpeg_dimensions(data);
  } else {
    return std::nullopt;
  }
  if (!size || size->width == 0 || size->height == 0) return std::nullopt;
  // Widened before multiplying: in 32 bits 65,536 x 65,536 would wrap to 0 and pass.
  if (std::uint64_t{size->width} * size->height > kMaxPixels) return std::nullopt;
  return std::move(*bytes);
}

bool is_image_data_url(const Value& v) { return v.is_string() && image_bytes(v.as_string()).has_value(); }

bool text_settings_ok(const Value& t) {
  if (!t.is_object()) return false;
  const Value& content = t["content"];
  // Counted in characters, so 5000 three-byte characters pass although they take 15,000 bytes; the
  // font family is limited in bytes.
  if (!content.is_string() || base::utf8::char_count(content.as_string()) > kMaxTextChars) return false;
  if (!text_of_bytes(t["fontFamily"], 1, kMaxFontFamilyBytes)) return false;
  if (!t["bold"].is_bool()) return false;
  const Value& align = t["align"];
  if (!align.is_string()) return false;
  const std::string& a = align.as_string();
  if (a != "left" && a != "center" && a != "right") return false;
  return is_colour(t["color"]) && number_in(t["fontSize"], 1, 2000) && number_in(t["lineHeight"], 0.5, 5) &&
         number_in(t["letterSpacing"], -50, 200) && number_in(t["boxWidth"], 1, 6000) &&
         number_in(t["boxHeight"], 1, 6000);
}

// Checks one layer at its position in the list. `ids` holds the ids seen so far in this document,
// as views into the JSON strings, so the document must outlive the set; a repeated id is refused.
bool layer_ok(const Value& layer, std::size_t index, bool check_data_urls,
              std::unordered_set<std::string_view>& ids) {
  const Value& id = layer["id"];
  if (!id.is_string() || id.as_string().empty() || !ids.insert(id.as_string()).second) return false;
  const Value& background = layer["background"];
  // The flag must agree with the position: true at index 0, false everywhere else. So a document
  // has exactly one background, and it comes first.
  if (!background.is_bool() || background.as_bool() != (index == 0)) return false;
  if (!layer["visible"].is_bool()) return false;
  if (!number_in(layer["x"], -kMaxExtent, kMaxExtent) || !number_in(layer["y"], -kMaxExtent, kMaxExtent)) {
    return false;
  }
  if (!positive_up_to(layer["width"], kMaxExtent) || !positive_up_to(layer["height"], kMaxExtent)) return false;
  if (!number_in(layer["opacity"], 0, 1)) return false;
  if (check_data_urls && !is_image_data_url(layer["dataUrl"])) return false;
  for (std::string_view key : {"text", "textBackup"}) {
    const Value& t = layer[key];
    if (t.is_null()) continue;
    // Text belongs to the layers above the background only.
    if (index == 0 || !text_settings_ok(t)) return false;
  }
  return true;
}

bool document_ok(const Value& doc, bool check_data_urls) {
  // A workspace may have no current document; history_ok refuses null entries itself.
  if (doc.is_null()) return true;
  const Value& width = doc["width"];
  const Value& height = doc["height"];
  const Value& layers = doc["layers"];
  const Value& schema = doc["schemaVersion"];
  if (!width.is_integer() || !height.is_integer() || !layers.is_array() || !schema.is_integer()) return false;
  // Also guards the product below: past this line both values are known to be unsigned and at most
  // 6000, so it cannot overflow.
  if (!integer_in(width, 1, kMaxSide) || !integer_in(height, 1, kMaxSide)) return false;
  if (width.as_unsigned() * height.as_unsigned() > kMaxPixels) return false;
  if (!integer_in(schema, 1, 1)) return false;
  const json::Array& list = layers.as_array();
  if (list.empty() || list.size() > kMaxLayers) return false;
  // New for each document, so the same layer id may appear again in other undo steps.
  std::unordered_set<std::string_view> ids;
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (!layer_ok(list[i], i, check_data_urls, ids)) return false;
  }
  return true;
}

// A history layer's picture: n >= 0 is history image n, v < 0 is layer -v-1
// of the current document.
bool image_reference_ok(const Value& ref, std::size_t history_images, std::size_t current_layers) {
  if (ref.is_unsigned()) {
    const std::uint64_t n = ref.as_unsigned();
    return n <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) && n < history_images;
  }
  if (ref.is_negative()) {
    const std::int64_t v = ref.as_negative();
    if (v == std::numeric_limits<std::int64_t>::min()) return false;
    // With 3 current layers, -1 gives 0 and -3 gives 2, both in range; -4 gives 3 and is refused.
    return static_cast<std::uint64_t>(-(v + 1)) < current_layers;
  }
  return false;
}

// The history is a shared pool of pictures and the documents that refer to them by number.
// `current_layers` is 0 when there is no current document, so every negative reference then fails.
bool history_ok(const Value& history, std::size_t current_layers) {
  if (!history.is_object()) return false;
  const Value& images = history["images"];
  const Value& documents = history["documents"];
  if (!images.is_array() || !documents.is_array()) return false;
  // Both counts before any entry is decoded.
  if (images.as_array().size() > kMaxHistoryImages || documents.as_array().size() > kMaxHistoryDocuments) {
    return false;
  }
  for (const Value& image : images.as_array()) {
    if (!is_image_data_url(image)) return false;
  }
  const std::size_t image_count = images.as_array().size();
  for (const Value& doc : documents.as_array()) {
    // No data URLs are checked here: a history layer refers to a picture decoded in the loop above
    // or to a layer of the current document, which has already passed.
    if (doc.is_null() || !document_ok(doc, false)) return false;
    const Value& layers = doc["layers"];
    if (!layers.is_array()) return false;
    for (const Value& layer : layers.as_array()) {
      if (!image_reference_ok(layer["image"], image_count, current_layers)) return false;
    }
  }
  return true;
}

bool pending_ok(const Value& pending) {
  return pending.is_object() && pending["request"].is_object() && pending["userId"].is_string();
}

// True for a layer that is not the background, whether or not it has text settings. Ids are unique
// in a checked document, so the first match decides.
bool names_text_layer(const Value& document, const std::string& layer_id) {
  const Value& layers = document["layers"];
  if (!layers.is_array()) return false;
  for (const Value& layer : layers.as_array()) {
    const Value& id = layer["id"];
    if (id.is_string() && id.as_string() == layer_id) return layer["background"].is_bool() && !layer["background"].as_bool();
  }
  return false;
}

// Runs after the document has passed, since layerId must name one of its layers; without a
// document the request is refused.
bool text_pending_ok(const Value& workspace, const Value& text_pending) {
  if (!text_pending.is_object()) return false;
  const Value& allow_create = text_pending["allowCreate"];
  if (!allow_create.is_null() && !allow_create.is_bool()) return false;
  // One unfinished request at a time.
  if (!workspace["pending"].is_null()) return false;
  if (!text_of_bytes(text_pending["idempotencyKey"], 1, kMaxIdempotencyKeyBytes)) return false;
  if (!text_pending["userId"].is_string()) return false;
  const Value& layer_id = text_pending["layerId"];
  if (!layer_id.is_string() || !names_text_layer(workspace["document"], layer_id.as_string())) return false;
  const Value& image = text_pending["image"];
  const Value& mime = image["mime"];
  const Value& base64 = image["base64"];
  if (!mime.is_string() || mime.as_string() != "image/jpeg") return false;
  if (!base64.is_string() || base64.as_string().size() > kMaxPendingBase64) return false;
  // Put back together as a data URL so that image_bytes applies the same decoding, format and
  // pixel tests as for a layer's picture.
  std::string url;
  url.reserve(kJpegPrefix.size() + 1 + base64.as_string().size());
  url.append(kJpegPrefix).append(",").append(base64.as_string());
  return image_bytes(url).has_value();
}

bool workspace_ok(const Value& workspace) {
  const Value& document = workspace["document"];
  if (!document_ok(document, true)) return false;
  if (!workspace.is_object()) return true;
  const std::size_t current_layers = document["layers"].is_array() ? document["layers"].as_array().size() : 0;
  const Value& history = workspace["history"];
  if (!history.is_null() && !history_ok(history, current_layers)) return false;
  const Value& pending = workspace["pending"];
  if (!pending.is_null() && !pending_ok(pending)) return false;
  const Value& text_pending = workspace["textPending"];
  return text_pending.is_null() || text_pending_ok(workspace, text_pending);
}

}  // namespace

AppError invalid_layer_data() { return AppError::other(std::string(kInvalidLayerDataMessage)); }

Status check_workspace_json(const json::Value& workspace) {
  if (!workspace_ok(workspace)) return fail(invalid_layer_data());
  return {};
}

// Uses the same test as a layer's dataUrl, so a picture from a current document that passed the
// check decodes here too.
Result<std::string> decode_image_data_url(std::string_view data_url) {
  auto bytes = image_bytes(data_url);
  if (!bytes) return fail(invalid_layer_data());
  return std::move(*bytes);
}

}  // namespace lumenarch::core::layers
