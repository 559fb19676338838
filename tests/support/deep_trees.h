// Deep plugin copies for the whole-program scan test and its benchmark: folders thousands of levels deep,
// built and removed a level at a time relative to a descriptor (no path ever grows with the depth), in
// the machine-wide VST3 folder of a bridge's home, which lies in memory (/dev/shm) where there is such a
// folder (removing thousands of folders from a disk takes long); a folder far wider than the node limit.
// And a bridge run at a lowered limit of open files, with its resident peak.
// Test code only; the calling thread owns a DeepTrees. Failures throw std::system_error with the
// system's error.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "support/bridge_process.h"

namespace hub::test {

enum class DeepShape {
  chain,  // a folder "d" at each level and one file "z" at the bottom
  comb,   // a folder "d" and a file "z" at each level, so that a walk comes back to every level
  flat,   // as many files as a comb of that depth has entries, all in the top folder
};

// `count` names of GRANVEK copies: the bundle name in as many mixes of letter case, each with ".vst3"
// (the scan lists them all as GRANVEK).
inline std::vector<std::string> granvek_names(std::size_t count) {
  std::vector<std::string> names;
  const std::string base = "GRANVEK";
  for (std::size_t mask = 0; names.size() < count; ++mask) {
    std::string name = base;
    for (std::size_t i = 0; i < name.size(); ++i) {
      if ((mask >> i) & 1) name[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[i])));
    }
    names.push_back(name + ".vst3");
  }
  return names;
}

// Builds `levels` levels of `shape` below `top` (created with its parents), each level's folder named
// `folder` ("d" unless given; a chain or comb of long names then has paths far longer than PATH_MAX).
inline void make_deep(const std::filesystem::path& top, int levels, DeepShape shape,
                      const std::string& folder = "d") {
  std::filesystem::create_directories(top);
  int at = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (at < 0) throw std::system_error(errno, std::generic_category(), "cannot open " + top.string());
  const auto write = [&](int folder, const std::string& name, const std::string& content) {
    const int file = ::openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    const ssize_t wrote = file >= 0 ? ::write(file, content.data(), content.size()) : -1;
    // A short write of a few bytes to a fresh file means the disk is full.
    const int error = wrote < 0 ? errno : ENOSPC;
    if (file >= 0) ::close(file);
    if (wrote != static_cast<ssize_t>(content.size()))
      throw std::system_error(error, std::generic_category(),
                              "cannot write " + name + " below " + top.string());
  };
  for (int i = 1; i <= levels; ++i) {
    if (shape == DeepShape::flat) {
      write(at, "d" + std::to_string(i), std::to_string(i));
      write(at, "z" + std::to_string(i), std::to_string(i));
      continue;
    }
    const int below = ::mkdirat(at, folder.c_str(), 0755) == 0
                          ? ::openat(at, folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                          : -1;
    const int error = errno;
    ::close(at);
    if (below < 0)
      throw std::system_error(error, std::generic_category(),
                              "cannot make level " + std::to_string(i) + " below " + top.string());
    at = below;
    if (shape == DeepShape::comb || i == levels) write(at, "z", std::to_string(i));
  }
  ::close(at);
}

// Fills the folder `top` (created with its parents) with `files` empty files, each name `name_length`
// bytes long: one folder far wider than the fingerprint's node limit.
inline void make_wide(const std::filesystem::path& top, int files, std::size_t name_length) {
  std::filesystem::create_directories(top);
  const int at = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (at < 0) throw std::system_error(errno, std::generic_category(), "cannot open " + top.string());
  for (int i = 0; i < files; ++i) {
    std::string name = std::to_string(i);
    name.resize(std::max(name_length, name.size()), 'w');
    const int file = ::openat(at, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (file < 0) {
      const int error = errno;
      ::close(at);
      throw std::system_error(error, std::generic_category(),
                              "cannot write " + name + " below " + top.string());
    }
    ::close(file);
  }
  ::close(at);
}

// The machine-wide VST3 folder of the bridge home `home`, linked to a fresh folder in memory, and the deep
// copies made in it; removed on destruction, the deep trees from the bottom up, climbing by "..".
class DeepTrees {
 public:
  explicit DeepTrees(const std::filesystem::path& home) {
    std::error_code error;
    const std::filesystem::path memory = "/dev/shm";
    const std::filesystem::path base =
        std::filesystem::is_directory(memory, error) ? memory : std::filesystem::temp_directory_path();
    std::string pattern = (base / "hub-deep-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr)
      throw std::system_error(errno, std::generic_category(), "mkdtemp " + pattern);
    folder_ = pattern;
    const std::filesystem::path vst3 = home / "wine/drive_c/Program Files/Common Files/VST3";
    std::filesystem::create_directories(vst3.parent_path());
    std::filesystem::create_directory_symlink(folder_, vst3);
  }
  DeepTrees(const DeepTrees&) = delete;
  DeepTrees& operator=(const DeepTrees&) = delete;
  ~DeepTrees() {
    for (const auto& [top, folder] : tops_) remove_below(top, folder);
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }

  // The VST3 folder's real place.
  const std::filesystem::path& folder() const { return folder_; }

  // Makes `relative` (below the VST3 folder) a copy of `levels` levels of `shape`, its folders named
  // `folder`.
  void make(const std::filesystem::path& relative, int levels, DeepShape shape,
            const std::string& folder = "d") {
    tops_.emplace_back(folder_ / relative, folder);
    make_deep(tops_.back().first, levels, shape, folder);
  }

 private:
  static void remove_below(const std::filesystem::path& top, const std::string& folder) {
    int at = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    int depth = 0;
    for (int below;
         at >= 0 && (below = ::openat(at, folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) >= 0;
         ++depth) {
      ::close(at);
      at = below;
    }
    for (; at >= 0 && depth > 0; --depth) {
      ::unlinkat(at, "z", 0);
      const int above = ::openat(at, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      ::close(at);
      at = above;
      if (at >= 0) ::unlinkat(at, folder.c_str(), AT_REMOVEDIR);
    }
    if (at >= 0) ::close(at);
  }

  std::filesystem::path folder_;
  // Each deep copy's top and the name of its folders.
  std::vector<std::pair<std::filesystem::path, std::string>> tops_;
};

// Sets the limits of open files of the running process `pid` (prlimit): `soft`, and `hard` unless it is
// 0 (the hard limit then stays). False when they cannot be set.
inline bool hold_open_file_limit(pid_t pid, rlim_t soft, rlim_t hard) {
  rlimit now{};
  if (::prlimit(pid, RLIMIT_NOFILE, nullptr, &now) != 0) return false;
  const rlim_t most = hard != 0 ? hard : now.rlim_max;
  const rlimit wanted{std::min(soft, most), most};
  return ::prlimit(pid, RLIMIT_NOFILE, &wanted, nullptr) == 0;
}

// The limits of open files of the running process `pid`; none when they cannot be read.
inline std::optional<rlimit> open_file_limits_of(pid_t pid) {
  rlimit now{};
  if (::prlimit(pid, RLIMIT_NOFILE, nullptr, &now) != 0) return std::nullopt;
  return now;
}

// The bridge `executable` for `home`, started with the soft limit of open files lowered to `soft`, which
// it inherits (this process keeps its own; the Hub raises it to the hard limit as it starts), and
// `environment` on top of BridgeProcess's. Under AddressSanitizer its quarantine of freed blocks is kept
// small: the default keeps 256 MiB of them resident, which is the sanitizer's memory, not the Hub's. Null
// when the limit cannot be lowered.
inline std::unique_ptr<BridgeProcess> start_bridge_inheriting_soft_limit(
    const std::string& executable, const std::filesystem::path& home, rlim_t soft,
    std::map<std::string, std::string> environment) {
  const char* sanitizer = std::getenv("ASAN_OPTIONS");
  environment["ASAN_OPTIONS"] =
      (sanitizer != nullptr && *sanitizer != '\0' ? std::string(sanitizer) + ":" : "") +
      "quarantine_size_mb=16";
  rlimit saved{};
  if (::getrlimit(RLIMIT_NOFILE, &saved) != 0) return nullptr;
  rlimit lowered = saved;
  lowered.rlim_cur = std::min(soft, saved.rlim_max);
  if (::setrlimit(RLIMIT_NOFILE, &lowered) != 0) return nullptr;
  std::unique_ptr<BridgeProcess> bridge;
  try {
    bridge = std::make_unique<BridgeProcess>(executable, home, environment);
  } catch (...) {
    ::setrlimit(RLIMIT_NOFILE, &saved);
    throw;
  }
  ::setrlimit(RLIMIT_NOFILE, &saved);
  return bridge;
}

// The same bridge, held at that soft limit once it listens, so that its commands run at it; `hard`, when
// not 0, lowers its hard limit too, so that nothing in the bridge can raise the soft one past it. Null
// when the limits cannot be set.
inline std::unique_ptr<BridgeProcess> start_bridge_at_soft_limit(
    const std::string& executable, const std::filesystem::path& home, rlim_t soft,
    std::map<std::string, std::string> environment, rlim_t hard = 0) {
  auto bridge = start_bridge_inheriting_soft_limit(executable, home, soft, std::move(environment));
  if (!bridge || !hold_open_file_limit(bridge->pid(), soft, hard)) return nullptr;
  return bridge;
}

// The most resident memory the process `pid` has had (VmHWM), in bytes; 0 when it cannot be read.
inline std::uint64_t peak_resident_bytes(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6)) * 1'024;
  }
  return 0;
}

}  // namespace hub::test
