// Small questions and acts of the operating system that the Hub's code needs outside the platform layer:
// the process id, the immediate exit, a metadata query that follows links, a private folder, the mask
// of new files' permissions, an environment variable set at the start, and the limit of open files with
// the descriptors open under it.
// Threads: any. None of these throws.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>

#include "platform/os/file_ops.h"

namespace hub::os {

// The id of this process.
std::uint32_t process_id();

// Ends the process at once with `code`: no destructor, no atexit handler and no stream flush runs
// (_exit). For the roads where a static destructor could touch a torn-down toolkit.
[[noreturn]] void exit_immediately(int code);

// Whether something exists at `path`, following links (stat): a dangling link is false, and so is a
// path whose metadata cannot be read.
bool exists_following_links(const std::filesystem::path& path);

// Creates the folder `path` (its parent must exist) readable only by this user (mode 0700); an
// existing entry is EEXIST.
std::error_code create_private_folder(const std::filesystem::path& path);

// Sets the process's file-creation mask (umask) to `mask` & 0777, for every thread.
void set_file_creation_mask(std::uint32_t mask);

// Sets the environment variable `name` to `value` for this process and the children it starts later
// (setenv; what /proc shows of the environment it started with is unchanged). Only while no other
// thread may read the environment: the helper's start. EINVAL for a name holding "=" or a value holding
// a NUL byte; ENOMEM.
std::error_code set_environment_variable(const std::string& name, const std::string& value);

// Raises the process's soft limit of open files (RLIMIT_NOFILE) to its hard limit, as a program that
// walks deep trees on several threads at once should at its start; the error when it cannot, the limit
// then left as it was. Children started afterwards inherit the raised limit.
std::error_code raise_open_file_limit();

// The process's soft limit of open files now.
std::size_t open_file_limit();

// The descriptors this process has open now (the entries of /proc/self/fd, less the one that counting
// them takes). EMFILE when not even that one could be opened; another error when there is no such folder.
IoResult<std::size_t> open_descriptor_count();

}  // namespace hub::os
