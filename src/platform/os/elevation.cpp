/*
 * Starts a helper program that works on a set of target folders and tracks the child until it ends
 * or is let go. launch_helper asks the current Elevator whether each folder can be changed, fills
 * a pipe with the nonce and a few NAME=value lines, and spawns the helper with that pipe as
 * standard input, behind pkexec when needed. The resulting HelperProcess is polled without
 * blocking, and an unfinished child goes to a reaper thread on release. The Elevator in use is one
 * process-wide pointer, which ScopedElevator swaps and restores. read_input_line reads lines of
 * the form the pipe carries.
 */
#include "platform/os/elevation.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "platform/os/unique_fd.h"

#include "platform/os/child_process.h"
#include "platform/os/executable.h"
#include "platform/os/folders.h"
#include "platform/os/io_error.h"
#include "platform/os/known_folders.h"

extern char** environ;  // NOLINT: the process environment, handed to the helper unchanged

namespace hub::os {
namespace {

Elevator& real_elevator() {
  static Elevator instance;
  return instance;
}

// Null means no replacement is in force, and elevator() then answers with the real one.
Elevator* current_elevator = nullptr;

// Folds a wait status into one number, as shells do: exit code 3 gives 3, death by SIGKILL (9)
// gives 137.
int decode_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return status;
}

}  // namespace

HelperProcess::~HelperProcess() { release(); }

// The exchanges leave `other` without a child, so its destructor reaps nothing. Merely moving the
// optional would leave it engaged.
HelperProcess::HelperProcess(HelperProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      status_(std::exchange(other.status_, std::nullopt)),
      elevated_(other.elevated_),
      user_(other.user_) {}

HelperProcess& HelperProcess::operator=(HelperProcess&& other) noexcept {
  if (this != &other) {
    // The child held so far must be let go first: once pid_ is overwritten, nothing could reap it.
    release();
    pid_ = std::exchange(other.pid_, -1);
    status_ = std::exchange(other.status_, std::nullopt);
    elevated_ = other.elevated_;
    user_ = other.user_;
  }
  return *this;
}

// An empty result means still running, or no child held. The early return matters twice: a reaped
// pid may be reused by the system, and waitpid(-1) would reap an arbitrary child of this process.
std::optional<int> HelperProcess::poll_exit() {
  if (status_ || pid_ <= 0) return status_;
  int status = 0;
  pid_t reaped = 0;
  do {
    reaped = ::waitpid(pid_, &status, WNOHANG);
  } while (reaped < 0 && errno == EINTR);
  if (reaped == pid_) {
    status_ = decode_status(status);
  } else if (reaped < 0) {
    // Someone else reaped it (or it was never ours): it has ended all the same.
    status_ = -1;
  }
  return status_;
}

void HelperProcess::release() {
  const pid_t pid = std::exchange(pid_, -1);
  // A stored status means the child was already reaped, so its pid must not be waited for again.
  const bool ended = std::exchange(status_, std::nullopt).has_value();
  if (pid <= 0 || ended) return;
  // NOTE: the helper ends on its own once its connection is gone; waiting for it here would block the
  // worker, and a zombie would stay until the Hub exits, so a small thread waits instead.
  reap_when_ended(pid);
}

// Judges the nearest existing ancestor when the folder is missing: for /opt/a/b with only /opt
// present, the answer is about /opt. Creating entries takes both write and search permission,
// checked for the effective user.
bool Elevator::can_write(const std::filesystem::path& folder) {
  std::filesystem::path probe = folder;
  while (true) {
    struct stat info {};
    if (::lstat(probe.c_str(), &info) == 0) {
      return ::faccessat(AT_FDCWD, probe.c_str(), W_OK | X_OK, AT_EACCESS) == 0;
    }
    // Ends the climb at "/", which is its own parent, or at the first name of a relative path.
    if (!probe.has_parent_path() || probe.parent_path() == probe) return false;
    probe = probe.parent_path();
  }
}

// The file actions of a spawn: none, or `standard_input` as the child's descriptor 0.
class SpawnActions {
 public:
  explicit SpawnActions(int standard_input) {
    if (standard_input < 0) return;
    error_ = ::posix_spawn_file_actions_init(&actions_);
    if (error_ != 0) return;
    // Set before the next step, so that the actions are destroyed even when adding the dup2 fails.
    made_ = true;
    error_ = ::posix_spawn_file_actions_adddup2(&actions_, standard_input, 0);
  }
  ~SpawnActions() {
    if (made_) ::posix_spawn_file_actions_destroy(&actions_);
  }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;

  int error() const { return error_; }
  const posix_spawn_file_actions_t* get() const { return made_ ? &actions_ : nullptr; }

 private:
  posix_spawn_file_actions_t actions_{};
  bool made_ = false;
  int error_ = 0;
};

// The pointers borrow the strings of `argv`, which outlive the call. posix_spawnp returns its
// error number instead of setting errno.
Result<HelperProcess> Elevator::spawn(const std::vector<std::string>& argv, int standard_input) {
  if (argv.empty()) return fail(std::string("Cannot start the installer: no program"));
  std::vector<char*> pointers;
  pointers.reserve(argv.size() + 1);
  for (const std::string& argument : argv) pointers.push_back(const_cast<char*>(argument.c_str()));
  pointers.push_back(nullptr);
  const SpawnActions actions(standard_input);
  pid_t pid = -1;
  int error = actions.error();
  if (error == 0)
    error = ::posix_spawnp(&pid, argv.front().c_str(), actions.get(), nullptr, pointers.data(), environ);
  if (error != 0) return fail("Cannot start " + argv.front() + ": " + io_error_text(error));
  HelperProcess process(pid);
  // Holds for a direct start; launch_helper replaces it after an elevated one.
  process.set_user(::geteuid());
  return process;
}

Elevator& elevator() { return current_elevator ? *current_elevator : real_elevator(); }

// Scopes may nest, provided they end in reverse order, as each restores the pointer it found.
ScopedElevator::ScopedElevator(Elevator& replacement) : previous_(current_elevator) {
  current_elevator = &replacement;
}

ScopedElevator::~ScopedElevator() { current_elevator = previous_; }

std::vector<std::string> helper_command(const std::filesystem::path& executable,
                                        const std::filesystem::path& socket, bool elevated) {
  std::vector<std::string> argv;
  if (elevated) argv.emplace_back(pkexec_program);
  argv.push_back(executable.string());
  argv.emplace_back(helper_switch);
  argv.push_back(socket.string());
  return argv;
}

// The nonce is the bare first line and named values follow; without a Wine prefix its line is left
// out. Passing the nonce here keeps it out of the argument list, which other processes can see.
std::string helper_input(std::string_view nonce, const std::optional<std::filesystem::path>& wine_prefix,
                         const std::filesystem::path& temp_folder) {
  std::string input = std::string(nonce) + "\n";
  if (wine_prefix) input += std::string(wine_prefix_variable) + "=" + wine_prefix->string() + "\n";
  input += std::string(temp_folder_variable) + "=" + temp_folder.string() + "\n";
  return input;
}

Result<HelperProcess> launch_helper(const std::vector<std::filesystem::path>& target_folders,
                                    const std::filesystem::path& socket, std::string_view nonce) {
  auto executable = running_executable();
  if (!executable) return executable.failure();
  Elevator& machine = elevator();
  // One folder the user cannot change is enough: the helper must then have the rights for all of them.
  const bool elevated =
      std::any_of(target_folders.begin(), target_folders.end(),
                  [&machine](const std::filesystem::path& folder) { return !machine.can_write(folder); });
  // The helper's input waits in the pipe, whose writing end is closed before the start: the helper reads
  // its lines and then the end of its input, and nothing can be added later.
  int ends[2] = {-1, -1};
  // Close-on-exec keeps both ends out of children: a copy of the writing end in the helper would
  // keep it from ever seeing the end of its input. The dup2 onto descriptor 0 is what survives the
  // exec.
  if (::pipe2(ends, O_CLOEXEC) != 0) return fail(io_error_text(errno));
  UniqueFd reading(ends[0]);
  {
    const UniqueFd writing(ends[1]);
    const std::string input = helper_input(nonce, wine_prefix(), temp_dir());
    // Nobody reads yet: a pipe too small for very long paths is grown, and a write that would still
    // wait fails (EAGAIN) instead of holding the Hub forever.
    const int capacity = ::fcntl(writing.get(), F_GETPIPE_SZ);
    if (capacity >= 0 && input.size() > static_cast<std::size_t>(capacity))
      (void)::fcntl(writing.get(), F_SETPIPE_SZ, static_cast<int>(input.size()));
    if (::fcntl(writing.get(), F_SETFL, O_NONBLOCK) != 0) return fail(io_error_text(errno));
    std::size_t written = 0;
    while (written < input.size()) {
      const ssize_t put = ::write(writing.get(), input.data() + written, input.size() - written);
      if (put < 0 && errno == EINTR) continue;
      // A write of 0 bytes sets no errno, so EPIPE stands in for it.
      if (put <= 0) return fail(io_error_text(put < 0 ? errno : EPIPE));
      written += static_cast<std::size_t>(put);
    }
  }
  // Success means only that the first program started. With elevation that is pkexec, so a
  // declined prompt shows later as an exit status.
  auto spawned = machine.spawn(helper_command(*executable, socket, elevated), reading.get());
  if (spawned) {
    spawned->set_elevated(elevated);
    if (elevated) spawned->set_user(machine.elevated_user());
  }
  return spawned;
}

// Reads byte by byte so that nothing after the line feed is consumed and a next call starts at the
// next line. The line feed counts towards the limit: with max_bytes 4, "abc" and its line feed
// pass, while "abcd" gives message_size. Errors also return the text read so far.
IoResult<std::string> read_input_line(int fd, std::size_t max_bytes, std::chrono::milliseconds within) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  std::string line;
  while (line.size() < max_bytes) {
    // The deadline covers the whole line, not each byte. Rounding up turns 0.4 ms left into 1,
    // where truncation would time out early.
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return {std::move(line), std::make_error_code(std::errc::timed_out)};
    pollfd watched{.fd = fd, .events = POLLIN, .revents = 0};
    // The cap keeps the wait within poll's int; a longer one simply goes round the loop again.
    const int ready = ::poll(&watched, 1, static_cast<int>(std::min<long long>(left, 1'000'000)));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return {std::move(line), {errno, std::system_category()}};
    }
    if (ready == 0) continue;
    char byte = 0;
    const ssize_t got = ::read(fd, &byte, 1);
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return {std::move(line), {errno, std::system_category()}};
    }
    // Input that ends before a line feed is an error, even when some text arrived.
    if (got == 0) return {std::move(line), std::make_error_code(std::errc::no_message_available)};
    if (byte == '\n') return {std::move(line), {}};
    line += byte;
  }
  return {std::move(line), std::make_error_code(std::errc::message_size)};
}

// getrandom may deliver fewer bytes than asked, so the loop continues behind those already filled.
// Flags of 0 make it wait until the kernel's source is initialised.
Result<std::string> secure_random_bytes(std::size_t count) {
  std::string bytes(count, '\0');
  std::size_t filled = 0;
  while (filled < count) {
    const ssize_t got = ::getrandom(bytes.data() + filled, count - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail("Cannot read the system's random source: " + io_error_text(errno));
    }
    filled += static_cast<std::size_t>(got);
  }
  return bytes;
}

}  // namespace hub::os
