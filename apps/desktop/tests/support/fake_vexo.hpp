#pragma once
// The Vexo judgement service as tests see it: POST /v1/systemone on a
// loopback HTTPS server, each request kept with its multipart form taken
// apart, answered by a handler of the test or by the default, which matches
// no label.
//
//   TestCa ca;
//   FakeVexo vexo(ca);
//   vexo.on_judge([](const VexoCall& c) { return FakeVexo::answer({0.9}, 0.1); });
//   ... "LUMENARCH_VEXO_BASE_URL=" + vexo.base_url() ...
//   EXPECT_EQ(vexo.calls().at(0).parts.at(0).name, "request");
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/http_server.hpp"

namespace lumenarch::testing {

struct FormPartSeen {
  std::string name;
  std::optional<std::string> file_name;
  std::optional<std::string> content_type;
  std::string body;
};

struct VexoCall {
  HttpRequest request;
  std::vector<FormPartSeen> parts;  // in the order sent; empty when the body was no form
  // The "request" part's text, or empty.
  std::string request_json() const;
  // The names of the batch's labels, q0 first.
  std::vector<std::string> label_names() const;
};

class FakeVexo {
 public:
  static constexpr const char* kPath = "/v1/systemone";

  explicit FakeVexo(const TestCa& ca);
  FakeVexo(const FakeVexo&) = delete;
  FakeVexo& operator=(const FakeVexo&) = delete;

  // "https://127.0.0.1:<port>", the origin a build or test run is given.
  std::string base_url() const;
  void on_judge(std::function<HttpResponse(const VexoCall&)> handler);
  std::vector<VexoCall> calls() const;
  LoopbackServer& server() { return server_; }

  // A reply with "q0", "q1", … of these probabilities and "no_match".
  static HttpResponse answer(const std::vector<double>& labels, double no_match);
  // A consistent reply: 0.9 for the labels named in `names`, 0.1 for the
  // others, and no_match accordingly. With no handler set, nothing matches.
  static HttpResponse matching(const VexoCall& call, const std::vector<std::string>& names);

 private:
  struct State;
  LoopbackServer server_;
  std::shared_ptr<State> state_;
};

// The parts of a multipart/form-data body sent under `content_type`.
std::vector<FormPartSeen> parse_form(const std::string& content_type, const std::string& body);

}  // namespace lumenarch::testing
