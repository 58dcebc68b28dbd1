#pragma once
// The large library the library screen's benches open: kLibraryPictures
// pictures imported through the bridge are the models of rows written
// straight into the database, each with a name of its own from a few words
// and its number (one in 97 carries "harbor"), a thumbnail among 1,500 of
// its own and a creation time 7 s after the last. Written assets are
// B0000000…, the i-th one's number its id's digits: 2 in 5 are in the
// folder "bigfolder", 1 in 6 has the colour red, 1 in 10 the tag 晴天.
// Beside it, the page's helpers and scripts both benches time with.
#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "support/desktop_session.hpp"

namespace lumenarch::bench {

inline constexpr int kLibraryPictures = 20;

// The models, imported; the program must start anew to read the rows
// written after them.
void import_library_models(testing::DesktopSession& s);

// TOTAL rows written into the database at DB_PATH, after the models.
void fill_library(const std::filesystem::path& db_path, int total);

// The page prelude with the library screen's own helpers: painted(), every
// tile's picture decoded; watch(cond), the frame after the first one drawn
// with COND; inSight(), the tiles in sight.
const std::string& library_page_helpers();

// The first painted thumbnails after the program's start: the clock is the
// page's own, from its navigation start.
inline constexpr std::string_view kLibraryOpenScript = R"js(
await until("the library screen", () => $(".grid"));
await until("painted thumbnails", painted);
await frame(); await frame();
const ms = performance.now();
await until("the colour swatches", () => $("[data-color]"));
return { ms, swatches: performance.now(), tiles: $$(".grid .tile[data-id]").length, total: Number($(".grid").dataset.rows) * Number($(".grid").dataset.columns) };
)js";

// What the view armed by a click resolved to (window.__view, the clock
// stopped in the page).
inline constexpr std::string_view kLibraryViewShownScript = R"js(
return await window.__view;
)js";

}  // namespace lumenarch::bench
