// Writes the onboarding pictures into the resources folder given on the
// command line: the sample pack (pictures, thumbnails and the manifest) into
// "onboarding-v0917", and the two pictures of the sample project into
// "samples". Everything is drawn and laid out here; the same program writes
// the same bytes, and the committed apps/desktop/resources is its output.
//
//   lumenarch-onboarding-pack <resources folder>
#include <png.h>
#include <webp/encode.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/fs.hpp"
#include "core/captions/caption.hpp"
#include "core/external/files.hpp"
#include "json/value.hpp"
#include "json/write.hpp"
#include "media/codec.hpp"
#include "media/color.hpp"
#include "media/phash.hpp"
#include "media/thumb.hpp"
#include "pictures.hpp"
#include "records/canvas_payloads.hpp"

namespace lumenarch::tools::onboarding {
namespace {

namespace fs = std::filesystem;
using json::Array;
using json::Object;
using json::Value;

// 2025-09-17 00:00:00 UTC: every time in the pack counts from here.
constexpr std::int64_t kEpoch = 1758067200;

// Turns a failed check into an exception whose text travels up to main, which prints it to stderr
// and exits with 1. Files written before the throw stay where they are.
[[noreturn]] void die(const std::string& what) { throw std::runtime_error(what); }

// Unwraps a Result: the value is moved out to the caller, or the run stops with the attempted step
// followed by the error's own text.
template <class T>
T must(Result<T> r, const std::string& what) {
  if (!r) die(what + ": " + r.error().display());
  return std::move(*r);
}
// The counterpart for calls that report success or failure but carry no value, such as creating
// folders and writing files.
void must(Status s, const std::string& what) {
  if (!s) die(what + ": " + s.error().display());
}

// ---- encoders

std::string encode_png(const media::Image& img) {
  // libpng's simplified writer is called twice: with a null buffer it only reports the size
  // needed, then it fills a buffer of that size. The row stride of 0 means tightly packed rows of
  // width * 3 bytes, so img has to be RGB without padding between rows.
  png_image pi{};
  pi.version = PNG_IMAGE_VERSION;
  pi.width = img.width;
  pi.height = img.height;
  pi.format = PNG_FORMAT_RGB;
  png_alloc_size_t size = 0;
  if (!png_image_write_to_memory(&pi, nullptr, &size, 0, img.pixels.data(), 0, nullptr)) die("png size");
  std::string out(size, '\0');
  if (!png_image_write_to_memory(&pi, out.data(), &size, 0, img.pixels.data(), 0, nullptr)) die("png write");
  // The second call sets size to the bytes it really wrote, so the string is cut to that length
  // and carries no trailing zeros.
  out.resize(size);
  return out;
}

// Returns the WebP file as a string. Unlike the PNG path, the row stride is passed on explicitly,
// so it comes from the image itself.
std::string encode_webp(const media::Image& img, bool lossless) {
  std::uint8_t* out = nullptr;
  const int stride = static_cast<int>(img.stride());
  const int w = static_cast<int>(img.width), h = static_cast<int>(img.height);
  // Both encoders allocate the output buffer themselves and return its length, with 0 meaning
  // failure. The lossy call uses quality 82 on libwebp's scale of 0 to 100.
  const std::size_t n = lossless ? WebPEncodeLosslessRGB(img.pixels.data(), w, h, stride, &out)
                                 : WebPEncodeRGB(img.pixels.data(), w, h, stride, 82.0f, &out);
  if (n == 0) die("webp write");
  // The bytes are copied before the release, because the buffer belongs to libwebp and has to go
  // back through WebPFree.
  std::string s(reinterpret_cast<char*>(out), n);
  WebPFree(out);
  return s;
}

// ---- the samples

constexpr Rgb kRed{217, 36, 36}, kOrange{232, 114, 44}, kYellow{232, 198, 42}, kGreen{61, 165, 53},
    kCyan{31, 181, 196}, kBlue{45, 91, 217}, kPurple{123, 63, 217}, kPink{224, 86, 176}, kBrown{122, 74, 30},
    kGray{138, 138, 138}, kWhite{242, 242, 242}, kBlack{26, 26, 26};

// ext does two jobs: it is the suffix of the file name and it selects the encoder in write_sample,
// where anything other than png and webp is written as JPEG.
struct Sample {
  std::string name;
  std::string ext;
  PictureSpec picture;
};

// Asset NNN is samples()[NNN - 1]; the third is the picture of aspect ratios.
std::vector<Sample> samples() {
  using S = Scene;
  // The position in this list is the asset's identity. threads(), the shared references, the image
  // cells and the captions refer to pictures by number, so new samples belong at the end;
  // inserting one earlier would shift the numbers after it and point those references at other
  // pictures. The last value of each picture is its seed, which varies positions within the scene.
  return {
      {"晨雾山谷", "png", {S::Landscape, 192, 128, {{kWhite, kCyan, kWhite, kGreen, kGreen}}, 1}},
      {"山谷小河", "png", {S::Landscape, 192, 128, {{kCyan, kWhite, kYellow, kGreen, kBlue}}, 2}},
      {"尺寸与比例示例", "webp", {S::Frames, 256, 144, {{kBlack, kWhite, kCyan, kOrange, kYellow}}, 3}},
      {"海边小屋", "png", {S::Landscape, 192, 128, {{kOrange, kPink, kYellow, kBrown, kBlue}}, 4}},
      {"海鸥与晴空", "png", {S::Landscape, 192, 128, {{kBlue, kCyan, kWhite, kGray, kBlue}}, 5}},
      {"城市夜景·16比9", "png", {S::Poster, 224, 126, {{kBlack, kYellow, kPurple, kBlue, kBlack}}, 6}},
      {"城市夜景·1比1", "jpg", {S::Poster, 160, 160, {{kBlack, kYellow, kPurple, kPink, kBlack}}, 7}},
      {"森林与雪山", "png", {S::Landscape, 192, 128, {{kBlue, kWhite, kWhite, kGray, kGreen}}, 8}},
      {"极光夜色", "png", {S::Landscape, 192, 128, {{kBlack, kGreen, kCyan, kPurple, kBlack}}, 9}},
      {"复古小镇", "webp", {S::Poster, 150, 200, {{kOrange, kBrown, kRed, kYellow, kOrange}}, 10}},
      {"水彩小镇", "png", {S::Poster, 150, 200, {{kWhite, kBlue, kPink, kCyan, kWhite}}, 11}},
      {"陶瓷花瓶", "png", {S::StillLife, 160, 160, {{kWhite, kBrown, kBlue, kGray, kWhite}}, 12}},
      {"陶瓷花瓶·重试", "png", {S::StillLife, 160, 160, {{kGray, kBrown, kCyan, kBlack, kWhite}}, 13}},
      {"正午顶光", "png", {S::Landscape, 192, 128, {{kCyan, kWhite, kYellow, kGreen, kYellow}}, 14}},
      {"冷暖对比", "webp", {S::Landscape, 192, 128, {{kBlue, kOrange, kYellow, kPurple, kRed}}, 15}},
      {"角色侧面", "png", {S::StillLife, 150, 200, {{kPink, kPurple, kWhite, kRed, kYellow}}, 16}},
      {"街道延展", "png", {S::Landscape, 224, 126, {{kOrange, kYellow, kWhite, kBrown, kGray}}, 17}},
      {"音乐节海报", "png", {S::Poster, 150, 200, {{kPurple, kYellow, kPink, kCyan, kBlack}}, 18}},
      {"咖啡产品图", "webp", {S::StillLife, 160, 160, {{kWhite, kBrown, kBrown, kGray, kWhite}}, 19}},
      {"光环星球", "png", {S::Poster, 160, 160, {{kBlack, kWhite, kOrange, kPurple, kBlue}}, 20}},
      {"项目封面", "png", {S::Poster, 160, 200, {{kBlue, kWhite, kRed, kYellow, kBlue}}, 21}},
  };
}

// n counts from 1. Asset 7 becomes asset-007.jpg, while asset 3 has a name of its own,
// sample-dimensions.webp.
std::string asset_file(std::size_t n, const Sample& s) {
  if (n == 3) return "sample-dimensions." + s.ext;
  return fmt::format("asset-{:03}.{}", n, s.ext);
}
// Asset 3 gets no special case here: its thumbnail is thumb-003.jpg like its neighbours, whatever
// the format of the picture.
std::string thumb_file(std::size_t n) { return fmt::format("thumb-{:03}.jpg", n); }
// Builds a row id from table and number, so ph("assets", 7) is pack:assets:007. Ids depend on
// nothing but these two, which keeps them equal from run to run and lets one table refer to a row
// of another without looking it up.
std::string ph(std::string_view table, std::size_t n) { return fmt::format("pack:{}:{:03}", table, n); }
// The one project id of the pack. Rows with a project_id column carry it, which ties threads,
// nodes, edges, view and assets together.
const std::string kProject = "pack:project";

// What the rows need to know about a written sample. Size counts the encoded bytes; the
// dimensions, hash and colours come from the decoded picture, so they include what lossy encoding
// changed.
struct Measured {
  std::string file;
  std::string name, ext;
  std::uint32_t width = 0, height = 0;
  std::int64_t size = 0;
  std::string phash, colors;
  std::vector<std::string> buckets;
};

// Writes one sample and its thumbnail, measured the way the library's import
// measures a file: the stored bytes decoded again, the thumbnail made from
// that picture, hash and colours from it too.
Measured write_sample(const fs::path& out, std::size_t n, const Sample& s) {
  // The drawn picture is used for encoding alone. From the decode step on, work continues with the
  // decoded copy.
  const media::Image drawn = draw(s.picture);
  std::string bytes;
  // Asset 3 is the one WebP stored without loss, so its thin frames and ticks keep the exact
  // colours they were drawn in. The other WebP samples go through the lossy encoder.
  if (s.ext == "png") bytes = encode_png(drawn);
  else if (s.ext == "webp") bytes = encode_webp(drawn, n == 3);
  else bytes = must(media::encode_jpeg(drawn, 88), "jpeg");
  Measured m;
  m.file = asset_file(n, s);
  m.name = s.name;
  m.ext = s.ext;
  must(base::fs::write_atomic(out / m.file, bytes), m.file);
  // A view on bytes, not a copy, so bytes must stay alive and unchanged until decode has returned.
  const auto span = std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  const media::Image decoded = must(media::decode(span), m.file);
  // The thumbnail goes to disk here because write_pack later reads it back to put its digest in
  // the manifest.
  must(media::thumb::thumbnail_from_image(decoded, out / thumb_file(n)), thumb_file(n));
  m.width = decoded.width;
  m.height = decoded.height;
  m.size = static_cast<std::int64_t>(bytes.size());
  m.phash = media::phash::dhash(decoded);
  // The colours are kept as JSON text, the form the assets row stores, and the buckets are derived
  // from that same text, so the two cannot disagree.
  m.colors = json::to_json_string(media::color::dominant_colors(decoded));
  m.buckets = media::color::buckets_for_colors(m.colors);
  return m;
}

// ---- rows

// A table's rows with the column order of the manifest.
struct Table {
  std::string name;
  std::vector<std::string> columns;
  // Cells are matched to columns by position. Each row added through add has exactly as many cells
  // as there are columns.
  std::vector<std::vector<Value>> rows;

  // Rejects a row of the wrong width, since write_table looks up names by cell index: a short row
  // would lose its last fields and a long one would read past the names. Only the count is
  // checked, so two swapped cells pass unnoticed.
  void add(std::vector<Value> row) {
    if (row.size() != columns.size()) die("row of " + name + " has " + std::to_string(row.size()) + " values");
    rows.push_back(std::move(row));
  }
};

// Payloads are stored as JSON text inside a single cell, so the object is serialised here and
// later written to the manifest as a string.
std::string compact(Object o) { return json::to_string(Value(std::move(o))); }

// Builds the payload of a caption analysis. The sections first pass through the caption parser,
// and dimensions, status, sections and text are all taken from its result, not from the argument.
std::string caption_payload(const std::vector<records::CaptionSection>& sections) {
  const core::captions::StructuredCaption s = core::captions::parse_structured_caption(sections);
  std::string text;
  // One line per section, joined by newlines with none at the end, for example "-
  // **光影**：平面示意图，没有光影变化。".
  for (std::size_t i = 0; i < s.sections.size(); ++i) {
    if (i) text += '\n';
    text += fmt::format("- **{}**：{}", s.sections[i].title, s.sections[i].body);
  }
  Object dims;
  for (const auto& [k, v] : s.dimensions) dims.insert_or_assign(k, Value(v));
  return compact({{"dimensions", Value(std::move(dims))},
                  {"parse_status", Value(s.parse_status)},
                  {"provider", Value("bundled-example")},
                  {"schema_version", Value(1)},
                  {"sections", core::captions::sections_json(s.sections)},
                  {"session_id", Value(nullptr)},
                  {"text", Value(std::move(text))}});
}

enum class Link { None, Continued, Retry, Branch };
// Link::None also falls through to "continued", so callers have to rule it out first, as lay_out
// does before it adds the edge.
constexpr std::string_view link_kind(Link l) {
  return l == Link::Retry ? "retry" : l == Link::Branch ? "branch" : "continued";
}

// One prompt of a thread. The rows in threads() fill these fields by position, so reordering or
// inserting a field means touching the whole list there.
struct Step {
  std::string prompt;
  std::string ratio;
  int output = 0;                    // asset number, 0 for a prompt not run yet
  std::vector<int> refs;             // reference nodes of this thread (asset numbers)
  // These index the shared list built in lay_out: 0 is the node showing asset 3, 1 the node
  // showing asset 1.
  std::vector<int> shared;           // shared reference nodes (0 or 1) feeding this prompt
  // For example {11, 1} is the picture made by the first step of thread eleven, asset 18. The step
  // named must come earlier in layout order and must have an output, because its node id is looked
  // up directly.
  std::vector<std::pair<int, int>> cross;  // outputs of (thread, step), both from 1
  Link link = Link::Continued;       // from the output of the step before
};

// Steps run in order, and a step whose link is not None needs an output from the one before. A
// step with output 0 can therefore only end a thread or be followed by a step with Link::None.
struct Thread {
  std::string title;
  std::vector<Step> steps;
};

std::vector<Thread> threads() {
  // Short names keep the list below readable. Changing a step, a reference or a thread there also
  // changes the row counts that write_pack expects.
  const Link C = Link::Continued, R = Link::Retry, B = Link::Branch;
  return {
      {"从一句话开始",
       {{"清晨的山谷，薄雾缭绕，远处是连绵的山峦，柔和的晨光洒在草地上", "3:2", 1, {}, {}, {}, Link::None},
        {"保留晨雾的氛围，在山谷中加入一条蜿蜒的小河", "3:2", 2, {}, {}, {}, C},
        {"把季节换成秋天，田野染成金黄色", "3:2", 0, {}, {}, {}, C}}},
      {"用参考图生成",
       {{"参考这张图的色调，画一座海边的小木屋", "3:2", 4, {1}, {}, {}, Link::None},
        {"让天空更通透，加入几只飞过的海鸥", "3:2", 5, {2}, {}, {}, C},
        {"同样的画面，换成黄昏后的蓝调时刻", "3:2", 0, {}, {}, {}, R}}},
      {"尺寸与比例",
       {{"按参考图里 16:9 的取景框构图，画一张城市夜景", "16:9", 6, {}, {0}, {}, Link::None},
        {"同一画面改为 1:1 方图，主体保持居中", "1:1", 7, {4}, {}, {}, C},
        {"再出一张 4:5 竖图，适合做社交平台封面", "4:5", 0, {5}, {}, {}, C}}},
      {"多图融合",
       {{"把两张参考图融合成一张画面：前景是森林小径，远处是雪山", "3:2", 8, {6, 7}, {}, {}, Link::None},
        {"加入极光的配色，整体转为夜景", "3:2", 9, {1}, {}, {}, C},
        {"降低饱和度，做成电影感的色调", "16:9", 0, {2}, {}, {}, C}}},
      {"风格迁移",
       {{"用参考图的复古海报风格重新画一座小镇", "3:4", 10, {8}, {}, {}, Link::None},
        {"改成水彩风格，笔触更松弛", "3:4", 11, {9}, {}, {}, C},
        {"换成扁平插画风格，线条简洁", "3:4", 0, {4}, {}, {}, B}}},
      {"重试与分支",
       {{"一只陶瓷花瓶的静物，侧光，背景干净", "1:1", 12, {10}, {}, {}, Link::None},
        {"一只陶瓷花瓶的静物，侧光，背景干净", "1:1", 13, {}, {}, {}, R},
        {"同一只花瓶放到木桌上，旁边加几枝干花", "1:1", 0, {11}, {}, {}, B}}},
      {"光影调整",
       {{"保持构图，把光线改成正午的顶光", "3:2", 14, {12, 13}, {}, {}, Link::None},
        {"改为逆光，让主体边缘带一圈亮边", "3:2", 0, {5}, {}, {}, C}}},
      {"色彩方案",
       {{"参考晨雾山谷的冷色和花瓶的暖色，做一版冷暖对比", "3:2", 15, {14, 6}, {}, {{1, 1}}, Link::None},
        {"只用三种颜色重新配色，适合做海报底图", "3:4", 0, {7}, {}, {}, C}}},
      {"角色一致性",
       {{"保持参考图里角色的五官和发型，画角色的侧面", "3:4", 16, {15}, {1}, {}, Link::None},
        {"同一角色，换成奔跑的动作", "3:4", 0, {8}, {}, {}, C}}},
      {"场景延展",
       {{"把小镇的画面向左右两边延展，补全街道", "16:9", 17, {16, 9}, {}, {}, Link::None},
        {"继续向上延展，加入远处的山和云", "16:9", 0, {10}, {}, {}, C}}},
      {"海报排版",
       {{"以街道为底图排一张音乐节海报，标题放在上方", "3:4", 18, {17, 12}, {}, {}, Link::None},
        {"按参考图的比例框，把海报改成 9:16 竖版", "9:16", 0, {11}, {0}, {}, C}}},
      {"产品图",
       {{"白色背景上的咖啡杯产品图，柔和的棚拍光", "1:1", 19, {18, 13}, {}, {}, Link::None},
        {"把背景换成清晨的木质桌面，加入咖啡豆", "1:1", 0, {14}, {}, {}, B}}},
      {"星球插画",
       {{"一颗有光环的小星球，周围漂浮着岩石，扁平插画", "1:1", 20, {19, 15}, {}, {}, Link::None},
        {"让一个小人坐在星球上看日出", "1:1", 0, {16}, {1}, {}, C}}},
      {"项目封面",
       {{"综合前面的尝试，做一张项目封面，主视觉居中", "4:5", 21, {20}, {}, {{11, 1}}, Link::None},
        {"微调色彩和对比度，导出最终版本", "4:5", 0, {17}, {}, {}, C}}},
  };
}

// Collects nodes and edges as they are created. Both adders draw ids from the current row count
// and times from one shared clock, so the order of calls decides ids, stacking and timestamps.
struct Canvas {
  Table nodes{"canvas_nodes",
              {"id", "project_id", "thread_id", "kind", "asset_id", "role", "payload_json", "x", "y", "width",
               "height", "z_index", "position_locked", "hidden_at", "created_at", "updated_at"},
              {}};
  Table edges{"canvas_edges",
              {"id", "project_id", "thread_id", "from_node_id", "to_node_id", "kind", "ordinal", "created_at"},
              {}};
  // Each node advances this by 7 seconds and each edge by 3, so later rows have later times across
  // both tables. The first node is stamped kEpoch + 607.
  std::int64_t clock = kEpoch + 600;

  // Adds one node and returns its id for use in edges and member lists. Empty optionals become
  // null cells: notes have no asset or role, and notes and shared references have no thread.
  std::string add_node(std::optional<std::string> thread, std::string_view kind, std::optional<int> asset,
                       std::optional<std::string_view> role, std::string payload, double x, double y, double w,
                       double h) {
    // Taken before the row is added, hence the + 1: the first node is pack:canvas_nodes:001. The
    // same number serves as z_index below, so later nodes get higher values.
    const std::string id = ph("canvas_nodes", nodes.rows.size() + 1);
    const std::int64_t t = clock += 7;
    nodes.add({Value(id), Value(kProject), thread ? Value(*thread) : Value(nullptr), Value(kind),
               asset ? Value(ph("assets", static_cast<std::size_t>(*asset))) : Value(nullptr),
               role ? Value(*role) : Value(nullptr), Value(std::move(payload)), Value(x), Value(y), Value(w),
               Value(h), Value(static_cast<std::int64_t>(nodes.rows.size() + 1)), Value(0), Value(nullptr), Value(t),
               Value(t)});
    return id;
  }
  // ordinal is the place among a prompt's inputs. Links between steps and produced edges pass 0.
  // Edge ids are numbered across all threads, not per thread.
  void add_edge(const std::string& thread, const std::string& from, const std::string& to, std::string_view kind,
                std::int64_t ordinal) {
    edges.add({Value(ph("canvas_edges", edges.rows.size() + 1)), Value(kProject), Value(thread), Value(from),
               Value(to), Value(kind), Value(ordinal), Value(clock += 3)});
  }
};

// Stores a snapshot of name and dimensions in the node itself, next to the asset id that add_node
// writes in its own column.
std::string asset_payload(const Measured& m) {
  records::AssetNodePayloadV1 p;
  p.snapshot.name = m.name;
  p.snapshot.width = m.width;
  p.snapshot.height = m.height;
  return json::to_json_string(p);
}

std::string prompt_payload(const Step& s) {
  Object o{{"ratio", Value(s.ratio)}, {"schema_version", Value(1)}, {"text", Value(s.prompt)}};
  // A prompt that has not been run has neither provider nor status; the keys are left out, not set
  // to null.
  if (s.output) {
    o.insert_or_assign("provider", Value("lumenarch-cloud"));
    o.insert_or_assign("status", Value("done"));
  }
  return compact(std::move(o));
}

// One table cell of a note. Passing image_asset turns it into a centred picture cell with one
// reference; asset 3 gives the token @图3. Without it the reference list is an empty array.
Value text_cell(std::string id, std::string text, std::optional<int> image_asset = std::nullopt) {
  Array refs;
  if (image_asset) {
    refs.emplace_back(Object{{"asset_id", Value(ph("assets", static_cast<std::size_t>(*image_asset)))},
                             {"token", Value(fmt::format("@图{}", *image_asset))}});
  }
  return Value(Object{{"align", Value(image_asset ? "center" : "left")},
                      {"bold", Value(false)},
                      {"content_type", Value(image_asset ? "image" : "text")},
                      {"id", Value(std::move(id))},
                      {"image_refs", Value(std::move(refs))},
                      {"italic", Value(false)},
                      {"text", Value(std::move(text))}});
}

std::string text_note(std::string text) {
  return compact({{"note_type", Value("text")}, {"schema_version", Value(1)}, {"text", Value(std::move(text))}});
}

Value id_list(const std::vector<std::string>& ids) {
  Array a;
  for (const auto& id : ids) a.emplace_back(id);
  return Value(std::move(a));
}

// A titled box around other nodes. members holds node ids, so those nodes have to be created
// before the note.
std::string section_note(std::string title, std::string text, const std::vector<std::string>& members) {
  return compact({{"member_ids", id_list(members)},
                  {"note_type", Value("section")},
                  {"schema_version", Value(1)},
                  {"text", Value(std::move(text))},
                  {"title", Value(std::move(title))}});
}

// Lays the threads out as rows: references on the left of their prompt,
// the output on its right, one column per step.
Canvas lay_out(const std::vector<Measured>& assets, Table& thread_rows) {
  // Creation order matters: the shared references come first, then for each step its references,
  // prompt and output, and the notes last. Moving any of these renumbers the nodes after it.
  Canvas c;
  // Scales an asset, numbered from 1, to a width of 220 and rounds the height to the nearest pixel
  // by adding half the divisor. For 192 x 128 that is (28160 + 96) / 192 = 147.
  const auto size_of = [&](int asset) {
    const Measured& m = assets[static_cast<std::size_t>(asset - 1)];
    // Whole pixels, so every stored size reads back exactly.
    return std::pair<double, double>{220.0, static_cast<double>((220 * m.height + m.width / 2) / m.width)};
  };
  // Two references shared by every thread that feeds on them.
  const int shared_assets[] = {3, 1};
  std::vector<std::string> shared;
  // These two stand left of the threads at y 80 and 380 and belong to no thread, so their thread
  // cell is null.
  for (int k = 0; k < 2; ++k) {
    auto [w, h] = size_of(shared_assets[k]);
    shared.push_back(c.add_node(std::nullopt, "asset", shared_assets[k], "reference",
                                asset_payload(assets[static_cast<std::size_t>(shared_assets[k] - 1)]), -320.0,
                                80.0 + 300.0 * k, w, h));
  }

  const std::vector<Thread> all = threads();
  // Indexed by thread and step from 0, while Step::cross counts from 1.
  std::vector<std::vector<std::string>> outputs(all.size());  // output node per step, "" when none
  std::vector<std::vector<std::string>> members(all.size());
  for (std::size_t t = 0; t < all.size(); ++t) {
    const std::string thread = ph("creative_threads", t + 1);
    // Threads are created a minute apart, the first at kEpoch + 60, and each is marked as updated
    // 45 seconds later.
    const std::int64_t created = kEpoch + 60 * static_cast<std::int64_t>(t + 1);
    thread_rows.add({Value(thread), Value(kProject), Value(all[t].title), Value("direct"), Value(nullptr),
                     Value(created), Value(created + 45)});
    const double row_y = 60.0 + 480.0 * static_cast<double>(t);
    std::string previous_output;
    for (std::size_t s = 0; s < all[t].steps.size(); ++s) {
      const Step& step = all[t].steps[s];
      // Columns start at 360, 1260 and 2160. In the first one, references span 100 to 320, the
      // prompt 360 to 660 and the output 720 to 940, which leaves room before the next references
      // at 1000.
      const double col_x = 360.0 + 900.0 * static_cast<double>(s);
      std::vector<std::string> inputs;
      // Each reference gets a node of its own, even when the same asset already appears elsewhere
      // on the canvas. Several are stacked downwards, 230 apart.
      for (std::size_t r = 0; r < step.refs.size(); ++r) {
        auto [w, h] = size_of(step.refs[r]);
        inputs.push_back(c.add_node(thread, "asset", step.refs[r], "reference",
                                    asset_payload(assets[static_cast<std::size_t>(step.refs[r] - 1)]),
                                    col_x - 260.0, row_y + 230.0 * static_cast<double>(r), w, h));
        members[t].push_back(inputs.back());
      }
      // Shared and cross inputs reuse existing nodes, so they add edges but no nodes, and they are
      // not entered in this thread's members. The order of own, shared and cross inputs sets the
      // ordinals: in thread eight, the output of thread one comes third, with ordinal 2.
      for (int k : step.shared) inputs.push_back(shared[static_cast<std::size_t>(k)]);
      for (auto [ct, cs] : step.cross)
        inputs.push_back(outputs[static_cast<std::size_t>(ct - 1)][static_cast<std::size_t>(cs - 1)]);
      const std::string prompt =
          c.add_node(thread, "prompt", std::nullopt, std::nullopt, prompt_payload(step), col_x, row_y, 300.0, 180.0);
      members[t].push_back(prompt);
      if (step.link != Link::None) {
        // Stops on a list that continues from a step with output 0, which would otherwise give an
        // edge with an empty source id.
        if (previous_output.empty()) die("a step follows a prompt without output in " + all[t].title);
        c.add_edge(thread, previous_output, prompt, link_kind(step.link), 0);
      }
      for (std::size_t i = 0; i < inputs.size(); ++i)
        c.add_edge(thread, inputs[i], prompt, "input", static_cast<std::int64_t>(i));
      // Cleared after the link edge has used it and before the output is made, so a step without
      // output leaves an empty string for the next step and for outputs.
      previous_output.clear();
      if (step.output) {
        auto [w, h] = size_of(step.output);
        // The output of the last thread is marked as final; in the present list that is asset 21.
        const bool last_thread = t + 1 == all.size();
        previous_output = c.add_node(thread, "asset", step.output, last_thread ? "final" : "output",
                                     asset_payload(assets[static_cast<std::size_t>(step.output - 1)]),
                                     col_x + 360.0, row_y, w, h);
        members[t].push_back(previous_output);
        c.add_edge(thread, prompt, previous_output, "produced", 0);
      }
      // Pushed even when empty, so that the index in outputs[t] stays equal to the step number.
      outputs[t].push_back(previous_output);
    }
  }

  // Notes: two sections over the first threads, a bubble, a picture card
  // and one tip per theme.
  c.add_node(std::nullopt, "note", std::nullopt, std::nullopt,
             section_note("第一步", "从一句话开始：每一行是一条创作线程，从左往右依次推进", members[0]), 300.0,
             20.0, 2100.0, 440.0);
  // This section takes in threads two and three. Its box runs from y 500 to 1420 and so spans the
  // rows starting at 540 and 1020, while thread four begins at 1500.
  std::vector<std::string> second = members[1];
  second.insert(second.end(), members[2].begin(), members[2].end());
  c.add_node(std::nullopt, "note", std::nullopt, std::nullopt,
             section_note("参考与比例", "把任意一张图连到提示词上，它就成了这一步的参考", second), 300.0, 500.0,
             2100.0, 920.0);
  // Placed in the left strip under the shared references, the lower of which ends at y 527; the
  // picture card follows at 900.
  c.add_node(std::nullopt, "note", std::nullopt, std::nullopt,
             compact({{"bubble_tail", Value(Object{{"position", Value(40)}, {"side", Value("left")}})},
                      {"cells", Value(Array{Value(Array{text_cell("bubble-1", "点击任意一张图，可以把它作为参考继续创作")})})},
                      {"note_type", Value("bubble")},
                      {"schema_version", Value(1)},
                      {"text", Value("点击任意一张图，可以把它作为参考继续创作")}}),
             -320.0, 700.0, 260.0, 140.0);
  // Two rows of two cells, the pictures above their captions. column_widths needs one entry per
  // column, and 2 * 160 fits the card's width of 340.
  c.add_node(std::nullopt, "note", std::nullopt, std::nullopt,
             compact({{"cells", Value(Array{Value(Array{text_cell("img-1", "常用比例", 3), text_cell("img-2", "成片", 6)}),
                                            Value(Array{text_cell("cap-1", "取景框"), text_cell("cap-2", "16:9 夜景")})})},
                      {"column_widths", Value(Array{Value(160.0), Value(160.0)})},
                      {"note_type", Value("images")},
                      {"schema_version", Value(1)},
                      {"text", Value("比例对照")},
                      {"title", Value("比例对照")}}),
             -320.0, 900.0, 340.0, 260.0);
  const char* tips[] = {
      "提示词写清主体、环境和光线，生成结果会更稳定",
      "重试会保留同样的提示词，再生成一张新的候选",
      "分支从一张结果出发，尝试另一个方向，原来的线程不受影响",
      "多张参考图可以同时连到一个提示词上",
      "改变光线时保持构图不变，更容易比较效果",
      "同一角色的不同画面，记得每次都连上角色设定图",
      "延展画面时一次只扩一个方向",
      "定稿的图会标记为最终版本，方便在素材库里找到",
  };
  // The offset of 3 skips the threads covered by the two sections: the first tip is level with
  // thread four at y 1500, the eighth with thread eleven at 4860.
  for (std::size_t i = 0; i < std::size(tips); ++i) {
    c.add_node(std::nullopt, "note", std::nullopt, std::nullopt, text_note(tips[i]), 2600.0,
               60.0 + 480.0 * static_cast<double>(i + 3), 280.0, 120.0);
  }
  return c;
}

// ---- the manifest

void write_table(json::Writer& w, const Table& t) {
  w.key(t.name);
  w.begin_array();
  for (const auto& row : t.rows) {
    w.begin_object();
    for (std::size_t i = 0; i < row.size(); ++i) w.field(t.columns[i], row[i]);
    w.end_object();
  }
  w.end_array();
}

// Works in a fixed order: pictures and thumbnails, then the rows built from their measurements,
// then the row counts, and the manifest last. A wrong count stops the run after the pictures are
// written but before the manifest is.
void write_pack(const fs::path& out) {
  must(base::fs::create_dir_all(out), out.string());
  const std::vector<Sample> all = samples();
  std::vector<Measured> assets;
  std::size_t buckets = 0;
  for (std::size_t n = 1; n <= all.size(); ++n) {
    assets.push_back(write_sample(out, n, all[n - 1]));
    buckets += assets.back().buckets.size();
    // Prints colours and buckets per picture, which shows where a changed count of colour rows
    // comes from.
    std::fprintf(stderr, "%s %s %s\n", assets.back().file.c_str(), assets.back().colors.c_str(),
                 fmt::format("{}", fmt::join(assets.back().buckets, ",")).c_str());
  }

  Table canvases{"project_canvases", {"project_id", "draft_json", "created_at", "updated_at"}, {}};
  canvases.add({Value(kProject), Value(R"({"schema_version":1})"), Value(kEpoch), Value(kEpoch + 900)});

  Table thread_rows{"creative_threads",
                    {"id", "project_id", "title", "origin", "archived_at", "created_at", "updated_at"},
                    {}};
  // Besides returning nodes and edges, this fills thread_rows, so the thread table is complete
  // only after the call.
  Canvas canvas = lay_out(assets, thread_rows);

  Table views{"canvas_views",
              {"project_id", "pan_x", "pan_y", "zoom", "source_panel_width", "active_node_id", "focused_thread_id",
               "view_mode", "timeline_scope", "updated_at"},
              {}};
  // The view opens with the first thread focused and no active node.
  views.add({Value(kProject), Value(-120.0), Value(-40.0), Value(0.6), Value(320.0), Value(nullptr),
             Value(ph("creative_threads", 1)), Value("canvas"), Value("focused"), Value(kEpoch + 900)});

  Table members{"project_assets", {"project_id", "asset_id", "created_at"}, {}};
  Table asset_rows{"assets",
                   {"id", "name", "ext", "origin_path", "store_path", "thumb_path", "size", "width", "height",
                    "duration", "phash", "colors", "rating", "source", "source_url", "folder_id", "created_at",
                    "file_mtime", "generation_session_id", "name_manual", "reference_count", "library_hidden"},
                   {}};
  Table colours{"asset_colors", {"asset_id", "bucket"}, {}};
  for (std::size_t n = 1; n <= assets.size(); ++n) {
    const Measured& m = assets[n - 1];
    // Assets are 10 seconds apart, from kEpoch + 10 to kEpoch + 210. The same time goes into the
    // assets row, its file_mtime and the project_assets row.
    const std::int64_t t = kEpoch + 10 * static_cast<std::int64_t>(n);
    // origin_path and store_path both hold the bare file name, so the output folder does not leak
    // into the manifest and the bytes stay independent of where it is built.
    asset_rows.add({Value(ph("assets", n)), Value(m.name), Value(m.ext), Value(m.file), Value(m.file),
                    Value(thumb_file(n)), Value(m.size), Value(m.width), Value(m.height), Value(0.0), Value(m.phash),
                    Value(m.colors), Value(0), Value("imported"), Value(nullptr), Value(nullptr), Value(t), Value(t),
                    Value(nullptr), Value(0), Value(0), Value(0)});
    members.add({Value(kProject), Value(ph("assets", n)), Value(t)});
    for (const auto& b : m.buckets) colours.add({Value(ph("assets", n)), Value(b)});
  }

  Table analyses{"analyses", {"id", "asset_id", "kind", "payload", "provider", "created_at"}, {}};
  analyses.add({Value(ph("analyses", 1)), Value(ph("assets", 1)), Value("caption"),
                Value(caption_payload({{"构图", "远景横构图，山谷从左下延伸到画面深处，远山占据上半部分。", std::nullopt},
                                       {"光影", "清晨的柔光从右上方斜射，薄雾把远处的层次压得很淡。", std::nullopt},
                                       {"色调", "以青绿和灰白为主，整体偏冷，明度高。", std::nullopt},
                                       {"主体动作", "没有人物，画面的动势来自山脊的起伏。", std::nullopt},
                                       {"氛围", "安静、清新，有刚刚醒来的感觉。", std::nullopt}})),
                Value("bundled-example"), Value(kEpoch + 300)});
  // The text describes what frames() draws for asset 3: the three ratios, the white, cyan and
  // orange outlines and the ticks at the bottom. A change to that scene or its palette has to be
  // carried over here.
  analyses.add({Value(ph("analyses", 2)), Value(ph("assets", 3)), Value("caption"),
                Value(caption_payload({{"构图", "三个居中的取景框依次套叠：16:9、4:3 和 1:1。", std::nullopt},
                                       {"光影", "平面示意图，没有光影变化。", std::nullopt},
                                       {"色调", "深色底上用白、青、橙三色描边，对比清楚。", std::nullopt},
                                       {"主体动作", "静态示意，底部有等距刻度。", std::nullopt},
                                       {"氛围", "清晰、理性，适合作为比例参考。", std::nullopt}})),
                Value("bundled-example"), Value(kEpoch + 310)});

  // Present in the manifest as empty arrays. They need no columns because they have no rows.
  const Table groups{"canvas_groups", {}, {}}, group_items{"canvas_group_items", {}, {}};
  // Sets the order of the tables in the manifest. The pointers refer to locals of this function,
  // which outlive the loop that writes them.
  const std::vector<const Table*> tables = {&canvases,          &thread_rows, &canvas.nodes, &groups,
                                            &group_items,       &canvas.edges, &views,       &members,
                                            &asset_rows,        &analyses,    &colours};

  // Guards against unintended changes to the lists above. A deliberate change means updating the
  // numbers below.
  const auto expect = [](const Table& t, std::size_t n) {
    if (t.rows.size() != n) die(fmt::format("{} has {} rows, not {}", t.name, t.rows.size(), n));
  };
  expect(thread_rows, 14);
  // 2 shared references, 35 thread references, 34 prompts, 20 outputs and 12 notes.
  expect(canvas.nodes, 103);
  // 41 inputs (35 own, 4 shared, 2 cross), 20 links between steps and 20 produced edges.
  expect(canvas.edges, 81);
  expect(asset_rows, 21);
  // Unlike the others, this count follows from the pixels: it is the sum of the buckets found per
  // picture, so a change in drawing, encoding or colour analysis can move it.
  expect(colours, 62);
  (void)buckets;

  std::string text;
  json::Writer w(text, json::Style::Pretty);
  w.begin_object();
  w.field("version", "v0917");
  w.field("name", "初始引导v0917");
  w.key("files");
  w.begin_object();
  // Digests are taken from the files on disk, which is why the pictures and thumbnails must be
  // finished by now. Pictures are listed first, then thumbnails, each by asset number.
  for (std::size_t n = 1; n <= assets.size(); ++n)
    w.field(assets[n - 1].file, must(core::external::file_fingerprint(out / assets[n - 1].file), "digest"));
  for (std::size_t n = 1; n <= assets.size(); ++n)
    w.field(thumb_file(n), must(core::external::file_fingerprint(out / thumb_file(n)), "digest"));
  w.end_object();
  w.key("tables");
  w.begin_object();
  for (const Table* t : tables) write_table(w, *t);
  w.end_object();
  w.end_object();
  // Added directly to the string once the outermost object is closed, so the file ends with a
  // newline.
  text += '\n';
  must(base::fs::write_atomic(out / "lumenarch-onboarding.json", text), "manifest");
  std::fprintf(stderr, "manifest: %zu bytes, %zu colour buckets\n", text.size(), buckets);
}

// The sample project's pictures, lossy like a photo the user would bring.
void write_project_samples(const fs::path& out) {
  must(base::fs::create_dir_all(out), out.string());
  const std::pair<const char*, media::Image> pictures[] = {{"preset-01.webp", draw_hair_care()},
                                                           {"preset-02.webp", draw_blue_palette()}};
  // Unlike the pack, these pictures get no thumbnail, measurement or manifest entry; they are
  // encoded and written as they are.
  for (const auto& [file, picture] : pictures) {
    const std::string bytes = encode_webp(picture, false);
    must(base::fs::write_atomic(out / file, bytes), file);
    std::fprintf(stderr, "%s: %zu bytes\n", file, bytes.size());
  }
}

// The two folders do not depend on each other, but a failure in the pack ends the run before the
// samples are written.
void run(const fs::path& resources) {
  write_pack(resources / "onboarding-v0917");
  write_project_samples(resources / "samples");
}

}  // namespace
}  // namespace lumenarch::tools::onboarding

// Exits with 0 on success, 1 when a step failed and 2 when called with the wrong number of
// arguments.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <resources folder>\n", argv[0]);
    return 2;
  }
  try {
    lumenarch::tools::onboarding::run(argv[1]);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "lumenarch-onboarding-pack: %s\n", e.what());
    return 1;
  }
  return 0;
}
