/*
 * Judges installer requests in two separate layers. The first works on text alone: small
 * predicates for slugs, digests, keys and source paths feed the two validators, which stop at the
 * first broken rule and answer with its fixed sentence. The second reads the disk: both folder
 * checks share one walk and differ only in the rules they pass to it. Neither validator starts
 * that walk or compares a plan with the approved scopes, so a caller must arrange both itself.
 */
#include "elevated/plan_validation.h"

#include <set>

#include "elevated/manifest.h"
#include "engine/bundle_verify.h"
#include "engine/products.h"
#include "platform/os/dir_fd.h"
#include "platform/os/file_ops.h"
#include "platform/os/io_error.h"

namespace hub::elevated {
namespace {

bool is_product(std::string_view slug) { return engine::find_product(slug).has_value(); }

bool is_hex_digest(std::string_view digest) {
  if (digest.size() != 64) return false;
  for (const char c : digest) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

// Besides the dot names, this refuses what Windows reads differently: it drops a trailing space or
// dot, and gives ":" and "\" a meaning of their own. Emptiness is tested first because back()
// needs a character.
bool is_sound_part(std::string_view part) {
  if (part.empty() || part == "." || part == "..") return false;
  if (part.back() == ' ' || part.back() == '.') return false;
  return part.find(':') == std::string_view::npos && part.find('\\') == std::string_view::npos;
}

bool is_sound_key(std::string_view key) {
  if (key.starts_with('/')) return false;
  // Every part between separators counts, an empty last one included ("a/" fails).
  std::size_t start = 0;
  while (true) {
    const std::size_t end = key.find('/', start);
    // "a/b" is judged as "a" (start 0, end 1), then "b" (start 2, no separator left). For "a/" the
    // second start equals the size, where substr still yields an empty part.
    if (!is_sound_part(
            key.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start))) {
      return false;
    }
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

// A source on the local file system: one leading "/" ("//" is implementation-defined in POSIX), no
// NUL (the system calls would see a shorter path than the one checked here), and not inside the
// kernel's pseudo file systems, judged after resolving "." and ".." lexically.
bool is_local_source(const std::filesystem::path& source) {
  const std::string& text = source.native();
  if (!text.starts_with('/') || text.starts_with("//")) return false;
  if (text.find('\0') != std::string::npos) return false;
  // "/tmp/../proc/x" becomes "/proc/x". The first element of an absolute path is "/" itself, so
  // the one after it is compared; "/" alone has none and passes here, to fail later on its file
  // name.
  const std::filesystem::path normal = source.lexically_normal();
  auto part = normal.begin();
  if (part == normal.end() || ++part == normal.end()) return true;
  return *part != "proc" && *part != "dev" && *part != "sys";
}

}  // namespace

std::string executable_manifest_key(std::string_view slug) {
  return std::string(engine::bundle_executable_folder) + "/" + engine::bundle_file_name(slug);
}

Result<void> validate_batch_scopes(const std::vector<Scope>& scopes) {
  if (scopes.empty() || scopes.size() > max_batch_scopes)
    return fail(std::string(invalid_batch_size_sentence));
  std::set<std::string_view> seen;
  for (const auto& scope : scopes) {
    // insert runs only for a known slug, and its `second` is false for a repeated one. The set
    // holds views into `scopes`, which outlives it.
    const bool sound = is_product(scope.slug) && seen.insert(scope.slug).second &&
                       (!scope.migrate_legacy || (scope.install && scope.vendor_folder)) &&
                       (!scope.require_absent || scope.install);
    if (!sound) return fail(std::string(invalid_batch_scope_sentence));
  }
  return ok();
}

Result<void> validate_install_plan(const Plan& plan) {
  // Both flag rules come before the early return for removals, which would otherwise accept a
  // removal carrying either flag.
  if (plan.require_absent && !plan.source) return fail(std::string(invalid_restore_sentence));
  if (plan.migrate_legacy && (!plan.source || !plan.vendor_folder)) {
    return fail(std::string(invalid_migration_sentence));
  }
  if (!is_product(plan.slug)) return fail(std::string(unknown_product_sentence));
  if (!plan.source) {
    if (!plan.files.empty()) return fail(std::string(unexpected_uninstall_payload_sentence));
    return ok();
  }
  const std::filesystem::path& source = *plan.source;
  if (!is_local_source(source)) return fail(std::string(local_sources_only_sentence));
  if (!source.is_absolute() || source.filename().native() != engine::bundle_file_name(plan.slug)) {
    return fail(std::string(unexpected_source_sentence));
  }
  // Too many entries answer with the missing executable's sentence; testing the size here also
  // bounds the loop below.
  if (!plan.files.contains(executable_manifest_key(plan.slug)) || plan.files.size() > max_manifest_files) {
    return fail(std::string(missing_executable_sentence));
  }
  for (const auto& [key, digest] : plan.files) {
    if (!is_sound_key(key) || !is_hex_digest(digest)) return fail(std::string(invalid_manifest_sentence));
  }
  return ok();
}

namespace {

Result<void> check_way(const std::filesystem::path& path, const os::PathRules& rules) {
  const auto status = os::status_from_root(path, rules);
  if (!status.ok()) return fail(path_error_text(status.error));
  // An empty value means the path does not exist yet, which passes.
  if (status.value && status.value->kind == os::FileKind::other)
    return fail(std::string(special_file_sentence));
  return ok();
}

}  // namespace

Result<void> check_no_links(const std::filesystem::path& path) {
  return check_way(path, os::source_path_rules());
}

Result<void> check_system_folder(const std::filesystem::path& folder) {
  return check_way(folder, os::installer_path_rules());
}

std::string path_error_text(const std::error_code& error) {
  if (error == std::errc::too_many_symbolic_link_levels) return std::string(linked_path_sentence);
  if (error == os::path_rule_error(os::PathRule::foreign_owner)) return std::string(foreign_owner_sentence);
  if (error == os::path_rule_error(os::PathRule::open_to_others)) return std::string(open_to_others_sentence);
  return os::io_error_text(error);
}

}  // namespace hub::elevated
