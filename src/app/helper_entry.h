// The executable's entry decision and the elevated helper's entry, shared by the Hub (main.cpp) and the
// test bridge, so that both start the helper the same way when the Hub launches itself with the helper
// switch. Nothing of the application exists in the helper process (no window, no single instance, no
// tray).
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace hub::app {

// What the process is, from its arguments (program path first).
enum class EntryKind {
  hub,              // anything else: the Hub itself
  helper,           // the switch first, then exactly the path of the Hub's socket
  helper_bad_args,  // the switch first with any other count: exit 1 at once
};
EntryKind classify_arguments(const std::vector<std::string>& argv);

// Runs the helper session for the Hub listening on the Unix socket `socket`, the nonce, the Wine prefix
// and the temp folder read from standard input (elevated::run_helper_with_input); true on success.
bool run_vst3_helper(const std::string& socket);

// The first step of every start, the helper's and the Hub's: raises the soft limit of open files to the
// hard one, then gives the process's exit code when its arguments make it the helper (the session has
// then run), or none when the caller goes on to run the application.
std::optional<int> run_helper_entry(const std::vector<std::string>& argv);

}  // namespace hub::app
