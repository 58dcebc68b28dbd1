/*
 * Delivers a recorded message to the QVM service over HTTP. qvm_deliver drives the whole path: it
 * reads the optional login link, checks the base address, trades the link for a cookie, picks or
 * creates a session and sends the prompt. Base and link must be validated before log_in, because
 * the link carries a token and may only go to the origin the calls use. The connection object then
 * carries client, base and cookie through each qvm_request. Failures travel as short texts and end
 * up in the DeliveryOutcome.
 */
#include "commands/agents/agent_qv_client.hpp"

#include <curl/curl.h>
#include <sys/stat.h>

#include <cstdlib>
#include <limits>
#include <memory>
#include <span>

#include "base/base64.hpp"
#include "base/fs.hpp"
#include "base/ids.hpp"
#include "base/utf8.hpp"
#include "cloud/auth_login.hpp"
#include "commands/agents/agent_exchange.hpp"
#include "json/parse.hpp"
#include "json/write.hpp"
#include "media/codec.hpp"
#include "shell/http.hpp"

namespace lumenarch::commands::agent_qv {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kBadBase = "本机 QVM 地址须为不含凭据或路径的 HTTP(S) 地址";
constexpr std::string_view kBadLink = "QVM 登录链接须为同一本机服务的完整 /?token=… 链接";
// choose_chat_session passes over ids with this prefix, so a chat message does not land in such a
// session.
constexpr std::string_view kCardSessionPrefix = "session-lumenarch-";

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// libcurl allocates the returned text, so it is copied and released with curl_free. A part the URL
// lacks gives nullopt.
std::optional<std::string> part(CURLU* u, CURLUPart p, unsigned flags = 0) {
  char* out = nullptr;
  if (curl_url_get(u, p, &out, flags) != CURLUE_OK || !out) return std::nullopt;
  std::string s(out);
  curl_free(out);
  return s;
}

// Changes ASCII letters only and ignores the locale, which suits schemes, hosts and header names.
std::string ascii_lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// The parts of a URL this client looks at.
struct UrlParts {
  std::string scheme, host, path;
  unsigned port = 0;
  bool has_user = false, has_password = false;
  std::optional<std::string> query, fragment;
};

std::optional<UrlParts> parse_url(std::string_view text) {
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  const std::string s(text);
  // The flag lets libcurl accept schemes it has no support for, so parse_qvm_base can refuse them
  // with its own message. The copy in s supplies the terminating zero that a string_view does not
  // promise.
  if (!u || curl_url_set(u.get(), CURLUPART_URL, s.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return std::nullopt;
  UrlParts out;
  out.scheme = ascii_lower(part(u.get(), CURLUPART_SCHEME).value_or(""));
  out.host = ascii_lower(part(u.get(), CURLUPART_HOST).value_or(""));
  out.path = part(u.get(), CURLUPART_PATH).value_or("/");
  if (out.path.empty()) out.path = "/";
  const std::string port = part(u.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT).value_or("0");
  out.port = static_cast<unsigned>(std::strtoul(port.c_str(), nullptr, 10));
  out.has_user = part(u.get(), CURLUPART_USER).has_value();
  out.has_password = part(u.get(), CURLUPART_PASSWORD).has_value();
  out.query = part(u.get(), CURLUPART_QUERY);
  out.fragment = part(u.get(), CURLUPART_FRAGMENT);
  return out;
}

// Carriage returns and line feeds fail here, so an accepted value cannot break a header into
// several lines. Tab is the one control character allowed.
bool is_visible_ascii(std::string_view s) {
  for (unsigned char c : s) {
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  }
  return true;
}

// A method's older path, the key its payload is wrapped under, and whether
// the call carries a fresh request id there.
struct Legacy {
  std::string_view method, path, wrapper;
  bool fresh_request_id;
};
// With the row for session.prompt, a payload P goes to /api/session/prompt as
// {"args":{"request":P}}, with a requestId added to P.
constexpr Legacy kLegacy[] = {
    {"session.list", "session/list", "_request", false},
    {"session.create", "session/create", "request", false},
    {"session.prompt", "session/prompt", "request", true},
};

// Returns a pointer into the constant table, valid for the whole run, or null for a method without
// an older path.
const Legacy* legacy_of(std::string_view method) {
  for (const Legacy& l : kLegacy) {
    if (l.method == method) return &l;
  }
  return nullptr;
}

std::string transport_failure(const net::HttpError& e) { return "连接本机 QVM 失败（" + short_summary(e.message) + "）"; }

net::HttpRequest post(const QvmConnection& conn, std::string_view path, const json::Object& envelope) {
  net::HttpRequest r;
  r.method = "POST";
  r.url = conn.base + "/api/" + std::string(path);
  r.headers.emplace_back("Content-Type", "application/json");
  if (conn.cookie) r.headers.emplace_back("Cookie", *conn.cookie);
  r.body = json::to_json_string(envelope);
  // A redirect is not followed, so the Cookie header is not carried to another address; answer_of
  // reports the 3xx status as an error.
  r.redirects = net::Redirects::none;
  return r;
}

Texted<json::Value> answer_of(const net::HttpResponse& reply) {
  // Tested before the general range so that the user is told how to supply a login link and not
  // just given a number.
  if (reply.status == 401)
    return std::unexpected(
        std::string("本机 QVM 需要认证：请将 qvm web 打印的完整登录链接保存到 .agent-z/qvm-web-auth-url.txt 后重试"));
  if (reply.status < 200 || reply.status > 299) return std::unexpected("本机 QVM 返回 HTTP " + std::to_string(reply.status));
  auto parsed = json::parse(reply.body);
  if (!parsed) return std::unexpected("解析本机 QVM 响应失败（" + short_summary(parsed.error().display()) + "）");
  return reply_outcome(*parsed);
}

std::int64_t updated_at_of(const json::Value& item) {
  const json::Value& v = item["updatedAt"];
  if (v.is_negative()) return v.as_negative();
  // JSON integers arrive as negative or unsigned. One too large for int64 gives 0, as does a value
  // of another type, so such a session ranks below those with a positive time.
  if (v.is_unsigned() && v.as_unsigned() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return static_cast<std::int64_t>(v.as_unsigned());
  return 0;
}

std::optional<std::string> session_title(const json::Value& item) {
  const json::Value& title = item["projections"]["values"]["title"];
  if (!title.is_string() || base::utf8::is_blank(title.as_string())) return std::nullopt;
  return title.as_string();
}

std::optional<std::string_view> media_type_of(std::string_view bytes) {
  // The type is judged from the first 16 bytes at most, not from the file name.
  const auto head = std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), std::min<std::size_t>(bytes.size(), 16));
  // An unrecognised format is mapped to Bmp merely to reach the default branch, where both give
  // nullopt.
  switch (media::detect_format(head).value_or(media::ImageFormat::Bmp)) {
    case media::ImageFormat::Png: return "image/png";
    case media::ImageFormat::Jpeg: return "image/jpeg";
    case media::ImageFormat::Gif: return "image/gif";
    case media::ImageFormat::WebP: return "image/webp";
    default: return std::nullopt;
  }
}

// The login link file: none when it does not exist.
Texted<std::optional<std::string>> read_login_link() {
  const stdfs::path file = agent_z_dir() / std::string(kLoginLinkFile);
  auto text = base::fs::read_file(file);
  if (!text) {
    const IoError* io = text.error().io_error();
    // A missing file is no error: qvm_deliver then skips the login and sends its calls without a
    // cookie. Any other read failure stops the delivery.
    if (io && io->is_not_found()) return std::optional<std::string>{};
    return std::unexpected(std::string("无法读取 .agent-z/qvm-web-auth-url.txt"));
  }
  if (!base::utf8::is_valid(*text)) return std::unexpected(std::string("无法读取 .agent-z/qvm-web-auth-url.txt"));
  return std::optional<std::string>(std::move(*text));
}

// GET of the login link; the Cookie header its 303 answer hands out.
asio::awaitable<Texted<std::string>> log_in(const net::HttpClient& client, std::string link) {
  net::HttpRequest r;
  r.url = std::move(link);
  // The cookies are on the 303 answer itself, so following the redirect would lose them.
  r.redirects = net::Redirects::none;
  auto reply = co_await shell::http::send(client, std::move(r));
  if (!reply) co_return std::unexpected(std::string("连接 QVM 登录入口失败，请确认本机服务已启动"));
  if (reply->status != 303)
    co_return std::unexpected(
        std::string("QVM 登录链接失效，请将当前 qvm web 打印的完整链接更新到 .agent-z/qvm-web-auth-url.txt"));
  const std::vector<std::string> cookies = collect_auth_cookies(reply->headers);
  if (cookies.empty()) co_return std::unexpected(std::string("QVM 登录未返回认证 Cookie"));
  std::string joined;
  for (const std::string& c : cookies) {
    // Two cookies become one header value, such as "qvm-auth-a=1; qvm-auth-b=2".
    if (!joined.empty()) joined += "; ";
    joined += c;
  }
  if (!is_visible_ascii(joined)) co_return std::unexpected(std::string("QVM 认证 Cookie 格式无效"));
  co_return joined;
}

asio::awaitable<Texted<ChatSession>> choose_session(const QvmConnection& conn, const AgentQvDelivery& record,
                                                    const std::string& checkout_key) {
  // A record bound to a session asks for exactly that id and never falls back to another session.
  // The reference stays valid across the await because the record lives in the frame of
  // qvm_deliver, which is waiting for this coroutine.
  if (record.target_session_id) {
    const std::string& key = *record.target_session_id;
    // Named, not temporaries inside the co_await (g++ 12).
    json::Object payload{{"sessionId", key}, {"cwd", checkout_key}};
    auto created = co_await qvm_request(conn, "session.create", std::move(payload));
    if (!created) co_return std::unexpected(std::move(created).error());
    const json::Value& id = (*created)["sessionId"];
    // The reply has to repeat the requested id; otherwise the prompt could end up in a
    // conversation the card does not own.
    if (!created->is_object() || !id.is_string() || id.as_string() != key)
      co_return std::unexpected(std::string("QVM 未返回本卡绑定的会话，已停止投递"));
    co_return ChatSession{key, std::string("本卡独立会话")};
  }
  json::Object empty;
  auto listed = co_await qvm_request(conn, "session.list", std::move(empty));
  if (!listed) co_return std::unexpected(std::move(listed).error());
  auto chosen = choose_chat_session(*listed, checkout_key);
  // The error names the key that was compared, so the user can see which folder a session must be
  // opened in.
  if (!chosen) co_return std::unexpected("未找到 cwd 为本仓库的 QVM 会话（" + checkout_key + "）");
  co_return std::move(*chosen);
}

}  // namespace

// Splits a query into decoded pairs, keeping order and duplicates so that check_login_link can
// count them. "a=1&&b" gives ("a","1") and ("b",""): empty pieces are dropped, and a piece without
// "=" has an empty value.
std::vector<std::pair<std::string, std::string>> collect_entries(std::optional<std::string_view> query) {
  std::vector<std::pair<std::string, std::string>> out;
  if (!query) return out;
  std::string_view text = *query;
  while (!text.empty()) {
    const std::size_t amp = text.find('&');
    const std::string_view piece = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
    if (piece.empty()) continue;
    // Only the first "=" separates, so a token that contains one keeps the rest of its text.
    const std::size_t eq = piece.find('=');
    out.emplace_back(cloud::auth::form_decode(piece.substr(0, eq)),
                     eq == std::string_view::npos ? std::string() : cloud::auth::form_decode(piece.substr(eq + 1)));
  }
  return out;
}

Texted<QvmBase> parse_qvm_base(std::string_view address) {
  auto url = parse_url(address);
  if (!url) return std::unexpected(std::string("本机 QVM 地址无效"));
  if ((url->scheme != "http" && url->scheme != "https") || url->has_user || url->has_password || url->query ||
      url->fragment || url->path != "/")
    return std::unexpected(std::string(kBadBase));
  // The text keeps the spelling given, minus trailing slashes, for building request URLs; the
  // lower-case parts beside it serve the origin comparison.
  std::string text(address);
  while (!text.empty() && text.back() == '/') text.pop_back();
  return QvmBase{std::move(text), url->scheme, url->host, url->port};
}

std::string qvm_base_address() {
  const char* v = std::getenv(std::string(kQvmUrlEnv).c_str());
  // A value that is not valid UTF-8 is treated as if the variable were not set.
  if (v && base::utf8::is_valid(v)) return v;
  return std::string(kDefaultQvmBase);
}

Texted<std::string> check_login_link(std::string_view file_text, const QvmBase& base) {
  const std::string link(base::utf8::trim(file_text));
  auto url = parse_url(link);
  if (!url) return std::unexpected(std::string("QVM 登录链接格式无效"));
  const bool loopback = url->host == "localhost" || url->host == "127.0.0.1" || url->host == "[::1]";
  const bool same_origin = url->scheme == base.scheme && url->host == base.host && url->port == base.port;
  // Loopback is required in addition to the matching origin, so with a base on another host no
  // login link is accepted.
  if (!loopback || !same_origin || url->path != "/" || url->has_user || url->has_password || url->fragment)
    return std::unexpected(std::string(kBadLink));
  const auto pairs = collect_entries(url->query);
  // Exactly one parameter is allowed, a non-empty token; a repeated token or an extra key fails.
  if (pairs.size() != 1 || pairs[0].first != "token" || pairs[0].second.empty())
    return std::unexpected(std::string(kBadLink));
  return link;
}

std::vector<std::string> collect_auth_cookies(const net::HttpHeaders& headers) {
  std::vector<std::string> out;
  for (const auto& [name, value] : headers) {
    if (ascii_lower(name) != "set-cookie" || !is_visible_ascii(value)) continue;
    // Attributes are cut off: "qvm-auth-x=1; Path=/" leaves "qvm-auth-x=1", the form a Cookie
    // header takes. Without a semicolon the whole value is kept.
    std::string pair = value.substr(0, value.find(';'));
    if (pair.starts_with("qvm-auth-") && pair.find('=') != std::string::npos) out.push_back(std::move(pair));
  }
  return out;
}

Texted<net::HttpClient> qvm_client(const QvmBase&) {
  // Redirects are refused per request and loopback never goes through a
  // proxy in the client itself; here only the limit remains.
  auto client = net::HttpClient::create(net::ClientOptions{.timeout = kQvmCallLimit});
  if (!client) return std::unexpected(std::string("创建 QVM 连接失败"));
  return std::move(*client);
}

Texted<json::Value> reply_outcome(const json::Value& reply) {
  const json::Value& result = reply["result"];
  // ok has to be the boolean true; a 1 or the string "true" counts as failure.
  if (result.is_object() && result["ok"] == json::Value(true)) {
    const json::Value* value = result.find("value");
    // A success without a value yields JSON null, so callers still check the type of what they
    // get.
    return value ? *value : json::Value();
  }
  const json::Value* error = result.find("error");
  // The error is passed on as JSON text cut to 180 characters; without one, the empty string makes
  // short_summary answer "未知错误".
  return std::unexpected(short_summary(error ? json::to_string(*error) : std::string()));
}

// conn and method are held by reference across the awaits, so the caller must keep both alive
// until the result arrives.
asio::awaitable<Texted<json::Value>> qvm_request(const QvmConnection& conn, std::string_view method,
                                                 json::Object payload) {
  const std::string rpc_id = "agent-qv-" + base::ids::new_ulid_string();
  // payload is copied into the envelope, not moved, because the older form below may need it
  // again.
  json::Object envelope{{"type", "client-request"}, {"rpcId", rpc_id}, {"method", std::string(method)},
                        {"payload", payload}};
  net::HttpRequest request = post(conn, method, envelope);
  auto reply = co_await shell::http::send(conn.client, std::move(request));
  if (!reply) co_return std::unexpected(transport_failure(reply.error()));
  // Only a 404 leads to the older path, and it is tried once. Transport errors and other statuses
  // are not repeated here, so a prompt that may have arrived is not sent twice.
  if (reply->status == 404) {
    const Legacy* legacy = legacy_of(method);
    if (!legacy) co_return std::unexpected(std::string("不支持的 QVM 接口"));
    if (legacy->fresh_request_id) payload.insert_or_assign("requestId", base::ids::new_uuid_v4());
    json::Object args{{std::string(legacy->wrapper), std::move(payload)}};
    // The envelope is reused with its rpcId; only method and payload are replaced.
    envelope.insert_or_assign("method", std::string(legacy->path));
    envelope.insert_or_assign("payload", json::Object{{"args", std::move(args)}});
    net::HttpRequest retry = post(conn, legacy->path, envelope);
    reply = co_await shell::http::send(conn.client, std::move(retry));
    if (!reply) co_return std::unexpected(transport_failure(reply.error()));
  }
  co_return answer_of(*reply);
}

std::optional<ChatSession> choose_chat_session(const json::Value& list_value, std::string_view checkout_key) {
  const json::Value& items = list_value["items"];
  if (!items.is_array()) return std::nullopt;
  const json::Value* best = nullptr;
  std::int64_t best_at = 0;
  for (const json::Value& item : items.as_array()) {
    // Sessions with an origin string and those marked blank are no candidates for an ordinary
    // chat.
    if (!item.is_object() || item["origin"].is_string() || item["blank"] == json::Value(true)) continue;
    const json::Value& cwd = item["cwd"];
    const json::Value& id = item["sessionId"];
    if (!cwd.is_string() || !id.is_string() || id.as_string().starts_with(kCardSessionPrefix)) continue;
    // Both sides have gone through checkout_key_path, so a trailing slash or a link in the
    // session's folder does not prevent a match.
    if (checkout_key_path(cwd.as_string()) != checkout_key) continue;
    const std::int64_t at = updated_at_of(item);
    const bool running = item["running"] == json::Value(true);
    const bool best_running = best && (*best)["running"] == json::Value(true);
    // The latest time wins, and running only breaks a tie. With A (100, idle), B (100, running)
    // and C (200, idle), B replaces A and C replaces B. Testing best first lets a session with a
    // negative time be chosen when it is the only one.
    if (!best || at > best_at || (at == best_at && running && !best_running)) {
      best = &item;
      best_at = at;
    }
  }
  if (!best) return std::nullopt;
  return ChatSession{(*best)["sessionId"].as_string(), session_title(*best)};
}

// Builds the message and one paragraph per image, for example "参考图1（a.png）：/tmp/a.png". Numbers
// start at 1 and follow the order of the record, as do the parts from content_parts.
std::string prompt_text(const AgentQvDelivery& record) {
  std::string out = "[Agent QV] " + std::string(base::utf8::trim(record.message));
  for (std::size_t i = 0; i < record.images.size(); ++i) {
    const AgentQvImage& image = record.images[i];
    out += "\n\n参考图" + std::to_string(i + 1);
    if (image.name) out += "（" + *image.name + "）";
    out += "：" + image.path;
  }
  return out;
}

// Reads the images into base64 parts, all or none: the first failure discards those already built.
Texted<json::Array> content_parts(const std::vector<AgentQvImage>& images) {
  json::Array parts;
  std::uint64_t total = 0;
  for (const AgentQvImage& image : images) {
    if (!image.path.starts_with('/')) return std::unexpected(std::string("Agent 图片须为本机绝对路径"));
    struct stat st {};
    if (::stat(image.path.c_str(), &st) != 0) return std::unexpected(std::string("Agent 输入图片已不可用"));
    const auto size = static_cast<std::uint64_t>(st.st_size);
    total += size;
    // Checked against the stat size before reading, so an image over the limit is not loaded. The
    // sum includes the current image, and a size equal to a limit passes.
    if (size > kMaxImageBytes || total > kMaxImagesTotal)
      return std::unexpected(std::string("Agent 图片单张不能超过 20 MB，合计不能超过 64 MB"));
    auto bytes = base::fs::read_file(image.path);
    if (!bytes) return std::unexpected(std::string("读取 Agent 输入图片失败"));
    const auto media_type = media_type_of(*bytes);
    if (!media_type) return std::unexpected(std::string("Agent 图片附件仅支持 PNG、JPEG、WebP 或 GIF"));
    // The name key is present even for an unnamed image, with null as its value.
    parts.push_back(json::Object{{"type", "image"},
                                 {"mediaType", std::string(*media_type)},
                                 {"data", base::base64::encode(*bytes)},
                                 {"name", image.name ? json::Value(*image.name) : json::Value()}});
  }
  return parts;
}

// Record and key are taken by value, so they live in this coroutine's frame while it is suspended
// and the helpers can refer to them.
asio::awaitable<DeliveryOutcome> qvm_deliver(AgentQvDelivery record, std::string checkout_key, bool image_parts) {
  // A failure at any step becomes an outcome with false and a text, so the caller has one result
  // type to record.
  auto failed = [](std::string text) { return DeliveryOutcome{false, std::nullopt, std::nullopt, std::move(text)}; };
  const std::string address = qvm_base_address();
  auto link_text = read_login_link();
  if (!link_text) co_return failed(std::move(link_text).error());
  auto base = parse_qvm_base(address);
  if (!base) co_return failed(std::move(base).error());
  auto client = qvm_client(*base);
  if (!client) co_return failed(std::move(client).error());
  QvmConnection conn{std::move(*client), base->text, std::nullopt};
  if (*link_text) {
    auto link = check_login_link(**link_text, *base);
    if (!link) co_return failed(std::move(link).error());
    auto cookie = co_await log_in(conn.client, std::move(*link));
    if (!cookie) co_return failed(std::move(cookie).error());
    // Set before the first qvm_request, since post() adds the Cookie header only when a value is
    // there.
    conn.cookie = std::move(*cookie);
  }
  auto session = co_await choose_session(conn, record, checkout_key);
  if (!session) co_return failed(std::move(session).error());
  // The text part comes first and is sent with or without image data, so the agent can match the
  // numbered paths to the parts that follow.
  json::Array content{json::Object{{"type", "text"}, {"text", prompt_text(record)}}};
  if (image_parts) {
    auto parts = content_parts(record.images);
    // An unusable image stops the delivery before the prompt is sent, though a bound session has
    // already been requested by then.
    if (!parts) co_return failed(std::move(parts).error());
    for (json::Value& p : *parts) content.push_back(std::move(p));
  }
  json::Object payload{{"sessionId", session->id}, {"mode", "queue"}, {"content", std::move(content)}};
  auto prompted = co_await qvm_request(conn, "session.prompt", std::move(payload));
  if (!prompted) co_return failed(std::move(prompted).error());
  co_return DeliveryOutcome{true, session->id, session->title, std::nullopt};
}

}  // namespace lumenarch::commands::agent_qv
