/*
 * Keeps a table of labelled windows with their position, size, visibility and focus, and tells
 * registered handlers when focus changes or a window goes. Most operations first ask the refusal
 * hook, then change the table under `mutex_`, then pass the resulting state to `applied`, and last
 * call the handlers. The last two steps run after the lock is released, because both may lead back
 * into the table. The recording form at the end logs the operations it is asked about and refuses
 * those it was told to.
 */
#include "shell/windows.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace lumenarch::shell {

std::string_view window_op_name(WindowOp op) {
  switch (op) {
    case WindowOp::Create: return "create";
    case WindowOp::Show: return "show";
    case WindowOp::Hide: return "hide";
    case WindowOp::Destroy: return "destroy";
    case WindowOp::Focus: return "set_focus";
    case WindowOp::Move: return "set_position";
    case WindowOp::Resize: return "set_size";
    case WindowOp::Minimize: return "minimize";
  }
  // Reached only by a value outside the cases above.
  return "?";
}

namespace {

AppError no_window(std::string_view label) { return AppError::other(fmt::format("window not found: {}", label)); }

}  // namespace

// Runs before the label is looked up, so a refusal wins over "window not found", and the hook is
// asked even about labels that do not exist.
Status Windows::refused(WindowOp op, std::string_view label) {
  if (auto text = refusal(op, label)) return fail(AppError::other(std::move(*text)));
  return {};
}

// The caller holds `mutex_`. Focus moves to `label`, or away from every window when it is null.
// Notices are only collected here, and only for windows whose flag flips: with A focused, asking
// for B yields Unfocused for A and Focused for B, while asking for A again yields nothing. They
// come in the table's order, so the gaining window may hear first.
void Windows::focus_locked(const std::string* label, std::vector<Notice>& out) {
  for (auto& [name, e] : windows_) {
    bool want = label && name == *label;
    if (e.state.focused == want) continue;
    e.state.focused = want;
    out.emplace_back(e.handlers, want ? WindowEvent::Focused : WindowEvent::Unfocused);
  }
}

// Call without `mutex_` held: a handler may call back into this object, whose methods take the
// same lock.
void Windows::deliver(std::vector<Notice> notices) {
  for (auto& [handlers, event] : notices)
    for (auto& h : handlers) h(event);
}

Status Windows::create(const WindowConfig& config) {
  TRY(refused(WindowOp::Create, config.label));
  std::vector<Notice> notices;
  {
    std::lock_guard lock(mutex_);
    if (windows_.contains(config.label))
      return fail(AppError::other(fmt::format("a window labelled {} already exists", config.label)));
    Entry e;
    e.state.config = config;
    // A coordinate left out of the config counts as 0, each on its own.
    e.state.position = {config.x.value_or(0), config.y.value_or(0)};
    e.state.size = config.inner_size;
    e.state.visible = config.visible;
    windows_.emplace(config.label, std::move(e));
    order_.push_back(config.label);
    // A window created hidden never takes focus, even when its config asks for it.
    if (config.visible && config.focus) focus_locked(&config.label, notices);
  }
  // The state is read again under a new lock; if another thread destroyed the window in between,
  // `applied` is skipped and creation still succeeds.
  if (auto state = get(config.label)) applied(WindowOp::Create, *state);
  deliver(std::move(notices));
  return {};
}

bool Windows::exists(std::string_view label) const {
  std::lock_guard lock(mutex_);
  return windows_.find(label) != windows_.end();
}

std::vector<std::string> Windows::labels() const {
  std::lock_guard lock(mutex_);
  return order_;
}

std::optional<WindowState> Windows::get(std::string_view label) const {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return std::nullopt;
  // Returned by value, so the caller reads a snapshot that later changes do not touch.
  return it->second.state;
}

Status Windows::show(std::string_view label) {
  TRY(refused(WindowOp::Show, label));
  std::vector<Notice> notices;
  {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(label);
    if (it == windows_.end()) return fail(no_window(label));
    it->second.state.visible = true;
    it->second.state.minimized = false;
    // Without `focus` in its config, a shown window leaves the focus where it was.
    if (it->second.state.config.focus) focus_locked(&it->first, notices);
  }
  if (auto state = get(label)) applied(WindowOp::Show, *state);
  deliver(std::move(notices));
  return {};
}

Status Windows::hide(std::string_view label) {
  TRY(refused(WindowOp::Hide, label));
  std::vector<Notice> notices;
  {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(label);
    if (it == windows_.end()) return fail(no_window(label));
    it->second.state.visible = false;
    // No other window inherits the focus; it stays empty until something asks for it.
    if (it->second.state.focused) focus_locked(nullptr, notices);
  }
  if (auto state = get(label)) applied(WindowOp::Hide, *state);
  deliver(std::move(notices));
  return {};
}

Status Windows::set_focus(std::string_view label) {
  TRY(refused(WindowOp::Focus, label));
  std::vector<Notice> notices;
  {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(label);
    if (it == windows_.end()) return fail(no_window(label));
    // A hidden window cannot hold the keyboard.
    if (!it->second.state.visible) return fail(AppError::other(fmt::format("window {} is not visible", label)));
    // Minimizing leaves `visible` set, so a minimized window passes the check above and is
    // restored by being focused.
    it->second.state.minimized = false;
    focus_locked(&it->first, notices);
  }
  if (auto state = get(label)) applied(WindowOp::Focus, *state);
  deliver(std::move(notices));
  return {};
}

Status Windows::start_dragging(std::string_view label) {
  auto state = get(label);
  if (!state) return fail(no_window(label));
  if (!state->visible) return fail(AppError::other(fmt::format("window {} is not visible", label)));
  return pointer_move(*state);
}

Status Windows::grab_keyboard(std::string_view label, bool on) {
  auto state = get(label);
  if (!state) return fail(no_window(label));
  keyboard_grab(*state, on);
  return {};
}

// This form always fails; `start_dragging` reaches it only for a window that exists and is
// visible.
Status Windows::pointer_move(const WindowState&) {
  return fail(AppError::other("moving a window with the pointer needs the desktop form"));
}

Status Windows::set_position(std::string_view label, LogicalPosition position) {
  TRY(refused(WindowOp::Move, label));
  std::unique_lock lock(mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return fail(no_window(label));
  it->second.state.position = position;
  // Copied before unlocking, so `applied` gets exactly this move even if another thread changes
  // the window right after.
  WindowState state = it->second.state;
  lock.unlock();
  applied(WindowOp::Move, state);
  return {};
}

Status Windows::set_size(std::string_view label, LogicalSize size) {
  TRY(refused(WindowOp::Resize, label));
  // Written as a negated comparison so that NaN is rejected too: `NaN >= 0` is false, whereas `NaN
  // < 0` would let it through. Zero is accepted.
  if (!(size.width >= 0) || !(size.height >= 0))
    return fail(AppError::other("a window size cannot be negative"));
  std::unique_lock lock(mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return fail(no_window(label));
  it->second.state.size = size;
  WindowState state = it->second.state;
  lock.unlock();
  applied(WindowOp::Resize, state);
  return {};
}

Status Windows::minimize(std::string_view label) {
  TRY(refused(WindowOp::Minimize, label));
  std::vector<Notice> notices;
  {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(label);
    if (it == windows_.end()) return fail(no_window(label));
    it->second.state.minimized = true;
    if (it->second.state.focused) focus_locked(nullptr, notices);
  }
  if (auto state = get(label)) applied(WindowOp::Minimize, *state);
  deliver(std::move(notices));
  return {};
}

Status Windows::destroy(std::string_view label) {
  TRY(refused(WindowOp::Destroy, label));
  std::vector<WindowEventHandler> handlers;
  WindowState gone;
  {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(label);
    if (it == windows_.end()) return fail(no_window(label));
    // State and handlers are taken out before the entry goes, since `applied` and the Destroyed
    // calls below still need them.
    gone = it->second.state;
    handlers = std::move(it->second.handlers);
    // Must precede the erase from `windows_`, which would invalidate `it->first`. The search finds
    // the label because `create` adds to both containers under one lock.
    order_.erase(std::find(order_.begin(), order_.end(), it->first));
    windows_.erase(it);
  }
  applied(WindowOp::Destroy, gone);
  // A focused window gets only Destroyed, with no Unfocused before it.
  for (auto& h : handlers) h(WindowEvent::Destroyed);
  return {};
}

// Takes a focus change without asking the refusal hook or calling `applied`. Null clears the
// focus; an unknown label changes nothing.
void Windows::system_focus(const std::string* label) {
  std::vector<Notice> notices;
  {
    std::lock_guard lock(mutex_);
    if (label && !windows_.contains(*label)) return;
    focus_locked(label, notices);
  }
  deliver(std::move(notices));
}

Result<bool> Windows::is_focused(std::string_view label) const {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return fail(no_window(label));
  return it->second.state.focused;
}

Status Windows::on_event(std::string_view label, WindowEventHandler handler) {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return fail(no_window(label));
  it->second.handlers.push_back(std::move(handler));
  return {};
}

std::size_t Windows::handler_count(std::string_view label) const {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  // An unknown label counts as 0, the same as a window without handlers.
  return it == windows_.end() ? 0 : it->second.handlers.size();
}

void RecordingWindows::refuse(WindowOp op, std::string label, std::string text) {
  std::lock_guard lock(mutex_);
  refusals_.push_back({op, std::move(label), std::move(text)});
}

void RecordingWindows::allow_all() {
  std::lock_guard lock(mutex_);
  refusals_.clear();
}

std::vector<std::string> RecordingWindows::operations() const {
  std::lock_guard lock(mutex_);
  return operations_;
}

// `grab_keyboard` does not ask the refusal hook, so the operation is logged here.
void RecordingWindows::keyboard_grab(const WindowState& state, bool on) {
  std::lock_guard lock(mutex_);
  operations_.push_back(fmt::format("{} {}", on ? "grab_keyboard" : "ungrab_keyboard", state.config.label));
}

std::optional<std::string> RecordingWindows::refusal(WindowOp op, std::string_view label) {
  std::lock_guard lock(mutex_);
  // Logged before the verdict, so refused attempts appear in the list as well.
  operations_.push_back(fmt::format("{} {}", window_op_name(op), label));
  // The first matching refusal gives the text, and an empty label matches every window: after
  // `refuse(WindowOp::Hide, "", "no")`, hiding "main" logs "hide main" and fails with "no".
  for (const Refusal& r : refusals_)
    if (r.op == op && (r.label.empty() || r.label == label)) return r.text;
  return std::nullopt;
}

}  // namespace lumenarch::shell
