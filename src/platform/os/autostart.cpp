/*
 * Keeps a program's login start as a desktop entry file in the user's autostart folder: builds its
 * text, writes, reads and removes it, and judges whether it is switched on. autostart_entry_text
 * quotes the program's path and returns text that a caller can hand to write_autostart_entry,
 * which replaces the file through a temporary sibling. autostart_enabled goes the other way, from
 * the file through read_autostart_entry to the parser. No entry is cached between calls.
 */
#include "platform/os/autostart.h"

#include <errno.h>
#include <unistd.h>

#include <atomic>
#include <chrono>

#include "platform/os/file_ops.h"
#include "platform/os/folders.h"

namespace hub::os {
namespace {

constexpr std::string_view desktop_entry_group = "[Desktop Entry]";

std::string with_errno(std::string_view sentence_start, int number) {
  return std::string(sentence_start) + " (" + std::to_string(number) + ")";
}

// The carriage return goes only from the end, so that files with CRLF line ends still match:
// "[Desktop Entry]\r" is trimmed to the bare group header.
std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
    text.remove_suffix(1);
  return text;
}

std::optional<std::filesystem::path> entry_path(std::string_view file_name) {
  auto folder = autostart_dir();
  if (!folder) return std::nullopt;
  return *folder / std::string(file_name);
}

// A sibling name that no other writer picks: the process id, the time and a counter.
std::filesystem::path temp_sibling(const std::filesystem::path& path) {
  // Keeps two names apart when threads of one process read the same clock value.
  static std::atomic<unsigned> counter{0};
  const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
  // The name stays in the target's folder, so the later rename does not cross file systems.
  return path.parent_path() / (path.filename().string() + ".tmp-" + std::to_string(::getpid()) + "-" +
                               std::to_string(now) + "-" + std::to_string(counter.fetch_add(1)));
}

}  // namespace

// NOTE: the autostart folder sits beside the application-data folders in the same config home, so
// the same lookup (with its absolute-path rule) names it.
std::optional<std::filesystem::path> autostart_dir() { return app_data_dir("autostart"); }

std::string desktop_exec_argument(std::string_view text) {
  std::string quoted = "\"";
  for (const char c : text) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') {
      quoted += '\\';
      quoted += c;
    } else if (c == '%') {
      // A single % would start a field code in Exec; doubled, it stands for itself.
      quoted += "%%";
    } else {
      quoted += c;
    }
  }
  quoted += '"';

  // The Exec value is a string value: its own escapes come on top of the quoting above.
  std::string escaped;
  // Must run after the quoting, since it also doubles the backslashes added there: $ becomes \$
  // and then \\$, and one backslash of the text ends as four.
  for (const char c : quoted) {
    switch (c) {
      case '\\':
        escaped += "\\\\";
        break;
      case '\n':
        escaped += "\\n";
        break;
      case '\t':
        escaped += "\\t";
        break;
      case '\r':
        escaped += "\\r";
        break;
      default:
        escaped += c;
    }
  }
  return escaped;
}

// Only the executable is quoted; name and argument go in as they stand, so they must be ready for
// the file. The path /opt/My App/hub with --quiet gives Exec="/opt/My App/hub" --quiet.
std::string autostart_entry_text(std::string_view name, const std::filesystem::path& executable,
                                 std::string_view argument) {
  std::string text = std::string(desktop_entry_group) + "\n";
  text += "Type=Application\n";
  text += "Name=" + std::string(name) + "\n";
  text += "Exec=" + desktop_exec_argument(executable.native()) + " " + std::string(argument) + "\n";
  text += "Terminal=false\n";
  return text;
}

// An entry counts as on until a key switches it off, so text with neither key, even empty text,
// gives true.
bool autostart_text_enabled(std::string_view text) {
  bool in_entry_group = false;
  while (!text.empty()) {
    const auto end = text.find('\n');
    const std::string_view line = trim(text.substr(0, end));
    // Without a line feed this was the last line, and the empty view ends the loop after it is
    // checked.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[') {
      // Set anew at each group header, so Hidden=true under another group does not switch the
      // entry off.
      in_entry_group = line == desktop_entry_group;
      continue;
    }
    if (!in_entry_group) continue;
    const auto equals = line.find('=');
    if (equals == std::string_view::npos) continue;
    const std::string_view key = trim(line.substr(0, equals));
    const std::string_view value = trim(line.substr(equals + 1));
    if (key == "Hidden" && value == "true") return false;
    if (key == "X-GNOME-Autostart-enabled" && value == "false") return false;
  }
  return true;
}

Result<std::optional<std::string>> read_autostart_entry(std::string_view file_name) {
  const auto path = entry_path(file_name);
  if (!path) return std::optional<std::string>();
  auto read = file_ops().read_file(*path);
  if (read.ok()) return std::optional<std::string>(std::move(read.value));
  // A missing file or folder is an ordinary "no entry"; any other error is reported, so that an
  // unreadable entry cannot pass for a missing one.
  if (read.error.value() == ENOENT || read.error.value() == ENOTDIR) return std::optional<std::string>();
  return fail(with_errno("Cannot read login startup settings", read.error.value()));
}

Result<bool> autostart_enabled(std::string_view file_name) {
  auto entry = read_autostart_entry(file_name);
  if (!entry) return entry.failure();
  // The has_value test must come first, as it guards the dereference; a missing entry counts as
  // off.
  return entry->has_value() && autostart_text_enabled(**entry);
}

Result<void> write_autostart_entry(std::string_view file_name, std::string_view text) {
  const auto path = entry_path(file_name);
  if (!path) return fail(with_errno("Cannot open login startup settings", ENOENT));
  FileOps& ops = file_ops();
  if (auto error = ops.create_directories(path->parent_path())) {
    return fail(with_errno("Cannot open login startup settings", error.value()));
  }
  const auto temp = temp_sibling(*path);
  auto created = ops.create_exclusive(temp);
  if (!created.ok()) return fail(with_errno("Cannot save login startup settings", created.error.value()));
  std::error_code error = ops.write_all(created.value, text);
  if (!error) error = ops.sync(created.value);
  // Closed even after a failed write or sync, so the descriptor is not left open; the earliest
  // error is the one reported.
  const std::error_code closed = ops.close(created.value);
  if (!error) error = closed;
  // Only a fully written, synced and closed file takes the entry's name; until then an older entry
  // stays as it was.
  if (!error) error = ops.rename(temp, *path);
  if (error) {
    (void)ops.remove(temp);
    return fail(with_errno("Cannot save login startup settings", error.value()));
  }
  // NOTE: the entry is in place; a failed folder sync only weakens its crash safety, so it is not
  // reported as a failed save (which would make the caller think login start stayed off).
  (void)ops.sync_directory(path->parent_path());
  return ok();
}

Result<void> remove_autostart_entry(std::string_view file_name) {
  const auto path = entry_path(file_name);
  // Unlike in a read, having no folder is a failure here.
  if (!path) return fail(with_errno("Cannot remove login startup settings", ENOENT));
  if (auto error = file_ops().remove(*path)) {
    return fail(with_errno("Cannot remove login startup settings", error.value()));
  }
  return ok();
}

}  // namespace hub::os
