#pragma once
// What a job that keeps failing to reach its result is doing, while it
// waits for the next try. Kept in memory only: a restart polls afresh.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "json/write.hpp"

namespace lumenarch::core::generation {

struct PollRetry {
  std::uint32_t attempt = 0;           // consecutive failures so far
  std::string reason;                  // in the person's words
  std::optional<std::string> detail;   // the technical text, when it adds to the reason
  std::int64_t next_at_ms = 0;         // Unix milliseconds of the next try
  friend bool operator==(const PollRetry&, const PollRetry&) = default;

  void to_json(json::Writer& w) const;
};

// Records the job's latest failure, or forgets it (nothing): a reply was
// read again, or the job's run is over.
void note_poll_retry(std::string_view job_id, std::optional<PollRetry> retry);
std::optional<PollRetry> poll_retry_of(std::string_view job_id);

}  // namespace lumenarch::core::generation
