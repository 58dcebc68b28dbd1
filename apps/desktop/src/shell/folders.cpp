/*
 * Locates the program's resources and the user's Documents and Pictures folders. User folders come
 * from user-dirs.dirs: user_dirs_value picks the assignment, unquote strips the shell quoting and
 * expand_user_dir makes a path of it, with a fixed name under the home folder as the fallback.
 * Resources come from an environment variable or from the place of the running executable. The
 * recording forms give a set answer and count the calls under a mutex.
 */
#include "shell/folders.hpp"

#include <cstdlib>
#include <system_error>

#include "base/error.hpp"
#include "base/fs.hpp"
#include "base/utf8.hpp"

namespace lumenarch::shell {

namespace fs = std::filesystem;
namespace utf8 = base::utf8;

namespace {

std::optional<std::string> env_value(const char* name) {
  const char* v = std::getenv(name);
  // A blank variable is treated like an unset one.
  if (!v || utf8::is_blank(v)) return std::nullopt;
  return std::string(v);
}

// A value as the shell reads `NAME=value`: double quotes dropped, a
// backslash keeps the character after it.
std::string unquote(std::string_view raw) {
  std::string out;
  // For "$HOME/My Docs" # x, the quotes are dropped, the blank between them is kept, and the blank
  // after the closing quote ends the value: $HOME/My Docs.
  bool quoted = false;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (c == '"') {
      quoted = !quoted;
    } else if (c == '\\' && i + 1 < raw.size()) {
      // The escaped character skips the tests here, so \" gives a plain quote and does not toggle
      // quoted. A lone backslash at the very end is kept as it is.
      out += raw[++i];
    } else if (!quoted && (c == ' ' || c == '\t' || c == '#')) {
      break;  // an unquoted blank or comment ends the value
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::optional<std::string> user_dirs_value(std::string_view text, std::string_view key) {
  std::optional<std::string> found;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // A last line without a line feed leaves text empty, which ends the loop.
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    line = utf8::trim(line);
    if (line.starts_with('#')) continue;
    // The "=" must follow the key directly, so XDG_DOC does not match a line for
    // XDG_DOCUMENTS_DIR. The size is checked before that character is read.
    if (!line.starts_with(key) || line.size() <= key.size() || line[key.size()] != '=') continue;
    found = unquote(line.substr(key.size() + 1));
  }
  return found;
}

std::expected<std::optional<fs::path>, std::string> expand_user_dir(std::string_view value,
                                                                    const std::optional<fs::path>& home) {
  constexpr std::string_view kHome = "$HOME";
  // $HOME must be the whole value or be followed by a slash; "$HOMES/a" is not expanded and, not
  // being absolute, gives none.
  if (value.starts_with(kHome) && (value.size() == kHome.size() || value[kHome.size()] == '/')) {
    if (!home) return std::unexpected(std::string(kHomeUnset));
    const std::string_view rest = value.substr(kHome.size());
    if (rest.find_first_not_of('/') == std::string_view::npos) return *home;
    // The leading slashes are dropped because appending an absolute path would replace the home
    // folder. "$HOME/Docs" under /home/u gives /home/u/Docs.
    return *home / fs::path(rest.substr(rest.find_first_not_of('/')));
  }
  const fs::path p(value);
  if (!p.is_absolute()) return std::optional<fs::path>();
  return p;
}

FolderResult SystemResourceFolder::resource_dir() {
  // data() can serve as a C string here because the constant views a whole string literal.
  if (auto dir = env_value(kResourceDirVariable.data())) return fs::path(*dir);
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(IoError::from_errno(ec.value()).display());
  return resource_dir_for(exe);
}

fs::path resource_dir_for(const fs::path& executable) {
  // A build tree keeps them beside the program; an installed tree under
  // the prefix's data folder (bin/../share/lumenarch).
  const fs::path beside = executable.parent_path() / "resources";
  std::error_code ec;
  // With the error code a missing or unreadable folder gives false and throws nothing.
  if (fs::is_directory(beside, ec)) return beside;
  // /usr/bin/app goes up two levels to /usr and gives /usr/share/lumenarch.
  return executable.parent_path().parent_path() / "share" / "lumenarch";
}

namespace {

// The user's folder named `key` in user-dirs.dirs, else `fallback` under home.
FolderResult user_dir(std::string_view key, std::string_view fallback) {
  std::optional<fs::path> home;
  if (auto h = env_value("HOME")) home = fs::path(*h);
  std::optional<fs::path> config;
  // A relative XDG_CONFIG_HOME is ignored in favour of ~/.config. An absolute one works even
  // without HOME.
  if (auto c = env_value("XDG_CONFIG_HOME"); c && fs::path(*c).is_absolute()) config = fs::path(*c);
  else if (home) config = *home / ".config";
  if (config) {
    if (auto text = base::fs::read_file(*config / "user-dirs.dirs")) {
      if (auto value = user_dirs_value(*text, key)) {
        auto dir = expand_user_dir(*value, home);
        // The one failure here is a "$HOME" value with no home set. A value that is simply not
        // absolute gives none and falls through to the fallback.
        if (!dir) return std::unexpected(std::move(dir).error());
        if (*dir) return **dir;
      }
    }
  }
  if (!home) return std::unexpected(std::string(kHomeUnset));
  return *home / fallback;
}

}  // namespace

FolderResult pictures_dir() { return user_dir("XDG_PICTURES_DIR", "Pictures"); }

// Takes the same steps as user_dir, with the key and fallback for Documents.
FolderResult SystemDocumentsFolder::documents_dir() {
  std::optional<fs::path> home;
  if (auto h = env_value("HOME")) home = fs::path(*h);
  std::optional<fs::path> config;
  if (auto c = env_value("XDG_CONFIG_HOME"); c && fs::path(*c).is_absolute()) config = fs::path(*c);
  else if (home) config = *home / ".config";
  if (config) {
    // An unreadable or missing file leaves the default.
    if (auto text = base::fs::read_file(*config / "user-dirs.dirs")) {
      if (auto value = user_dirs_value(*text, "XDG_DOCUMENTS_DIR")) {
        auto dir = expand_user_dir(*value, home);
        if (!dir) return std::unexpected(std::move(dir).error());
        if (*dir) return **dir;
      }
    }
  }
  if (!home) return std::unexpected(std::string(kHomeUnset));
  return *home / "Documents";
}

FolderResult RecordingResourceFolder::resource_dir() {
  std::lock_guard lock(mutex_);
  // Counted whether the answer is a folder or a failure.
  ++calls_;
  return answer_;
}

void RecordingResourceFolder::set(FolderResult answer) {
  std::lock_guard lock(mutex_);
  answer_ = std::move(answer);
}

std::size_t RecordingResourceFolder::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

FolderResult RecordingDocumentsFolder::documents_dir() {
  std::lock_guard lock(mutex_);
  ++calls_;
  return answer_;
}

void RecordingDocumentsFolder::set(FolderResult answer) {
  std::lock_guard lock(mutex_);
  answer_ = std::move(answer);
}

std::size_t RecordingDocumentsFolder::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

}  // namespace lumenarch::shell
