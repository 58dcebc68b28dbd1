/*
 * Reads and writes clipboard images by running the session's command-line tools, and offers an
 * in-memory form with the same interface. general() picks a clipboard from the environment;
 * ToolClipboard then holds the shared sequence of listing the types, choosing one and fetching its
 * bytes, while its subclasses supply only the command lines. Tool runs go through run_child under
 * one time limit. In the in-memory form, the pasteboard and the clipboards it hands out share one
 * Content behind a mutex.
 */
#include "shell/pasteboard.hpp"

#include <cstdlib>

#include "base/process.hpp"
#include "shell/child_wait.hpp"

namespace lumenarch::shell {
namespace {

namespace process = base::process;
using Type = ClipboardImage::Type;

constexpr std::string_view kTiff = "image/tiff";
constexpr std::string_view kPng = "image/png";

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  // An empty variable counts as unset, so an empty WAYLAND_DISPLAY leaves the choice to DISPLAY.
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

std::optional<std::string> find(const char* program) {
  return process::resolve_program(program, env("PATH"));
}

// One line per offered type.
bool offers(const std::string& listing, std::string_view type) {
  std::size_t start = 0;
  while (start < listing.size()) {
    std::size_t nl = listing.find('\n', start);
    // The last line may lack its newline. In "image/png\nimage/tiff" (20 characters) the second
    // line starts at 10 and finds none, so it ends at 20; start then becomes 21 and the loop
    // stops.
    if (nl == std::string::npos) nl = listing.size();
    std::string_view line = std::string_view(listing).substr(start, nl - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    // The whole line must match, so a longer type that merely begins with the wanted one is not
    // taken for it.
    if (line == type) return true;
    start = nl + 1;
  }
  return false;
}

// Standard output of a successful run; none when the tool failed or ran out
// of time.
boost::asio::awaitable<Result<std::optional<std::string>>> output_of(Runtime& rt, process::Command cmd) {
  auto run = run_child(rt, std::move(cmd), kClipboardToolLimit);
  auto out = co_await std::move(run);
  // Only an error from run_child itself is passed on as one. A tool that ran but ended badly
  // yields an empty optional, which read_image reports as no image.
  if (!out) co_return fail(std::move(out).error());
  if (out->timed_out || !out->status.success()) co_return std::optional<std::string>();
  co_return std::optional<std::string>(std::move(out->stdout_data));
}

// The selection server the writer forks keeps whatever outputs it was
// given, so it gets none and the run ends with the writer itself.
boost::asio::awaitable<Status> write_with(Runtime& rt, process::Command cmd, std::string png) {
  // The image reaches the tool as its input, so its size is not bound by the limits on
  // command-line arguments.
  cmd.input(std::move(png));
  cmd.stdout_mode = process::Stdio::Null;
  cmd.stderr_mode = process::Stdio::Null;
  auto run = run_child(rt, std::move(cmd), kClipboardToolLimit);
  auto out = co_await std::move(run);
  // A failed start, a timeout and a bad exit all become the same refusal text; the particular
  // cause is dropped here.
  if (!out || out->timed_out || !out->status.success())
    co_return fail(AppError::other(std::string(kClipboardWriteRefused)));
  co_return Status{};
}

// Keeps the order of the runs in one place; a new tool needs only the three commands below.
class ToolClipboard : public Clipboard {
 public:
  boost::asio::awaitable<Result<std::optional<ClipboardImage>>> read_image(Runtime& rt) override {
    auto listing_run = output_of(rt, list_command());
    auto listing = co_await std::move(listing_run);
    if (!listing) co_return fail(std::move(listing).error());
    // An unsuccessful listing ends the read here, without a second run.
    if (!*listing) co_return std::optional<ClipboardImage>();
    Type type;
    if (offers(**listing, kTiff)) type = Type::Tiff;
    else if (offers(**listing, kPng)) type = Type::Png;
    else co_return std::optional<ClipboardImage>();
    auto data_run = output_of(rt, read_command(type == Type::Tiff ? kTiff : kPng));
    auto data = co_await std::move(data_run);
    if (!data) co_return fail(std::move(data).error());
    // The fetch is a run of its own, after the listing. If it fails or prints nothing, the answer
    // is no image, so a returned image has at least one byte.
    if (!*data || (*data)->empty()) co_return std::optional<ClipboardImage>();
    co_return std::optional<ClipboardImage>(ClipboardImage{type, std::move(**data)});
  }

  boost::asio::awaitable<Status> write_png(Runtime& rt, std::string png) override {
    auto w = write_with(rt, write_command(), std::move(png));
    co_return co_await std::move(w);
  }

 protected:
  // The command must print the offered types one per line, since offers() compares line by line.
  virtual process::Command list_command() const = 0;
  // The command must write the image's bytes, and nothing else, to standard output, which is
  // handed on unchanged.
  virtual process::Command read_command(std::string_view type) const = 0;
  virtual process::Command write_command() const = 0;
};

class XclipClipboard final : public ToolClipboard {
 public:
  explicit XclipClipboard(std::string xclip) : xclip_(std::move(xclip)) {}

 protected:
  process::Command list_command() const override {
    // TARGETS is the X11 selection target by which an owner names the types it can deliver.
    return process::Command(xclip_, {"-selection", "clipboard", "-t", "TARGETS", "-o"});
  }
  process::Command read_command(std::string_view type) const override {
    return process::Command(xclip_, {"-selection", "clipboard", "-t", std::string(type), "-o"});
  }
  process::Command write_command() const override {
    return process::Command(xclip_, {"-selection", "clipboard", "-t", std::string(kPng), "-i"});
  }

 private:
  std::string xclip_;
};

class WaylandClipboard final : public ToolClipboard {
 public:
  WaylandClipboard(std::string paste, std::string copy) : paste_(std::move(paste)), copy_(std::move(copy)) {}

 protected:
  process::Command list_command() const override { return process::Command(paste_, {"--list-types"}); }
  process::Command read_command(std::string_view type) const override {
    // Without --no-newline wl-paste may add a newline after the content, which would not belong to
    // the image's bytes.
    return process::Command(paste_, {"--no-newline", "--type", std::string(type)});
  }
  process::Command write_command() const override {
    return process::Command(copy_, {"--type", std::string(kPng)});
  }

 private:
  std::string paste_, copy_;
};

}  // namespace

Result<std::shared_ptr<Clipboard>> SystemPasteboard::general() {
  if (env("WAYLAND_DISPLAY")) {
    auto paste = find("wl-paste");
    auto copy = find("wl-copy");
    // Both tools are required. With only one of them found, the choice goes on to xclip, which can
    // still serve a Wayland session that also sets DISPLAY.
    if (paste && copy) return std::make_shared<WaylandClipboard>(std::move(*paste), std::move(*copy));
  }
  if (env("DISPLAY")) {
    if (auto xclip = find("xclip")) return std::make_shared<XclipClipboard>(std::move(*xclip));
  }
  return fail(AppError::other(std::string(kClipboardUnsupported)));
}

// ---- Recording form -------------------------------------------------------

struct RecordingPasteboard::Content {
  mutable std::mutex mutex;
  // Looked at only by general(): a clipboard handed out earlier keeps working after this turns
  // false.
  bool supported = true;
  bool refuse = false;
  int lookups = 0;
  std::optional<ClipboardImage> image;
  std::vector<std::string> writes;
};

namespace {

class MemoryClipboard final : public Clipboard {
 public:
  explicit MemoryClipboard(std::shared_ptr<RecordingPasteboard::Content> c) : c_(std::move(c)) {}

  boost::asio::awaitable<Result<std::optional<ClipboardImage>>> read_image(Runtime&) override {
    // Nothing is awaited while the lock is held, so it is released on the thread that took it. A
    // suspension point added under the lock could resume on another thread.
    std::lock_guard lock(c_->mutex);
    co_return c_->image;
  }
  boost::asio::awaitable<Status> write_png(Runtime&, std::string png) override {
    std::lock_guard lock(c_->mutex);
    // A refused write leaves both the image and the list of writes as they were.
    if (c_->refuse) co_return fail(AppError::other(std::string(kClipboardWriteRefused)));
    // The image takes a copy first because the next line moves the bytes away.
    c_->image = ClipboardImage{Type::Png, png};
    c_->writes.push_back(std::move(png));
    co_return Status{};
  }

 private:
  std::shared_ptr<RecordingPasteboard::Content> c_;
};

}  // namespace

RecordingPasteboard::RecordingPasteboard() : content_(std::make_shared<Content>()) {}

Result<std::shared_ptr<Clipboard>> RecordingPasteboard::general() {
  std::lock_guard lock(content_->mutex);
  // Counted before the support check, so lookups that fail are included.
  ++content_->lookups;
  if (!content_->supported) return fail(AppError::other(std::string(kClipboardUnsupported)));
  return std::make_shared<MemoryClipboard>(content_);
}

void RecordingPasteboard::set_supported(bool supported) {
  std::lock_guard lock(content_->mutex);
  content_->supported = supported;
}
void RecordingPasteboard::set_image(std::optional<ClipboardImage> image) {
  std::lock_guard lock(content_->mutex);
  // Replaces what is offered without adding to writes, which holds only images that came through
  // write_png.
  content_->image = std::move(image);
}
void RecordingPasteboard::refuse_writes(bool refuse) {
  std::lock_guard lock(content_->mutex);
  content_->refuse = refuse;
}
std::vector<std::string> RecordingPasteboard::writes() const {
  std::lock_guard lock(content_->mutex);
  return content_->writes;
}
int RecordingPasteboard::lookups() const {
  std::lock_guard lock(content_->mutex);
  return content_->lookups;
}

}  // namespace lumenarch::shell
