// Elevation: how the Hub starts its helper mode for a folder that needs more rights than the Hub has
// (the Linux stand-in for the "runas" verb). When the user can write to every target folder (or to its
// nearest existing ancestor), the helper is a plain child process of the same executable and inherits
// the environment; otherwise pkexec runs the Hub's own executable (so that a polkit rule can name it),
// and pkexec clears the environment. Either way the helper sees exactly the three arguments of the
// helper switch: the switch and the path of the Hub's socket. Its nonce is never on a command line or in
// an environment (both are public in /proc): the helper reads it as one line on its standard input,
// which pkexec keeps as it keeps descriptors 0 to 2; the Wine prefix and the temporary folder follow it
// there as lines of their own, and the end of that input ends them.
// The launch is a seam (os::elevator(), swapped by tests with ScopedElevator): CI runs as root and has
// no polkit agent, so the pkexec road is tested through a fake. The child is reaped by a detached thread
// once released, without blocking anyone and without ever being killed.
// Threads: any; one HelperProcess is used by the thread that owns the helper session.
// It must never start anything through a shell string, never kill the helper, and never block on it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/result.h"
#include "platform/os/file_ops.h"

namespace hub::os {

// The helper switch, the first argument after the program path.
inline constexpr std::string_view helper_switch = "--ostv-vst3-helper";
inline constexpr std::string_view pkexec_program = "pkexec";

// The variables that pkexec clears and the helper needs, handed over after the nonce on its standard
// input as `<name>=<value>` lines.
inline constexpr std::string_view wine_prefix_variable = "WINEPREFIX";
inline constexpr std::string_view temp_folder_variable = "TMPDIR";
// The longest line of the helper's standard input, without its line feed: an environment string can be
// no longer (MAX_ARG_STRLEN with its NUL), so every value that once travelled there still fits.
inline constexpr std::size_t max_helper_input_line = 131'071;

// Exit statuses of pkexec before the program it was asked to start ran: the user dismissed the
// authentication dialog, or the request could not be authorized.
inline constexpr int pkexec_dismissed_status = 126;
inline constexpr int pkexec_not_authorized_status = 127;

// A started helper process. Owns the child until release() (or destruction) hands it to the reaper.
class HelperProcess {
 public:
  HelperProcess() = default;
  explicit HelperProcess(pid_t pid) : pid_(pid) {}
  ~HelperProcess();
  HelperProcess(const HelperProcess&) = delete;
  HelperProcess& operator=(const HelperProcess&) = delete;
  HelperProcess(HelperProcess&& other) noexcept;
  HelperProcess& operator=(HelperProcess&& other) noexcept;

  bool is_valid() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  // Whether it was started through pkexec, whose own exit statuses then tell about the approval.
  bool elevated() const { return elevated_; }
  void set_elevated(bool elevated) { elevated_ = elevated; }
  // The user the helper runs as: root through pkexec, else the Hub's own user. The Hub takes a
  // connection as the helper's only when the kernel names this user for it.
  std::uint32_t user() const { return user_; }
  void set_user(std::uint32_t user) { user_ = user; }
  // Without blocking: the exit status once the child has ended (the signal number + 128 when a signal
  // ended it); none while it runs. The first call that sees the end reaps the child.
  std::optional<int> poll_exit();
  // Hands the child to a detached reaper thread that waits for it; the helper is never terminated.
  // Never throws: without a thread the child stays a zombie until the Hub exits.
  void release();

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  bool elevated_ = false;
  std::uint32_t user_ = 0;
};

// What the launch needs from the machine, behind one interface so that tests can replace it.
class Elevator {
 public:
  virtual ~Elevator() = default;
  // Whether the effective user may create entries in `folder`, or, when it does not exist, in its
  // nearest existing ancestor (faccessat with AT_EACCESS, W_OK and X_OK).
  virtual bool can_write(const std::filesystem::path& folder);
  // Starts `argv` (argv[0] looked up in PATH) with the Hub's environment, through posix_spawnp: never a
  // shell. With `standard_input` (a descriptor of the caller's, not closed here) the child reads it as
  // its descriptor 0, else it shares the Hub's. Fails with "Cannot start {program}: {system error}".
  virtual Result<HelperProcess> spawn(const std::vector<std::string>& argv, int standard_input = -1);
  // The user that a program started through pkexec runs as: root.
  virtual std::uint32_t elevated_user() { return 0; }
};

// The instance that code calls: the real machine unless a test installed another.
Elevator& elevator();

// Installs `replacement` as elevator() for the guard's lifetime. Tests only, while no other thread
// launches.
class ScopedElevator {
 public:
  explicit ScopedElevator(Elevator& replacement);
  ~ScopedElevator();
  ScopedElevator(const ScopedElevator&) = delete;
  ScopedElevator& operator=(const ScopedElevator&) = delete;

 private:
  Elevator* previous_;
};

// The argument vector of a helper start: `<exe> --ostv-vst3-helper <socket>` as a plain child, or
// `pkexec <exe> --ostv-vst3-helper <socket>` when elevated. `executable` is passed as it is, whatever
// its folder's name holds: neither pkexec nor the helper reads it as anything but the program.
std::vector<std::string> helper_command(const std::filesystem::path& executable,
                                        const std::filesystem::path& socket, bool elevated);

// What the helper finds on its standard input: the nonce line, then `WINEPREFIX=<prefix>` (left out
// without a prefix) and `TMPDIR=<temp folder>`, each ended by a line feed.
std::string helper_input(std::string_view nonce, const std::optional<std::filesystem::path>& wine_prefix,
                         const std::filesystem::path& temp_folder);

// Starts the helper for changes in `target_folders` (every folder the batch changes): plain when
// elevator().can_write answers yes for each of them, else through pkexec; it is to connect to `socket`
// and finds helper_input (the nonce, the Wine prefix and the temp folder of this process) on its
// standard input, a pipe that holds nothing else and whose writing end is closed before the start, so
// the input ends after its last line. The running executable's path comes from
// os::running_executable(). Failures: its system error text, the pipe's error text, or the spawn's
// sentence.
Result<HelperProcess> launch_helper(const std::vector<std::filesystem::path>& target_folders,
                                    const std::filesystem::path& socket, std::string_view nonce);

// The descriptor of the process's standard input.
inline constexpr int standard_input = 0;

// Reads one line from the descriptor `fd` (the helper's standard input) one byte at a time, so nothing
// after it is taken: the bytes before the line feed. Fails with ETIMEDOUT when `within` passes first,
// with EMSGSIZE when `max_bytes` arrive without a line feed, with ENODATA when the input ends before
// one, or with the read's or the wait's error.
IoResult<std::string> read_input_line(int fd, std::size_t max_bytes, std::chrono::milliseconds within);

// `count` bytes from the system's cryptographic random source (getrandom, retried when interrupted).
// Fails with "Cannot read the system's random source: {system error}".
Result<std::string> secure_random_bytes(std::size_t count);

}  // namespace hub::os
