#include "engine/commit_journal.h"

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "engine/leftovers.h"
#include "engine/locations.h"
#include "platform/crypto/sha256.h"
#include "platform/json/json.h"
#include "platform/os/dir_fd.h"
#include "platform/os/file_io.h"
#include "platform/os/file_ops.h"
#include "platform/os/io_error.h"

namespace hub::engine {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view in_place_road = "in_place";

void tell(const LeftoverLog& log, const std::string& line) {
  if (log) log(line);
}

// The digest of the executable that `placement` brings: the extraction's when it took one, else its
// source's (the note may be taken before anything is placed), else the installed one's, which the
// commit check has just found equal to it.
Result<std::string> brought_digest(const Placement& placement) {
  auto source = bundle_executable_path(*placement.source);
  if (source) {
    const auto found =
        placement.source_digests.find(source->lexically_relative(*placement.source).generic_string());
    if (found != placement.source_digests.end()) return found->second;
    if (auto digest = executable_sha256(*source)) return crypto::to_hex(*digest);
  }
  auto installed = bundle_executable_path(placement.destination);
  if (!installed) return installed.failure();
  auto digest = executable_sha256(*installed);
  if (!digest) return digest.failure();
  return crypto::to_hex(*digest);
}

// The values that `records` holds under the keys `change` touches (null: none), the change itself.
json::Value noted_records(const RecordChange& change, const TextMap& records) {
  json::Value prior = json::Value::object();
  std::set<std::string> keys(change.erase.begin(), change.erase.end());
  for (const auto& [key, value] : change.set) keys.insert(key);
  for (const std::string& key : keys) {
    const auto found = records.find(key);
    prior[key] = found == records.end() ? json::Value(nullptr) : json::Value(found->second);
  }
  json::Value set = json::Value::object();
  for (const auto& [key, value] : change.set) set[key] = value;
  return {{"prior", prior}, {"set", set}, {"erase", change.erase}};
}

Result<void> save_note(const AppData& app, const json::Value& note, std::string_view prefix) {
  const auto path = pending_commit_path(app);
  if (!path) return fail(std::string(prefix) + "can't find the app record folder");
  auto bytes = json::dump_compact(note);
  if (!bytes) return fail(std::string(prefix) + bytes.error());
  if (auto saved = save_atomically(*path, *bytes); !saved) return fail(std::string(prefix) + saved.error());
  return ok();
}

// One placement of a note, as read back.
struct NotedEntry {
  fs::path destination;
  std::optional<std::string> digest;  // protected: the executable it brings; none for a removal
  // In place: its hidden names, and its staged copy's identity (none for a removal).
  std::string stage;
  std::string backup;
  std::optional<os::FileIdentity> staged;
};

struct Note {
  bool in_place = false;
  RecordChange change;
  std::map<std::string, std::optional<std::string>> prior;
  std::vector<NotedEntry> placements;
};

// The note's fields; a note of another shape throws.
Note parse_note(const json::Value& value) {
  Note note;
  note.in_place = value.contains("road") && value.at("road").get<std::string>() == in_place_road;
  for (const auto& [key, set] : value.at("set").items()) note.change.set[key] = set.get<std::string>();
  note.change.erase = value.at("erase").get<std::vector<std::string>>();
  for (const auto& [key, prior] : value.at("prior").items())
    note.prior[key] = prior.is_null() ? std::nullopt : std::optional(prior.get<std::string>());
  for (const json::Value& placement : value.at("placements")) {
    NotedEntry entry;
    entry.destination = placement.at("destination").get<std::string>();
    if (note.in_place) {
      entry.stage = placement.at("stage").get<std::string>();
      entry.backup = placement.at("backup").get<std::string>();
      const json::Value& staged = placement.at("staged");
      if (!staged.is_null())
        entry.staged = os::FileIdentity{staged.at("device").get<std::uint64_t>(),
                                        staged.at("inode").get<std::uint64_t>()};
    } else {
      const json::Value& digest = placement.at("executable_sha256");
      if (!digest.is_null()) entry.digest = digest.get<std::string>();
    }
    note.placements.push_back(std::move(entry));
  }
  return note;
}

// Why the note is no evidence of a change the Hub made, or none: it names no placement, a destination
// that is no bundle directly in a plugin folder the Hub knows, or hidden names of another bundle.
std::optional<std::string> lacks_evidence(const AppData& app, const Note& note) {
  if (note.placements.empty()) return "it names no plugin bundle";
  const std::vector<fs::path> known = known_vst3_folders(app);
  for (const NotedEntry& entry : note.placements) {
    const fs::path& destination = entry.destination;
    const bool in_known = destination.is_absolute() && destination.has_filename() &&
                          std::any_of(known.begin(), known.end(), [&](const fs::path& folder) {
                            return same_path(destination.parent_path(), folder);
                          });
    if (!in_known) return destination.string() + " is not in a plugin folder of this Hub";
    if (!note.in_place) continue;
    for (const auto& [name, backup] : {std::pair{&entry.stage, false}, std::pair{&entry.backup, true}}) {
      auto sibling = parse_hidden_sibling(*name);
      if (!sibling || sibling->backup != backup || sibling->bundle != destination.filename().native())
        return *name + " is not a hidden copy of " + destination.string();
    }
  }
  return std::nullopt;
}

// Whether one protected placement holds what it brought, as the helper's next batch will leave it.
bool holds(const NotedEntry& placement) {
  if (has_backup_beside(placement.destination)) return false;
  if (!placement.digest) {
    const auto status = os::file_ops().status(placement.destination);
    return !status.ok() && os::is_not_found(status.error);
  }
  auto executable = bundle_executable_path(placement.destination);
  if (!executable) return false;
  auto installed = executable_sha256(*executable);
  return installed && crypto::to_hex(*installed) == *placement.digest;
}

bool absent(const std::error_code& error) {
  return os::is_not_found(error) || error == std::errc::not_a_directory;
}

// Deletes the entry `name` of `folder` when it is there.
std::error_code remove_if_there(const os::File& folder, const std::string& name) {
  auto there = os::file_ops().status_at(folder, name);
  if (!there.ok()) return absent(there.error) ? std::error_code() : there.error;
  return os::remove_tree_at(folder, name);
}

// Whether the bundle in `folder` is the noted staged copy (for a removal: whether nothing is there).
bool in_place_holds(const os::File* folder, const NotedEntry& entry) {
  const std::string name = entry.destination.filename().native();
  if (!entry.staged) {
    if (!folder) return true;
    auto there = os::file_ops().status_at(*folder, name);
    return !there.ok() && absent(there.error);
  }
  if (!folder) return false;
  auto bundle = os::open_folder_at(*folder, name);
  if (!bundle.ok()) return false;
  auto identity = os::identity_of(bundle.value);
  return identity.ok() && identity.value == *entry.staged;
}

// Finishes (`saved`) or undoes one noted placement in its claimed folder. The first error, or none.
std::error_code settle_in_place_entry(const os::File& folder, const NotedEntry& entry, bool saved) {
  os::FileOps& ops = os::file_ops();
  const std::string name = entry.destination.filename().native();
  if (saved) {
    // The change stands: what is left of the transaction is the old copy and a stage.
    if (auto error = remove_if_there(folder, entry.stage)) return error;
    auto backup = ops.status_at(folder, entry.backup);
    if (backup.ok()) return retire_entry(folder, entry.backup, name);
    return absent(backup.error) ? std::error_code() : backup.error;
  }
  // Undone: the new copy goes (only the very one the transaction staged), then the old one comes back.
  if (entry.staged && in_place_holds(&folder, entry)) {
    if (auto error = retire_entry(folder, name, name)) return error;
  }
  if (auto error = remove_if_there(folder, entry.stage)) return error;
  auto backup = ops.status_at(folder, entry.backup);
  if (!backup.ok()) return absent(backup.error) ? std::error_code() : backup.error;
  auto there = ops.status_at(folder, name);
  if (there.ok()) return std::make_error_code(std::errc::file_exists);  // someone's bundle: the backup stays
  if (!absent(there.error)) return there.error;
  return ops.rename_at(folder, entry.backup, folder, name, os::RenameMode::no_replace);
}

// `records` with the keys that the noted change touches back at their noted values.
TextMap with_prior_values(TextMap records, const Note& note) {
  for (const auto& [key, value] : note.prior) {
    if (value) {
      records.insert_or_assign(key, *value);
    } else {
      records.erase(key);
    }
  }
  return records;
}

// Whether a noted change in place got through its commit: its record was saved (applying the change
// again changes nothing) after every new bundle was in place. A change that alters no record (a repair of
// the same release, a removal of an unrecorded bundle) tells nothing by its record: then only bundles put
// in place count.
bool committed(const Note& note, const TextMap& records,
               const std::vector<std::unique_ptr<os::File>>& folders) {
  if (apply_record_change(records, note.change) != records) return false;
  bool installs = false;
  for (std::size_t i = 0; i < note.placements.size(); ++i) {
    if (!note.placements[i].staged) continue;
    installs = true;
    if (!in_place_holds(folders[i].get(), note.placements[i])) return false;
  }
  if (installs) return true;
  return with_prior_values(records, note) != records;
}

// Settles a note of a change in place: each folder claimed, each placement finished or undone, then
// whether the change stands on the disk. None when something was left (told in `log`).
std::optional<bool> settle_in_place(const Note& note, const TextMap& records, const fs::path& note_path,
                                    const LeftoverLog& log, std::chrono::milliseconds wait) {
  std::vector<std::unique_ptr<os::File>> folders;
  std::vector<os::FileLock> claims;
  std::vector<os::FileIdentity> claimed;
  for (const NotedEntry& entry : note.placements) {
    auto opened = os::open_folder(entry.destination.parent_path(), os::Links::follow);
    if (!opened.ok()) {
      if (!absent(opened.error)) {
        tell(log, "Left " + note_path.string() + ": " + os::io_error_text(opened.error));
        return std::nullopt;
      }
      folders.push_back(nullptr);
      continue;
    }
    auto folder = std::make_unique<os::File>(std::move(opened.value));
    auto identity = os::identity_of(*folder);
    if (!identity.ok()) {
      tell(log, "Left " + note_path.string() + ": " + os::io_error_text(identity.error));
      return std::nullopt;
    }
    if (std::find(claimed.begin(), claimed.end(), identity.value) == claimed.end()) {
      auto claim = claim_plugin_folder(*folder, wait);
      if (!claim) {
        tell(log, "Left " + note_path.string() + ": " + claim.error());
        return std::nullopt;
      }
      claims.push_back(std::move(*claim));
      claimed.push_back(identity.value);
    }
    folders.push_back(std::move(folder));
  }
  const bool saved = committed(note, records, folders);
  bool left = false;
  for (std::size_t i = 0; i < note.placements.size(); ++i) {
    if (!folders[i]) continue;
    if (auto error = settle_in_place_entry(*folders[i], note.placements[i], saved)) {
      tell(log, "Left the hidden copies of " + note.placements[i].destination.string() + ": " +
                    os::io_error_text(error));
      left = true;
    }
  }
  bool stands = true;
  for (std::size_t i = 0; i < note.placements.size(); ++i)
    stands = stands && in_place_holds(folders[i].get(), note.placements[i]);
  // A copy that could not be moved still names the disk's state; only the note waits for another try.
  if (left) return std::nullopt;
  return stands;
}

}  // namespace

std::optional<fs::path> pending_commit_path(const AppData& app) {
  if (!app.dir()) return std::nullopt;
  return *app.dir() / pending_commit_file_name;
}

Result<void> note_pending_commit(const CommitWork& work, const TextMap& records) {
  json::Value note = noted_records(work.records, records);
  json::Value placements = json::Value::array();
  for (const Placement& placement : work.placements) {
    json::Value digest = nullptr;
    if (placement.source) {
      auto brought = brought_digest(placement);
      if (!brought) return fail(std::string(note_not_saved_prefix) + brought.error());
      digest = *brought;
    }
    placements.push_back({{"destination", placement.destination.string()}, {"executable_sha256", digest}});
  }
  note["placements"] = placements;
  return save_note(work.app, note, note_not_saved_prefix);
}

Result<void> note_change_in_place(const CommitWork& work, const std::vector<NotedPlacement>& noted) {
  auto records = load_installed_versions_for_change(work.app);
  if (!records) return records.failure();
  json::Value note = noted_records(work.records, *records);
  note["road"] = std::string(in_place_road);
  json::Value placements = json::Value::array();
  for (const NotedPlacement& placement : noted) {
    json::Value staged = nullptr;
    if (placement.staged) staged = {{"device", placement.staged->device}, {"inode", placement.staged->inode}};
    placements.push_back({{"destination", placement.destination.string()},
                          {"stage", placement.stage},
                          {"backup", placement.backup},
                          {"staged", staged}});
  }
  note["placements"] = placements;
  return save_note(work.app, note, change_not_noted_prefix);
}

std::error_code clear_pending_commit(const AppData& app) {
  const auto path = pending_commit_path(app);
  if (!path) return {};
  os::FileOps& ops = os::file_ops();
  for (const fs::path& file : {*path, previous_sibling(*path)}) {
    if (!ops.status(file).ok()) continue;
    if (auto error = ops.remove(file)) return error;
  }
  return {};
}

void settle_pending_commit(const AppData& app, const LeftoverLog& log, std::chrono::milliseconds wait) {
  const auto path = pending_commit_path(app);
  if (!path) return;
  auto read = read_with_previous(*path);
  if (!read.ok()) {
    if (!os::is_not_found(read.error))
      tell(log, "Left " + path->string() + ": " + os::io_error_text(read.error));
    return;
  }
  Note note;
  try {
    auto parsed = json::parse(read.value);
    if (!parsed) throw std::runtime_error(parsed.error());
    note = parse_note(*parsed);
  } catch (const std::exception& error) {
    tell(log, "Left " + path->string() + ": it is not a note of this Hub (" + error.what() + ")");
    return;
  }
  if (auto missing = lacks_evidence(app, note)) {
    tell(log, "Left " + path->string() + ": " + *missing);
    return;
  }
  auto records = load_installed_versions_for_change(app);
  if (!records) {
    tell(log, "Left " + path->string() + ": " + records.error());
    return;
  }
  const TextMap current = *records;
  bool stands = true;
  if (note.in_place) {
    auto settled = settle_in_place(note, current, *path, log, wait);
    if (!settled) return;
    stands = *settled;
  } else {
    for (const NotedEntry& placement : note.placements) stands = stands && holds(placement);
  }
  TextMap settled = current;
  if (stands) {
    settled = apply_record_change(std::move(settled), note.change);
  } else {
    settled = with_prior_values(std::move(settled), note);
  }
  if (settled != current) {
    if (auto saved = save_installed_versions(app, settled); !saved) {
      tell(log, "Left " + path->string() + ": " + saved.error());
      return;
    }
  }
  if (auto error = clear_pending_commit(app))
    tell(log, "Left " + path->string() + ": " + os::io_error_text(error));
}

}  // namespace hub::engine
