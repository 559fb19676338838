// Opening addresses and folders in the user's own applications, through `xdg-open`.
//
// The child always gets an argument vector (posix_spawn, never a shell string), so no address or
// path is ever interpreted by a shell; it is reaped by a detached thread without blocking the caller.
// Any thread. It never waits for the opened application.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/result.h"

namespace hub::os {

// Starts a program with this argument vector (argv[0] is looked up in PATH) and does not wait.
using Spawner = std::function<Result<void>(const std::vector<std::string>& argv)>;

// The real spawner: posix_spawnp, reaped on a detached thread (reap_when_ended). Fails with
// "Cannot start {program}: {system error}"; once the program has started it succeeds.
Result<void> spawn_detached(const std::vector<std::string>& argv);

// Opens an address (http, https, mailto or tel; the scheme is compared without letter case) in the
// system's handler. Other schemes fail with address_not_openable_sentence.
Result<void> open_url(std::string_view address, const Spawner& spawn = spawn_detached);

// Opens a folder in the file manager. Fails with "{path} is not a folder." when the path does not
// name a folder (a link to a folder counts). The path is made absolute so it can never read as an
// option of xdg-open.
Result<void> open_folder(std::string_view path, const Spawner& spawn = spawn_detached);

inline constexpr std::string_view address_not_openable_sentence =
    "Only web, e-mail and telephone addresses can be opened.";

}  // namespace hub::os
