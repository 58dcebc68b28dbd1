#pragma once
// One question about one image to the local model server: a judgement
// against labels or a discovery of new tags, the reply checked strictly.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "core/classification/chat.hpp"
#include "records/row_readers.hpp"
#include "workers/classification/pack.hpp"
#include "workers/classification/server.hpp"

namespace lumenarch::workers::classification {

inline constexpr std::string_view kChatStopped = "已停止分类";
inline constexpr std::string_view kChatBodyStopped = "已停止本地分类任务";
// A reply is a few kilobytes of JSON; one past this bound is refused and its
// request ended, so a server that sends without end cannot fill memory.
inline constexpr std::uint64_t kChatReplyLimit = 1 << 20;

// POSTs chat_request_body to the server and checks the answer. A stop is
// noticed at once while the answer or its body is awaited.
boost::asio::awaitable<Result<core::classification::ChatJudgement>> chat_classify(
    const LocalModelServer& server, std::vector<records::LocalLabel> labels,
    std::vector<core::classification::ChatExample> examples, std::string target_url, bool discover, RunStop stop);

}  // namespace lumenarch::workers::classification
