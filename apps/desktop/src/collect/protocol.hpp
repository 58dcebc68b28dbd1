/*
 * Holds what one extension connection must remember between messages, and turns text and binary
 * input into replies through coroutines. A save_blob text leaves its metadata here until the next
 * binary payload takes it, so messages must be handed in one at a time and in the order received.
 */
#pragma once
// One connection's messages from the extension, each answered in turn.
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "collect/state.hpp"
#include "json/value.hpp"

namespace lumenarch::collect::ws_server {

class Connection {
 public:
  explicit Connection(const CollectorState& state) : state_(state) {}

  // The reply to send, if any.
  boost::asio::awaitable<std::optional<std::string>> on_text(std::string text);
  boost::asio::awaitable<std::optional<std::string>> on_binary(std::string bytes);

 private:
  boost::asio::awaitable<std::string> save(const json::Value& msg, std::optional<std::string> project);
  boost::asio::awaitable<std::string> save_batch(const json::Value& msg, std::optional<std::string> project);
  std::optional<std::string> accept_metadata(json::Value msg);

  struct Pending {
    json::Value meta;
    std::optional<std::string> project;
  };
  // Held by reference, so the state must outlive the connection and its running coroutines.
  const CollectorState& state_;
  std::optional<Pending> pending_;
};

}  // namespace lumenarch::collect::ws_server
