#pragma once
// Downloading one image for the extension and filing it in the library.
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "collect/state.hpp"
#include "json/value.hpp"
#include "records/library_rows_json.hpp"

namespace lumenarch::collect::ws_server {

// Downloads `url`, imports it (the same bytes give the stored asset), marks
// it as the extension's with the source (when http) or the URL, adds it to
// the project and starts its naming. The download holds no write pass.
boost::asio::awaitable<Result<records::AssetRecord>> save_item(const CollectorState& state, std::string url,
                                                               std::optional<std::string> source,
                                                               std::optional<std::string> project);

// {"asset_id":…,"name":…,"ok":true}
json::Value save_ok_reply(const records::AssetRecord& asset);

}  // namespace lumenarch::collect::ws_server
