// Checks a 500-node canvas workflow document just under 2,000,000 bytes of
// compact JSON on one thread and prints the median and fastest wall time
// (goal: under 50 ms). Most nodes are text nodes writing many cells of a few
// canvas nodes, so the equal-target and per-cell rules see every pair of
// writers of a canvas node; the other nodes read those canvas nodes through
// "*" bindings, so every writer becomes a dependency.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "commands/canvas_workflow/document.hpp"
#include "json/value.hpp"
#include "json/write.hpp"

namespace {

using namespace lumenarch;
using json::Object;
using json::Value;
using Clock = std::chrono::steady_clock;

constexpr int kNodes = 500;
constexpr int kReaders = 100;  // generation nodes after the trigger
constexpr int kCanvasNodes = 20;
constexpr int kCellsPerWriter = 270;
constexpr std::size_t kTargetBytes = 1'999'000;

Value node(std::string id, std::string kind) {
  return Object{{"id", std::move(id)}, {"kind", std::move(kind)}, {"action", "reuse"}, {"x", 12.5},
                {"y", -40}, {"prompt", ""}, {"provider", "local"}, {"trigger", false},
                {"outputPorts", Value::array()}, {"inputs", Value::object()}, {"outputs", Value::object()}};
}

std::string canvas(int k) { return fmt::format("canvas-{:02}", k % kCanvasNodes); }

Value make_document() {
  json::Array nodes;
  nodes.push_back(node("trg", "trigger"));
  for (int i = 1; i <= kReaders; ++i) {
    Value n = node(fmt::format("gen-{:03}", i), "generation");
    json::Array image;
    for (int k = 0; k < 5; ++k)
      image.push_back(Object{{"canvasNodeId", canvas(i + k)}, {"cellId", "*"}});
    json::Array signal;
    signal.push_back(Object{{"nodeId", "trg"}, {"portId", "signal"}});
    n.as_object().insert_or_assign("inputs", Object{{"image", std::move(image)}, {"signal", std::move(signal)}});
    n.as_object().insert_or_assign(
        "outputs", Object{{"out", Object{{"type", "image"}, {"assetIds", json::Array{fmt::format("asset-{}", i)}}}}});
    nodes.push_back(std::move(n));
  }
  for (int i = kReaders + 1; i < kNodes; ++i) {
    Value n = node(fmt::format("text-{:03}", i), "text");
    json::Array cells;
    for (int j = 0; j < kCellsPerWriter; ++j) cells.push_back(fmt::format("cell-{:03}-{:03}", i, j));
    n.as_object().insert_or_assign(
        "textTarget",
        Object{{"nodeId", canvas(i)}, {"cellId", fmt::format("cell-{:03}", i)}, {"cellIds", std::move(cells)}});
    json::Array text;
    text.push_back(Object{{"nodeId", "trg"}, {"portId", "out"}});
    n.as_object().insert_or_assign("inputs", Object{{"text", std::move(text)}});
    nodes.push_back(std::move(n));
  }
  Value doc = Object{{"schema_version", 1}, {"nodes", std::move(nodes)}};
  // Fill up to the target with the trigger's prompt.
  const std::size_t size = json::to_string(doc).size();
  if (size < kTargetBytes)
    doc.as_object().find("nodes")->as_array()[0].as_object().insert_or_assign("prompt",
                                                                               std::string(kTargetBytes - size, 'p'));
  return doc;
}

}  // namespace

int main() {
  const Value doc = make_document();
  const std::size_t bytes = json::to_string(doc).size();
  auto first = commands::canvas_workflow::parse_document(doc);
  if (!first) {
    std::fprintf(stderr, "canvas_workflow_bench: document refused: %s\n", first.error().display().c_str());
    return 1;
  }
  std::vector<double> ms;
  for (int run = 0; run < 30; ++run) {
    const auto t0 = Clock::now();
    auto r = commands::canvas_workflow::parse_document(doc);
    const auto t1 = Clock::now();
    if (!r) return 1;
    ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  std::printf("canvas workflow document: %d nodes, %zu bytes, %zu referenced assets\n", kNodes, bytes,
              first->size());
  std::printf("  validation: median %.2f ms, fastest %.2f ms (goal < 50 ms)\n", ms[ms.size() / 2], ms.front());
  return 0;
}
