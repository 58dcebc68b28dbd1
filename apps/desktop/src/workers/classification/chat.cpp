/*
 * Puts one question to the local model server over HTTP and turns the reply into a judgement. The
 * client hands over body pieces through a callback into a shared buffer while the coroutine races
 * the exchange against the run's stop signal. After the race come the checks in order: stop,
 * transport failure, status, JSON, then the content against the labels that were asked about.
 * Failures come back as error results with a text that tells at which stage the exchange ended.
 */
#include "workers/classification/chat.hpp"

#include <atomic>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "core/classification/pack.hpp"
#include "json/parse.hpp"
#include "net/status.hpp"
#include "shell/http.hpp"

namespace lumenarch::workers::classification {

namespace asio = boost::asio;
namespace cls = core::classification;

namespace {

AppError text(std::string s) { return AppError::other(std::move(s)); }

// The reply's body as the client's thread hands it over; whether its head
// arrived tells a stop while waiting from one while reading.
struct Reply {
  // Atomic because the coroutine reads it without taking the mutex.
  std::atomic<bool> head_seen{false};
  std::mutex m;
  std::string body;
};

}  // namespace

asio::awaitable<Result<cls::ChatJudgement>> chat_classify(const LocalModelServer& server,
                                                          std::vector<records::LocalLabel> labels,
                                                          std::vector<cls::ChatExample> examples,
                                                          std::string target_url, bool discover, RunStop stop) {
  net::HttpRequest req;
  req.method = "POST";
  req.url = server.base_url + "/v1/chat/completions";
  req.headers = {{"authorization", "Bearer " + server.api_key}, {"content-type", "application/json"}};
  req.body = cls::chat_request_body(labels, examples, target_url, discover);
  req.redirects = net::Redirects::none;
  req.max_body = kChatReplyLimit;
  // Shared with the callback, so a piece that arrives after a stop has ended this coroutine still
  // finds a live buffer.
  auto reply = std::make_shared<Reply>();
  req.on_chunk = [reply](const net::HttpHead&, std::string_view piece) {
    reply->head_seen = true;
    std::lock_guard lock(reply->m);
    reply->body.append(piece);
    return true;
  };

  // A stop raised before this point means no request is sent at all.
  if (stop.requested()) co_return fail(text(std::string(kChatStopped)));
  auto sending = shell::http::send(server.client, std::move(req));
  auto raced = co_await shell::async::race(std::move(sending), stop.signal);
  // Index 1 is the stop signal. The flag is checked too, so a reply that finishes just as a stop
  // is raised is dropped, not judged.
  if (raced.index() == 1 || stop.requested())
    co_return fail(text(std::string(reply->head_seen ? kChatBodyStopped : kChatStopped)));
  net::HttpResult& r = std::get<0>(raced);
  if (!r) {
    // Once the body is under way (or refused for its length) the failure is
    // one of reading the body, not of the exchange.
    if (reply->head_seen || r.error().is_too_large())
      co_return fail(text(cls::format_http_error("error reading response body: " + r.error().message)));
    co_return fail(text(fmt::format("本地推理失败：{}", r.error().message)));
  }
  if (r->status < 200 || r->status > 299) co_return fail(text(fmt::format("本地推理返回 {}", net::status_text(r->status))));

  std::string body;
  {
    std::lock_guard lock(reply->m);
    body = std::move(reply->body);
  }
  auto value = json::parse(body);
  if (!value)
    co_return fail(text(cls::format_http_error("error decoding response body: " + value.error().display())));
  co_return cls::check_chat_reply(*value, labels, discover);
}

}  // namespace lumenarch::workers::classification
