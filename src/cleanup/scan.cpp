#include "cleanup/scan.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <exception>
#include <map>
#include <system_error>
#include <thread>
#include <utility>

#include "cleanup/fingerprint.h"
#include "engine/products.h"
#include "platform/base/exception_text.h"
#include "platform/base/sentence.h"
#include "platform/base/spare_threads.h"
#include "platform/base/utf8.h"
#include "platform/crypto/sha256.h"
#include "platform/os/file_io.h"
#include "platform/os/file_ops.h"
#include "platform/os/io_error.h"
#include "platform/os/system.h"

namespace hub::cleanup {
namespace {

namespace fs = std::filesystem;

struct HistoricalName {
  std::string_view name;  // lower case
  std::string_view slug;
};

constexpr std::array<HistoricalName, 6> historical_names{{
    {"ostrevanlab", "OSTREVANLAB"},
    {"vosklab", "OSTREVANLAB"},
    {"vosk lab", "OSTREVANLAB"},
    {"glimmerfox", "GLIMMERFOX"},
    {"pivotowl", "PIVOTOWL"},
    {"qmx7za native preview", "QMX7ZA"},
}};

constexpr std::string_view plist_key = "<key>CFBundleShortVersionString</key>";
constexpr std::string_view string_open = "<string>";
constexpr std::string_view string_close = "</string>";
constexpr std::string_view version_marker = "\"Version\"";

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

// The comparison key of a folder or copy: its canonical path when it resolves, else the path, as its
// components joined by single "/" (a leading "/" kept), so that repeated and trailing separators vanish.
std::string path_key(const fs::path& path) {
  std::error_code error;
  const fs::path canonical = fs::canonical(path, error);
  const std::string& text = error ? path.native() : canonical.native();
  std::string key = text.starts_with('/') ? "/" : "";
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('/', start);
    if (end == std::string::npos) end = text.size();
    if (end > start) {
      if (key.size() > 1) key += '/';
      key.append(text, start, end - start);
    }
    start = end + 1;
  }
  return key;
}

// The length of the Unicode White_Space character at `i` (UTF-8), or 0.
std::size_t white_space_at(std::string_view text, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char c = byte(i);
  if ((c >= 0x09 && c <= 0x0D) || c == 0x20) return 1;
  if (c == 0xC2 && i + 1 < text.size() && (byte(i + 1) == 0x85 || byte(i + 1) == 0xA0)) return 2;
  if (i + 2 >= text.size()) return 0;
  const unsigned c1 = byte(i + 1);
  const unsigned c2 = byte(i + 2);
  if (c == 0xE1 && c1 == 0x9A && c2 == 0x80) return 3;  // U+1680
  if (c == 0xE2 && c1 == 0x80 && (c2 <= 0x8A || c2 == 0xA8 || c2 == 0xA9 || c2 == 0xAF)) return 3;
  if (c == 0xE2 && c1 == 0x81 && c2 == 0x9F) return 3;  // U+205F
  if (c == 0xE3 && c1 == 0x80 && c2 == 0x80) return 3;  // U+3000
  return 0;
}

std::string_view trim_start(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t width = white_space_at(text, i);
    if (width == 0) break;
    i += width;
  }
  return text.substr(i);
}

std::string_view trim_end(std::string_view text) {
  // White space characters end in a byte that no other UTF-8 character ends in only in combination
  // with their lead bytes, so test each candidate width from the end.
  while (!text.empty()) {
    bool trimmed = false;
    for (std::size_t width = 1; width <= 3 && width <= text.size(); ++width) {
      if (white_space_at(text, text.size() - width) == width) {
        text.remove_suffix(width);
        trimmed = true;
        break;
      }
    }
    if (!trimmed) break;
  }
  return text;
}

std::optional<std::string> version_from_lines(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    const bool last = end == std::string_view::npos;
    if (last) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!last && line.ends_with('\r')) line.remove_suffix(1);
    start = end + 1;
    const std::string_view rest = trim_start(line);
    if (!rest.starts_with(version_marker)) continue;
    const std::size_t colon = rest.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string_view value = rest.substr(colon + 1);
    value = value.substr(0, value.find(':'));
    value = trim_end(trim_start(value));
    if (!value.starts_with('"')) return std::nullopt;
    value.remove_prefix(1);
    return std::string(value.substr(0, value.find('"')));
  }
  return std::nullopt;
}

std::optional<std::string> read_text(const fs::path& file) {
  auto read = os::file_ops().read_regular_file(file, max_version_file_bytes);
  if (!read.ok() || !is_valid_utf8(read.value)) return std::nullopt;
  return std::move(read.value);
}

// Whether a failed listing means that the folder is not there: not found, or a file where one of its
// parent folders should be (ENOTDIR while the folder itself cannot be looked at). A file at the
// folder's own path is no missing folder.
bool is_missing(const fs::path& folder, const std::error_code& error) {
  if (os::is_not_found(error)) return true;
  if (error != std::errc::not_a_directory) return false;
  return !os::file_ops().status(folder).ok();
}

// A copy the listing found, before its fingerprint and version are read.
struct Candidate {
  fs::path bundle;
  CleanupEntry entry;
  bool via_link = false;
};

// Fills in the fingerprints and versions on up to the core count of threads, each copy read by one;
// together the threads never hold more than the scan's descriptor budget. Whatever a copy's reading
// throws becomes its problem, on every thread: keeping it allocates nothing, so even an exhausted memory
// ends no thread, and the text is made once the threads are done.
void inspect(std::vector<Candidate>& candidates) {
  const ScanShare share = scan_share(std::max(1U, std::thread::hardware_concurrency()), candidates.size(),
                                     scan_descriptor_budget());
  std::vector<std::exception_ptr> thrown(candidates.size());
  std::atomic<std::size_t> next{0};
  const auto work = [&] {
    for (std::size_t i = next++; i < candidates.size(); i = next++) {
      Candidate& candidate = candidates[i];
      try {
        auto fingerprint = bundle_fingerprint(candidate.bundle, {.max_open_folders = share.walk_folders});
        if (fingerprint) {
          candidate.entry.fingerprint = std::move(fingerprint).value();
        } else {
          candidate.entry.problem = fingerprint.error();
        }
      } catch (...) {
        thrown[i] = std::current_exception();
      }
      try {
        candidate.entry.version = read_bundle_version(candidate.bundle);
      } catch (...) {
        candidate.entry.version.reset();  // unreadable metadata only leaves the version out
      }
    }
  };
  run_on_spare_threads(share.threads, work);
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    if (!thrown[i]) continue;
    candidates[i].entry.fingerprint.reset();
    candidates[i].entry.problem = exception_text(thrown[i]);
  }
}

// True when the entry's name is "<stem>.<tag>" (tag compared without ASCII case), with a stem.
std::optional<std::string_view> candidate_stem(std::string_view name, std::string_view tag) {
  if (name.size() < tag.size() + 2) return std::nullopt;
  const std::size_t dot = name.size() - tag.size() - 1;
  if (name[dot] != '.' || !equal_ignoring_ascii_case(name.substr(dot + 1), tag)) return std::nullopt;
  return name.substr(0, dot);
}

}  // namespace

json::Value to_json(const CleanupEntry& entry) {
  const auto optional = [](const std::optional<std::string>& text) {
    return text ? json::Value(*text) : json::Value(nullptr);
  };
  json::Value out = json::Value::object();
  out["id"] = entry.id;
  out["slug"] = entry.slug;
  out["format"] = entry.format;
  out["path"] = entry.path;
  out["version"] = optional(entry.version);
  out["fingerprint"] = optional(entry.fingerprint);
  out["problem"] = optional(entry.problem);
  out["legacy_name"] = entry.legacy_name;
  return out;
}

std::size_t scan_descriptor_budget() {
  const std::size_t limit = os::open_file_limit();
  auto open = os::open_descriptor_count();
  // Without /proc the count is unknown and the limit alone decides; at the limit nothing is left.
  const std::size_t held = open.ok() ? open.value : open.error == std::errc::too_many_files_open ? limit : 0;
  const std::size_t left = limit > held ? limit - held : 0;
  return std::min(scan_open_files, left / 2);
}

ScanShare scan_share(std::size_t cores, std::size_t copies, std::size_t descriptors) {
  const std::size_t most_threads = std::max<std::size_t>(1, descriptors / (min_walk_folders + 2));
  const std::size_t threads = std::clamp<std::size_t>(std::min(cores, copies), 1, most_threads);
  const std::size_t each = descriptors / threads;
  return {threads, each > 4 ? each - 2 : 2};
}

std::vector<engine::TaggedFolder> approved_cleanup_folders(const AppData& app) {
  std::vector<engine::TaggedFolder> approved;
  std::vector<std::string> keys;
  for (engine::TaggedFolder& folder : engine::tag_vst3_paths(engine::known_vst3_folders(app))) {
    std::string key = path_key(folder.path);
    if (std::find(keys.begin(), keys.end(), key) != keys.end()) continue;
    keys.push_back(std::move(key));
    approved.push_back(std::move(folder));
  }
  return approved;
}

std::optional<ProductMatch> product_by_bundle_name(std::string_view stem) {
  for (const engine::Product& product : engine::products) {
    if (equal_ignoring_ascii_case(stem, product.display_name))
      return ProductMatch{std::string(product.slug), stem != product.display_name};
  }
  std::string lower(stem);
  std::transform(lower.begin(), lower.end(), lower.begin(), ascii_lower);
  for (const HistoricalName& historical : historical_names) {
    if (lower == historical.name) return ProductMatch{std::string(historical.slug), true};
  }
  return std::nullopt;
}

ScanResult scan_plugin_copies(const std::vector<engine::TaggedFolder>& folders) {
  ScanResult result;
  std::vector<Candidate> candidates;
  std::map<std::string, std::size_t> seen;  // key -> index in candidates
  for (const engine::TaggedFolder& folder : folders) {
    // Only the copies are taken from the listing: a folder with many other entries costs no memory.
    const auto names_a_copy = [&folder](std::string_view name) {
      const auto stem = candidate_stem(name, folder.format);
      return stem && is_valid_utf8(*stem) && product_by_bundle_name(*stem);
    };
    auto listing = os::list_folder_at_path(folder.path, names_a_copy);
    if (!listing.ok()) {
      if (!is_missing(folder.path, listing.error))
        result.warnings.push_back(
            fill_sentence(could_not_inspect_sentence,
                          {engine::display_path(folder.path), os::io_error_text(listing.error)}));
      continue;
    }
    std::string folder_text = engine::display_path(folder.path);
    if (!folder_text.ends_with('/')) folder_text += '/';
    for (const os::FolderEntry& item : listing.value.entries) {
      const auto stem = candidate_stem(item.name, folder.format);
      if (!stem || !is_valid_utf8(*stem)) continue;
      auto product = product_by_bundle_name(*stem);
      if (!product) continue;
      fs::path bundle = folder.path / item.name;
      const bool via_link = !item.error && item.status.kind == os::FileKind::symlink;
      std::string key = path_key(bundle);
      const auto earlier = seen.find(key);
      if (earlier != seen.end() && (via_link || !candidates[earlier->second].via_link)) continue;
      CleanupEntry entry;
      entry.path = folder_text + item.name;
      entry.id = crypto::sha256_hex(entry.path);
      entry.slug = std::move(product->slug);
      entry.format = folder.format;
      entry.legacy_name = product->legacy;
      Candidate candidate{std::move(bundle), std::move(entry), via_link};
      if (earlier != seen.end()) {
        candidates[earlier->second] = std::move(candidate);
      } else {
        seen.emplace(std::move(key), candidates.size());
        candidates.push_back(std::move(candidate));
      }
    }
    if (listing.value.stopped) result.warnings.push_back(os::io_error_text(listing.value.stopped));
  }
  inspect(candidates);
  result.entries.reserve(candidates.size());
  for (Candidate& candidate : candidates) result.entries.push_back(std::move(candidate.entry));
  // std::string compares through char_traits<char>, which orders bytes as unsigned values.
  std::sort(result.entries.begin(), result.entries.end(), [](const CleanupEntry& a, const CleanupEntry& b) {
    return std::tie(a.slug, a.format, a.path) < std::tie(b.slug, b.format, b.path);
  });
  return result;
}

std::optional<std::string> version_from_plist(std::string_view text) {
  const std::size_t key = text.find(plist_key);
  if (key == std::string_view::npos) return std::nullopt;
  std::string_view piece = text.substr(key + plist_key.size());
  piece = piece.substr(0, piece.find(plist_key));
  const std::size_t open = piece.find(string_open);
  if (open == std::string_view::npos) return std::nullopt;
  piece = piece.substr(open + string_open.size());
  piece = piece.substr(0, piece.find(string_open));
  return std::string(piece.substr(0, piece.find(string_close)));
}

std::optional<std::string> version_from_moduleinfo(std::string_view text) {
  if (auto parsed = json::parse(text); parsed && parsed->is_object()) {
    const auto member = parsed->find("Version");
    if (member != parsed->end() && member->is_string()) return member->get<std::string>();
  }
  return version_from_lines(text);
}

std::optional<std::string> read_bundle_version(const fs::path& bundle) {
  if (auto plist = read_text(bundle / "Contents/Info.plist")) {
    if (auto version = version_from_plist(*plist)) return version;
  }
  auto moduleinfo = read_text(bundle / "Contents/Resources/moduleinfo.json");
  if (!moduleinfo) return std::nullopt;
  return version_from_moduleinfo(*moduleinfo);
}

}  // namespace hub::cleanup
