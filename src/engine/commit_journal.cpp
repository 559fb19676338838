#include "engine/commit_journal.h"

#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "engine/leftovers.h"
#include "platform/crypto/sha256.h"
#include "platform/json/json.h"
#include "platform/os/file_io.h"
#include "platform/os/file_ops.h"
#include "platform/os/io_error.h"

namespace hub::engine {
namespace {

namespace fs = std::filesystem;

void tell(const LeftoverLog& log, const std::string& line) {
  if (log) log(line);
}

// The digest of the executable that `placement` brings: the extraction's when it took one, else the
// installed one's, which the commit check has just found equal to it.
Result<std::string> brought_digest(const Placement& placement) {
  auto installed = bundle_executable_path(placement.destination);
  if (!installed) return installed.failure();
  auto source = bundle_executable_path(*placement.source);
  if (source) {
    const auto found =
        placement.source_digests.find(source->lexically_relative(*placement.source).generic_string());
    if (found != placement.source_digests.end()) return found->second;
  }
  auto digest = executable_sha256(*installed);
  if (!digest) return digest.failure();
  return crypto::to_hex(*digest);
}

// Whether a backup of the bundle `destination` lies beside it: a transaction of the helper cut off before
// its commit, whose bundle goes back under its name.
bool backup_beside(const fs::path& destination) {
  auto listing = os::list_folder_at_path(destination.parent_path());
  if (!listing.ok()) return false;
  for (const os::FolderEntry& entry : listing.value.entries) {
    auto sibling = parse_hidden_sibling(entry.name);
    if (sibling && sibling->backup && sibling->bundle == destination.filename().native()) return true;
  }
  return false;
}

// Whether one noted placement holds what it brought.
bool holds(const json::Value& placement) {
  const fs::path destination(placement.at("destination").get<std::string>());
  const json::Value& digest = placement.at("executable_sha256");
  if (digest.is_null()) {
    const auto status = os::file_ops().status(destination);
    return !status.ok() && os::is_not_found(status.error) && !backup_beside(destination);
  }
  auto executable = bundle_executable_path(destination);
  if (!executable) return false;
  auto installed = executable_sha256(*executable);
  return installed && crypto::to_hex(*installed) == digest.get<std::string>();
}

}  // namespace

std::optional<fs::path> pending_commit_path(const AppData& app) {
  if (!app.dir()) return std::nullopt;
  return *app.dir() / pending_commit_file_name;
}

Result<void> note_pending_commit(const CommitWork& work, const TextMap& records) {
  const auto path = pending_commit_path(work.app);
  if (!path) return fail(std::string(note_not_saved_prefix) + "can't find the app record folder");
  json::Value prior = json::Value::object();
  std::set<std::string> keys(work.records.erase.begin(), work.records.erase.end());
  for (const auto& [key, value] : work.records.set) keys.insert(key);
  for (const std::string& key : keys) {
    const auto found = records.find(key);
    prior[key] = found == records.end() ? json::Value(nullptr) : json::Value(found->second);
  }
  json::Value set = json::Value::object();
  for (const auto& [key, value] : work.records.set) set[key] = value;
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
  const json::Value note = {
      {"prior", prior}, {"set", set}, {"erase", work.records.erase}, {"placements", placements}};
  auto bytes = json::dump_compact(note);
  if (!bytes) return fail(std::string(note_not_saved_prefix) + bytes.error());
  if (auto saved = save_atomically(*path, *bytes); !saved)
    return fail(std::string(note_not_saved_prefix) + saved.error());
  return ok();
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

void settle_pending_commit(const AppData& app, const LeftoverLog& log) {
  const auto path = pending_commit_path(app);
  if (!path) return;
  auto read = read_with_previous(*path);
  if (!read.ok()) {
    if (!os::is_not_found(read.error))
      tell(log, "Left " + path->string() + ": " + os::io_error_text(read.error));
    return;
  }
  auto note = json::parse(read.value);
  bool stands = true;
  TextMap settled;
  TextMap current;
  try {
    if (!note) throw std::runtime_error(note.error());
    for (const json::Value& placement : note->at("placements")) stands = stands && holds(placement);
    auto records = load_installed_versions_for_change(app);
    if (!records) {
      tell(log, "Left " + path->string() + ": " + records.error());
      return;
    }
    current = *records;
    settled = std::move(*records);
    if (stands) {
      RecordChange change;
      for (const auto& [key, value] : note->at("set").items()) change.set[key] = value.get<std::string>();
      change.erase = note->at("erase").get<std::vector<std::string>>();
      settled = apply_record_change(std::move(settled), change);
    } else {
      for (const auto& [key, value] : note->at("prior").items()) {
        if (value.is_null()) {
          settled.erase(key);
        } else {
          settled.insert_or_assign(key, value.get<std::string>());
        }
      }
    }
  } catch (const std::exception& error) {
    tell(log, "Left " + path->string() + ": it is not a note of this Hub (" + error.what() + ")");
    return;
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
