/*
 * Takes judgement requests apart and answers them with probabilities per label. The route handler
 * parses the multipart form into a VexoCall, records it, and passes it to the test's handler or,
 * without one, to matching() with no names. matching() reads the label names from the call's
 * "request" part and has answer() write the JSON, so its replies line up with the questions asked.
 * The call list and handler are shared with the server's thread under a mutex.
 */
#include "support/fake_vexo.hpp"

#include <mutex>
#include <algorithm>
#include <sstream>

#include "json/parse.hpp"

namespace lumenarch::testing {

namespace {

// Changes ASCII letters only and keeps the length, so positions found in the lowered text also
// hold in the original.
std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// The value of `key="…"` (or unquoted) in a header's parameters.
std::optional<std::string> param(const std::string& header, const std::string& key) {
  const std::string low = lower(header);
  std::size_t at = 0;
  while ((at = low.find(key + "=", at)) != std::string::npos) {
    // Accepts the key only at the start of a parameter. In form-data; filename="a.png"; name="f" a
    // search for name= first hits inside filename=, where the preceding character is e, and moves
    // on to the real one.
    if (at == 0 || low[at - 1] == ';' || low[at - 1] == ' ') break;
    ++at;
  }
  if (at == std::string::npos) return std::nullopt;
  std::size_t v = at + key.size() + 1;
  if (v < header.size() && header[v] == '"') {
    const std::size_t end = header.find('"', v + 1);
    return header.substr(v + 1, end - v - 1);
  }
  const std::size_t end = header.find(';', v);
  return header.substr(v, end == std::string::npos ? std::string::npos : end - v);
}

}  // namespace

std::vector<FormPartSeen> parse_form(const std::string& content_type, const std::string& body) {
  std::vector<FormPartSeen> out;
  const auto boundary = param(content_type, "boundary");
  if (!boundary) return out;
  const std::string delim = "--" + *boundary;
  std::size_t at = body.find(delim);
  while (at != std::string::npos) {
    at += delim.size();
    // The delimiter followed by two dashes closes the form.
    if (body.compare(at, 2, "--") == 0) break;
    at += 2;  // CRLF after the delimiter
    const std::size_t head_end = body.find("\r\n\r\n", at);
    // The line break before a delimiter belongs to the delimiter, so searching for both together
    // keeps it out of the part's body.
    const std::size_t next = body.find("\r\n" + delim, head_end);
    // A part with no blank line after its headers, or no delimiter after its body, ends the parse;
    // the parts before it are kept.
    if (head_end == std::string::npos || next == std::string::npos) break;
    FormPartSeen part;
    std::istringstream heads(body.substr(at, head_end - at));
    for (std::string line; std::getline(heads, line);) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      const std::string low = lower(line);
      if (low.starts_with("content-disposition:")) {
        part.name = param(line, "name").value_or("");
        part.file_name = param(line, "filename");
      } else if (low.starts_with("content-type:")) {
        std::string v = line.substr(line.find(':') + 1);
        part.content_type = v.substr(v.find_first_not_of(' '));
      }
    }
    // Skips the four bytes of the blank line. The body is copied by position, so binary content
    // and line breaks within it survive.
    part.body = body.substr(head_end + 4, next - head_end - 4);
    out.push_back(std::move(part));
    // Steps over the line break to land on the next delimiter, as the loop's start expects.
    at = next + 2;
  }
  return out;
}

std::string VexoCall::request_json() const {
  for (const auto& p : parts)
    if (p.name == "request") return p.body;
  return {};
}

std::vector<std::string> VexoCall::label_names() const {
  std::vector<std::string> out;
  auto req = json::parse(request_json());
  if (!req) return out;
  const json::Value& questions = (*req)["questions"];
  // Counts up from q0 and stops at the first gap: with q0, q1 and q3 present, only two names are
  // returned.
  for (std::size_t i = 0; questions.find("q" + std::to_string(i)); ++i)
    out.push_back(questions["q" + std::to_string(i)]["instructions"]["label"]["name"].as_string());
  return out;
}

// For labels cat and dog with names {dog}, the labels get 0.1 and 0.9 and no_match 0.1. If nothing
// hits, each label gets 0.1 and no_match 0.9.
HttpResponse FakeVexo::matching(const VexoCall& call, const std::vector<std::string>& names) {
  std::vector<double> p;
  bool any = false;
  for (const std::string& n : call.label_names()) {
    const bool hit = std::find(names.begin(), names.end(), n) != names.end();
    any = any || hit;
    p.push_back(hit ? 0.9 : 0.1);
  }
  return answer(p, any ? 0.1 : 0.9);
}

struct FakeVexo::State {
  std::mutex m;
  std::vector<VexoCall> calls;
  std::function<HttpResponse(const VexoCall&)> handler;
};

FakeVexo::FakeVexo(const TestCa& ca) : server_(ca), state_(std::make_shared<State>()) {
  auto s = state_;
  server_.route("POST", kPath, [s](const HttpRequest& req) {
    VexoCall call{req, parse_form(req.header("content-type").value_or(""), req.body)};
    std::function<HttpResponse(const VexoCall&)> handler;
    {
      std::lock_guard lock(s->m);
      s->calls.push_back(call);
      // Copied so that it runs after the lock is released; a handler may then use calls() or
      // on_judge() without deadlock.
      handler = s->handler;
    }
    if (handler) return handler(call);
    return matching(call, {});
  });
}

std::string FakeVexo::base_url() const {
  std::string u = server_.url("");
  // kPath begins with a slash, so the base must not end with one.
  if (u.ends_with("/")) u.pop_back();
  return u;
}

void FakeVexo::on_judge(std::function<HttpResponse(const VexoCall&)> handler) {
  std::lock_guard lock(state_->m);
  state_->handler = std::move(handler);
}

std::vector<VexoCall> FakeVexo::calls() const {
  std::lock_guard lock(state_->m);
  return state_->calls;
}

HttpResponse FakeVexo::answer(const std::vector<double>& labels, double no_match) {
  std::ostringstream body;
  body << R"({"answers":{)";
  // Each label can end in a comma because no_match always follows, which also keeps the JSON valid
  // for an empty list.
  for (std::size_t i = 0; i < labels.size(); ++i)
    body << "\"q" << i << R"(":{"type":"noul","noul":)" << labels[i] << "},";
  body << R"("no_match":{"type":"noul","noul":)" << no_match << "}}}";
  return HttpResponse{.status = 200, .headers = {{"Content-Type", "application/json"}}, .body = body.str()};
}

}  // namespace lumenarch::testing
