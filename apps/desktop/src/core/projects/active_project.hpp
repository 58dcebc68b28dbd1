#pragma once
// The project the user works in now: memory only, empty at every start.

#include <mutex>
#include <optional>
#include <string>

namespace lumenarch::core::projects {

class ActiveProject {
 public:
  std::optional<std::string> get() const {
    std::lock_guard lock(mutex_);
    return id_;
  }
  void set(std::optional<std::string> id) {
    std::lock_guard lock(mutex_);
    id_ = std::move(id);
  }

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> id_;
};

// A copy of the slot's id.
inline std::optional<std::string> active_project_id(const ActiveProject& active) { return active.get(); }
// Replaces the slot's id; the id is not checked.
inline void set_active_project_id(ActiveProject& active, std::optional<std::string> id) { active.set(std::move(id)); }

}  // namespace lumenarch::core::projects
