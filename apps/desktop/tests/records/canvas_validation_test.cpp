/*
 * Fixes the exact wording of the canvas validation errors. Each table row builds an error through
 * a factory function of `CanvasValidationError`, and one loop compares its `fmt()` text with the
 * expected string. No node is validated here, so the rows say how an error reads, not when it is
 * raised.
 */
#include "records/canvas_validation.hpp"

#include <gtest/gtest.h>

namespace lumenarch::records {
namespace {

using E = CanvasValidationError;

struct DisplayCase {
  E error;
  const char* text;
};

TEST(CanvasValidationError, DisplayTexts) {
  // The sizes come from payload_limit, so these rows fix the limits as well as the wording:
  // 4194304 bytes for a note, 65536 for an asset or agent group. Roles print as Some(Output) or
  // None and kinds as AgentGroup, unlike the snake case names in the row JSON. Version 300 must
  // print whole, though it does not fit in 8 bits.
  const DisplayCase cases[] = {
      {E::payload_too_large(payload_limit(CanvasNodeKind::Note)), "creative node payload exceeds 4194304 bytes"},
      {E::payload_too_large(payload_limit(CanvasNodeKind::Asset)), "creative node payload exceeds 65536 bytes"},
      {E::payload_too_large(payload_limit(CanvasNodeKind::AgentGroup)), "creative node payload exceeds 65536 bytes"},
      {E::text_card_columns(), "text card rows must have the same nonzero number of columns"},
      {E::text_card_line_height(), "text card line height must be between 100 and 300 percent"},
      {E::text_card_grid_sizes(), "text card grid sizes must match the table and stay positive"},
      {E::bubble_shape(), "bubble notes require one cell and an edge position between 0 and 100"},
      {E::invalid_json("expected value at line 1 column 1"),
       "invalid creative JSON: expected value at line 1 column 1"},
      {E::missing_schema_version(), "creative node payload is missing integer schema_version"},
      {E::unsupported_schema_version(2), "unsupported creative node payload schema_version 2"},
      {E::unsupported_schema_version(300), "unsupported creative node payload schema_version 300"},
      {E::incompatible_role("n1", CanvasNodeRole::Output, CanvasNodeKind::Prompt),
       "node n1 has incompatible role Some(Output) for kind Prompt"},
      {E::incompatible_role("a 1", std::nullopt, CanvasNodeKind::Asset),
       "node a 1 has incompatible role None for kind Asset"},
      {E::incompatible_role("g", CanvasNodeRole::Intermediate, CanvasNodeKind::AgentGroup),
       "node g has incompatible role Some(Intermediate) for kind AgentGroup"},
      {E::incompatible_role("x", CanvasNodeRole::Reference, CanvasNodeKind::Note),
       "node x has incompatible role Some(Reference) for kind Note"},
      {E::incompatible_role("y", CanvasNodeRole::Final, CanvasNodeKind::Note),
       "node y has incompatible role Some(Final) for kind Note"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.fmt(), c.text);
}

}  // namespace
}  // namespace lumenarch::records
