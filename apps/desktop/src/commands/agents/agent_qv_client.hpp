#pragma once
// The client of the local agent service QVM: where it is, the login through
// the link `qvm web` prints, the envelope of its remote calls, the choice of
// a session and the content parts of a prompt. Every failure is a plain
// text the caller records as the delivery's notice.
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "commands/agents/agent_qv_delivery.hpp"
#include "json/value.hpp"
#include "net/http_client.hpp"

namespace lumenarch::commands::agent_qv {

template <class T>
using Texted = std::expected<T, std::string>;

inline constexpr std::string_view kQvmUrlEnv = "LUMENARCH_QVM_WEB_URL";
inline constexpr std::string_view kDefaultQvmBase = "http://127.0.0.1:3080";
inline constexpr std::string_view kLoginLinkFile = "qvm-web-auth-url.txt";
inline constexpr std::chrono::milliseconds kQvmCallLimit = std::chrono::seconds(8);
inline constexpr std::uint64_t kMaxImageBytes = 20971520;
inline constexpr std::uint64_t kMaxImagesTotal = 67108864;

// The pairs of a form-encoded query, decoded, in order; none gives none.
std::vector<std::pair<std::string, std::string>> collect_entries(std::optional<std::string_view> query);

// A checked base address: a bare http(s) origin.
struct QvmBase {
  std::string text;  // as given, trailing "/" removed
  std::string scheme, host;
  unsigned port = 0;
};
Texted<QvmBase> parse_qvm_base(std::string_view address);
// The address from LUMENARCH_QVM_WEB_URL, or the default.
std::string qvm_base_address();

// Checks the saved login link against the base: a loopback link of the
// same origin whose only query pair is a non-empty token.
Texted<std::string> check_login_link(std::string_view file_text, const QvmBase& base);
// The "qvm-auth-" name=value pairs of the login answer's Set-Cookie headers.
std::vector<std::string> collect_auth_cookies(const net::HttpHeaders& headers);

// No redirects followed, an 8-second limit per request; loopback is never
// reached through a proxy.
Texted<net::HttpClient> qvm_client(const QvmBase& base);

struct QvmConnection {
  net::HttpClient client;
  std::string base;                   // without trailing "/"
  std::optional<std::string> cookie;  // the Cookie header of this delivery
};

// A reply envelope's outcome: the value, or the failure text.
Texted<json::Value> reply_outcome(const json::Value& reply);
// One remote call, with its one legacy retry on 404.
boost::asio::awaitable<Texted<json::Value>> qvm_request(const QvmConnection& conn, std::string_view method,
                                                        json::Object payload);

struct ChatSession {
  std::string id;
  std::optional<std::string> title;
};
// The latest ordinary session of this checkout in a "session.list" value.
std::optional<ChatSession> choose_chat_session(const json::Value& list_value, std::string_view checkout_key);

// "[Agent QV] " and the trimmed message, then one line per reference image.
std::string prompt_text(const AgentQvDelivery& record);
// The image parts of the record's images, or the text of the first that fails.
Texted<json::Array> content_parts(const std::vector<AgentQvImage>& images);

// Hands the record's prompt to its card session (targetSessionId) or to the
// chosen chat session. Never fails: a failure is the outcome's text.
boost::asio::awaitable<DeliveryOutcome> qvm_deliver(AgentQvDelivery record, std::string checkout_key,
                                                    bool image_parts);

}  // namespace lumenarch::commands::agent_qv
