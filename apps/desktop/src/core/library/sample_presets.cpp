/*
 * Holds a fixed table of fourteen library entries and stamps one onto an asset when the name of
 * its file matches. Eleven entries carry a caption payload and three a generation payload, both
 * serialised to JSON text when the table is first used. find_builtin_preset picks the entry, and
 * apply_builtin_preset writes it in three steps: the asset row is updated and old analyses of the
 * same kind are deleted under the database lock, the in-memory record is brought into line, and
 * the new analysis is inserted. The write pass must be held through all of these steps.
 */
#include "core/library/sample_presets.hpp"

#include <vector>

#include <fmt/format.h>

#include "base/ids.hpp"
#include "base/utf8.hpp"
#include "core/captions/caption.hpp"
#include "core/library/analyses.hpp"
#include "json/write.hpp"

namespace lumenarch::core::library {

namespace {

// One sample caption: five dimension sections in the order the understanding
// writes them.
struct SampleCaption {
  // The table fills these by position, so changing the order here would put texts under the wrong
  // titles without a compile error.
  std::string_view composition, light, palette, action, mood;
};

constexpr std::string_view kInstruction =
    "请从构图、光影、色调、主体动作和氛围五个维度描述这张图片，每个维度一段，语言简洁，便于作为生成参考。";

// The sections go through parse_structured_caption, so dimensions, parse_status and the text are
// taken from its result and not written by hand. A change in that parser therefore changes the
// stored payloads as well.
std::string caption_payload(const SampleCaption& c) {
  const std::vector<records::CaptionSection> sections = {
      {"构图", std::string(c.composition), std::nullopt},
      {"光影", std::string(c.light), std::nullopt},
      {"色调", std::string(c.palette), std::nullopt},
      {"主体动作", std::string(c.action), std::nullopt},
      {"氛围", std::string(c.mood), std::nullopt},
  };
  captions::StructuredCaption s = captions::parse_structured_caption(sections);
  // One Markdown bullet per parsed section, such as "- **构图**：…", with a line break between
  // bullets and none after the last.
  std::string text;
  for (std::size_t i = 0; i < s.sections.size(); ++i) {
    if (i) text += '\n';
    text += fmt::format("- **{}**：{}", s.sections[i].title, s.sections[i].body);
  }
  json::Object dims;
  for (const auto& [k, v] : s.dimensions) dims.insert_or_assign(k, json::Value(v));
  json::Object o;
  o.insert_or_assign("dimensions", json::Value(std::move(dims)));
  o.insert_or_assign("instruction", json::Value(kInstruction));
  o.insert_or_assign("parse_status", json::Value(s.parse_status));
  o.insert_or_assign("provider", json::Value("codex"));
  o.insert_or_assign("schema_version", json::Value(1));
  o.insert_or_assign("sections", captions::sections_json(s.sections));
  o.insert_or_assign("session_id", json::Value(nullptr));
  o.insert_or_assign("text", json::Value(std::move(text)));
  return json::to_string(json::Value(std::move(o)));
}

// Filled by position like SampleCaption. The views own nothing; the table passes string literals
// and constants, which outlive them.
struct SampleGeneration {
  std::string_view prompt;
  std::string_view prompt_raw;
  std::string_view provider;
  std::vector<std::string_view> references;
  std::string_view session_id;
  std::optional<std::string_view> submit_id;
};

// No job_id key is written, so the look-up by job id in session_of_job_outputs does not match
// these payloads. An absent submit_id is written as an explicit null, so the key is present either
// way.
std::string generation_payload(const SampleGeneration& g) {
  json::Array refs;
  for (auto r : g.references) refs.emplace_back(r);
  json::Object o;
  o.insert_or_assign("prompt", json::Value(g.prompt));
  o.insert_or_assign("prompt_raw", json::Value(g.prompt_raw));
  o.insert_or_assign("provider", json::Value(g.provider));
  o.insert_or_assign("references", json::Value(std::move(refs)));
  o.insert_or_assign("session_id", json::Value(g.session_id));
  o.insert_or_assign("submit_id", g.submit_id ? json::Value(*g.submit_id) : json::Value(nullptr));
  return json::to_string(json::Value(std::move(o)));
}

// The ids are fixed, so applying a preset again gives the same session, and two assets that take
// the same generated preset share one.
constexpr std::string_view kSession12 = "6f1d2c4a-8b3e-4f7a-9c21-5e8d0b7a3f64";
constexpr std::string_view kSession13 = "b2e94f07-1c6d-4a58-8e3b-d70f95a2c1e8";
constexpr std::string_view kSession14 = "3a7c5e19-f42b-4d86-a0e7-c91b68d4f253";

// Leaves session and generation empty, so applying such a row replaces only a caption.
BuiltinPreset sample(std::string_view key, std::string_view name, const SampleCaption& c) {
  return BuiltinPreset{key, name, "extension", std::nullopt, caption_payload(c), std::nullopt};
}

// The session id goes both into the row and into the payload from the same field, which keeps the
// asset's column and its analysis in agreement. The source is passed separately from g.provider;
// the three rows give the same value for both.
BuiltinPreset generated(std::string_view key, std::string_view name, std::string_view source,
                        const SampleGeneration& g) {
  return BuiltinPreset{key, name, source, g.session_id, std::nullopt, generation_payload(g)};
}

// The array size is part of the type: a fifteenth row does not compile, while a missing one would
// leave an empty entry at the end. Stems of the keys must stay distinct, because the search
// returns the first match.
std::array<BuiltinPreset, 14> build_presets() {
  return {{
      sample("preset-01.webp", "4b8e1f0a9c3d72e6b5a01f8d3c6e9b27~tplv-resize-1080-webp",
             {"三分法构图，茶垄以斜线从左下延伸到右上，远山占画面上方三分之一，前景留出一条小路引导视线。",
              "清晨逆光，薄雾把阳光打散成柔和的体积光，茶垄边缘有细窄的亮边，暗部保留层次。",
              "低饱和的青绿为主，雾色偏冷灰，远处透出一点晨光的淡金色。",
              "一位采茶人背着竹篓在中景弯腰采摘，动作自然，人物很小，只作尺度参照。",
              "安静、湿润、清新，带着山间清晨的凉意，适合作为茶饮或东方生活方式的主视觉。"}),
      sample("preset-02.webp", "9d27c4e0b81f3a6d5e0c7b92f4a18e63~tplv-crop-center-1080",
             {"居中构图，一只白瓷杯放在画面正中略偏下的位置，四周大面积留白，地平线压得很低。",
              "左上方大面积柔光箱照明，投影短而柔和地落在右下，杯沿有一条干净的高光。",
              "米白与浅灰的同色系，杯中茶汤一点琥珀色成为唯一的色彩重点。",
              "静物，无人物；杯口升起一缕细细的热气，给画面一点时间感。",
              "克制、温润、极简，适合电商主图或品牌画册中的产品单品页。"}),
      sample("preset-03.webp", "e1a6f39c07d54b28a9e3c1f6d08b7254~tplv-resize-1440-webp",
             {"低机位纵深构图，湿漉漉的街道从前景延伸进画面深处，两侧招牌形成收拢的透视线。",
              "夜间人工光源为主，霓虹招牌在积水里形成长长的倒影，人物轮廓被背后的灯箱勾出边光。",
              "品红与青蓝的撞色，暗部压成深蓝黑，高光处有少量暖黄的路灯点缀。",
              "一名撑透明雨伞的行人背对镜头向远处走去，步伐略快，衣摆被风吹起。",
              "潮湿、迷离、带一点孤独感的城市夜色，赛博朋克与港风之间的气质。"}),
      sample("preset-04.webp", "07c3b9e2f4a16d58c0e7b3a92d5f8e14~tplv-portrait-1080",
             {"半身人像，人物位于画面左三分线，视线望向右侧的留白，背景是虚化的老式窗框。",
              "午后侧窗自然光，光比约一比三，脸部一侧受光，另一侧落入柔和的阴影。",
              "胶片感的暖调，肤色偏橙，阴影带一点青绿，整体有轻微颗粒和褪色。",
              "人物单手托腮，微微侧头，表情放松，像在听人说话时的一瞬间。",
              "怀旧、温柔、慵懒，像九十年代的家庭相册，适合复古服饰或音乐封面。"}),
      sample("preset-05.webp", "b58f0d2e6a94c13e7f2b0a8d5c6e91f3~tplv-square-1080",
             {"正俯拍平铺构图，一碗汤面位于画面中心偏左，筷子、小碟和葱花呈放射状散布在四周。",
              "顶部大面积柔光，几乎无投影，汤面油花有细碎高光，质感清晰。",
              "暖色为主，汤色橙红，配以木桌的棕色和青葱的亮绿作为点缀。",
              "一只手正用筷子夹起面条，面条被拉起一小段，带出热气。",
              "热气腾腾、有烟火气，诱人食欲，适合餐饮菜单或外卖平台封面。"}),
      sample("preset-06.webp", "2f9e7a1c4d0b86e3f5a2c9d1b7e40a68~tplv-resize-1920-webp",
             {"仰拍对称构图，混凝土楼梯和弧形墙体以画面竖向中线对称，线条向上汇聚。",
              "正午硬光从天井直射下来，墙面形成大块锐利的明暗分割和几何投影。",
              "以暖灰混凝土色为主，天空一小块纯净的钴蓝形成冷暖对比。",
              "一个穿红衣的人站在楼梯中段，身形很小，正抬头向上看。",
              "理性、安静、有纪念性，适合建筑摄影作品集或地产品牌的形象页。"}),
      sample("preset-07.webp", "c6d03b8f1e2a49c7d5b0e8f3a1c62d97~tplv-interior-1440",
             {"平视广角构图，沙发、茶几和落地灯沿水平线排开，窗户位于右侧三分线，画面四角平直不变形。",
              "阴天窗光从右侧进入，室内整体明亮均匀，落地灯补一点暖色点光。",
              "北欧浅木色与燕麦色布艺为主，墙面灰白，一盆龟背竹提供绿色点缀。",
              "无人物；茶几上摊开一本书和一杯咖啡，暗示主人刚刚离开。",
              "松弛、整洁、有生活感，适合家居品牌的场景图或装修案例展示。"}),
      sample("preset-08.webp", "81e5a0f7c3d29b46e0f1a8c5d7b32e09~tplv-illustration-1080",
             {"竖版海报构图，主体人物占据画面下半部，上方留出大面积天空放置标题文字。",
              "扁平插画式的平光，用色块而非光影表现体积，只在边缘加少量描边高光。",
              "高明度的马卡龙色：薄荷绿、奶油黄和珊瑚粉，色块之间对比清晰。",
              "一个女孩骑着自行车穿过花丛，发丝和裙摆向后飘，车篮里装满鲜花。",
              "轻快、明亮、充满夏日感，适合活动海报、插画封面或社交媒体配图。"}),
      sample("preset-09.webp", "f4b21d9e0c7a63f8b5e2d0a9c1f74b36~tplv-resize-1080-webp",
             {"近景构图，猫位于画面右侧，窗台的横线把画面分成上下两部分，左侧是窗外虚化的树影。",
              "清晨暖色侧光穿过纱帘，猫的毛发边缘被照亮成一圈柔和的轮廓光。",
              "橘色与奶白为主，窗外是柔和的浅绿，整体偏暖。",
              "一只橘猫趴在窗台上半眯着眼，尾巴垂在窗台边缘轻轻摆动。",
              "慵懒、治愈、温暖，适合宠物品牌、生活方式账号或壁纸。"}),
      sample("preset-10.webp", "5a0e8c3f7b1d24a9e6c0f5b8d3a17e42~tplv-poster-1440",
             {"网格化的版式构图，超大标题字占据画面上半部，下方三栏排布正文和日期信息。",
              "平面设计无真实光源，用纸张纹理和轻微的阴影模拟印刷品质感。",
              "黑、白加一种信号红，红色只用在标题的一个字和日期上作为强调。",
              "无人物；一个几何圆形色块压在标题上，与文字形成叠印关系。",
              "先锋、有力量、信息清楚，适合展览海报、讲座宣传或品牌发布会主视觉。"}),
      sample("preset-11.webp", "d93c6a0b2e5f18d7a4c9e0b6f2d35a81~tplv-fashion-1080",
             {"全身人像，人物站在画面中央偏左，大面积沙丘曲线作为背景，地平线位于画面下三分之一。",
              "黄昏低角度硬光从左侧照来，人物和沙丘都拉出长长的投影，轮廓清晰。",
              "沙色、驼色与赭石色的同类色，服装是一抹深酒红，与环境形成对比。",
              "模特迎风站立，一只手拉住被风扬起的长纱，身体微微后仰。",
              "辽阔、戏剧化、高级，适合时装大片、香水广告或品牌季度主视觉。"}),
      generated("preset-12.png", "月下荔影", "lumenarch-cloud",
                {"月夜庭院中一枝挂满荔枝的枝条斜出画面，果实饱满透红，叶片墨绿，背景是圆月与淡云，宋代工笔花鸟画风格，"
                 "绢本质感，细腻勾线与层层晕染，留白充足，安静雅致",
                 "月下荔枝 工笔花鸟 宋画 留白", "lumenarch-cloud", {}, kSession12, "cloud-7d41e2a9c3"}),
      generated("preset-13.png", "阶前倩影", "codex",
                {"黄昏时分，一位身着素色旗袍的女子站在老宅石阶前回眸，青苔石阶、木格门窗与垂下的紫藤，"
                 "暖色夕照从侧面照来，胶片质感，浅景深，画面含蓄温婉",
                 "旗袍女子 老宅石阶 回眸 夕阳 胶片", "codex", {}, kSession13, std::nullopt}),
      generated("preset-14.png", "罂粟夜宴", "codex",
                {"深夜的长桌晚宴静物，桌上铺满深红罂粟花、烛台、银器和半杯红酒，烛光是唯一光源，"
                 "巴洛克油画的明暗对照，浓郁的暗红与金色，神秘而华丽",
                 "罂粟 夜宴 静物 烛光 巴洛克油画", "codex", {}, kSession14, std::nullopt}),
  }};
}

}  // namespace

const std::array<BuiltinPreset, 14>& builtin_presets() {
  // Built by the first caller, with initialisation that C++ makes thread-safe. The table then
  // stays in place until the program exits, so pointers from find_builtin_preset remain valid.
  static const std::array<BuiltinPreset, 14> presets = build_presets();
  return presets;
}

// Cuts at the last dot: "preset-12.png" gives "preset-12" and "a.b.webp" gives "a.b". A name
// without a dot, or with its only dot in front, such as ".webp", comes back whole. The result
// points into the argument, which must outlive it.
std::string_view file_stem(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return name;
  return name.substr(0, dot);
}

// Compares stems only, so the folder and the extension do not matter: a converted "preset-01.png"
// still finds "preset-01.webp". The comparison is exact otherwise, and "Preset-01.webp" finds
// nothing.
const BuiltinPreset* find_builtin_preset(const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  // The name is empty for a path that ends in a separator. Both cases count as no match, not as an
  // error.
  if (name.empty() || !base::utf8::is_valid(name)) return nullptr;
  const std::string_view stem = file_stem(name);
  for (const auto& row : builtin_presets()) {
    if (file_stem(row.key) == stem) return &row;
  }
  return nullptr;
}

Status apply_builtin_preset(db::DbState& db, const std::filesystem::path& path, records::AssetRecord& asset) {
  // Checked before the write pass is requested, so a file that matches no preset returns without
  // one. The pass then lives until the call below has finished.
  if (!find_builtin_preset(path)) return {};
  TRY_ASSIGN(db::WritePass pass, db.write_pass());
  return apply_builtin_preset(pass, db, path, asset);
}

// For callers that already hold a write pass. A path without a preset succeeds and leaves both the
// database and the record untouched.
Status apply_builtin_preset(const db::WritePass& held, db::DbState& db, const std::filesystem::path& path,
                            records::AssetRecord& asset) {
  const BuiltinPreset* row = find_builtin_preset(path);
  if (!row) return {};
  // Only the file name was checked as UTF-8; the folders in front of it may hold other bytes,
  // hence the lossy conversion.
  const std::string origin = base::utf8::from_lossy(path.string());
  // Stays empty for caption presets, and the update then replaces whatever session the asset had
  // before.
  std::optional<std::string> session;
  if (row->session) session = std::string(*row->session);
  {
    // The enclosing braces release this lock before the insert_analysis calls, which are given the
    // held pass and db instead.
    auto lock = db.lock();
    TRY(lock->execute("UPDATE assets SET source=?1, name=?2, generation_session_id=?3, origin_path=?4 WHERE id=?5",
                      row->source, row->name, session, origin, asset.id));
    // Only the kind about to be written is cleared. Applying a preset twice does not pile up rows,
    // and a caption already on the asset survives a generated preset.
    if (row->caption) {
      TRY(lock->execute("DELETE FROM analyses WHERE asset_id=?1 AND kind='caption'", asset.id));
    }
    if (row->generation) {
      TRY(lock->execute("DELETE FROM analyses WHERE asset_id=?1 AND kind='generation_meta'", asset.id));
    }
  }
  // Reached only once the statements above have succeeded, so a failed update leaves the caller's
  // record as it was. If an insert below fails, the record already carries the new values, as the
  // row does.
  asset.source = std::string(row->source);
  asset.name = std::string(row->name);
  asset.generation_session_id = session;
  asset.origin_path = origin;
  // The analysis row takes the preset's source as its provider. For captions that is "extension",
  // while the payload itself names "codex".
  const std::string provider(row->source);
  if (row->caption) {
    // Each insert gets a new id, so an analysis id does not stay the same when a preset is applied
    // again.
    TRY(library::insert_analysis(held, db,
                                 {base::ids::new_ulid_string(), asset.id, "caption", *row->caption, provider}));
  }
  if (row->generation) {
    TRY(library::insert_analysis(
        held, db, {base::ids::new_ulid_string(), asset.id, "generation_meta", *row->generation, provider}));
  }
  return {};
}

}  // namespace lumenarch::core::library
