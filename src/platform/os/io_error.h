// The one-line display text of a failed file-system or system call. Pure; any thread; never fails.
#pragma once

#include <string>
#include <system_error>

namespace hub::os {

// For an operating-system error (system or generic category): the system's message for the number,
// trailing white space removed, then " (os error ", the number and ")", e.g.
// "No such file or directory (os error 2)". For any other error: its own description.
std::string io_error_text(const std::error_code& error);

// The same text for a bare errno value.
std::string io_error_text(int errno_value);

}  // namespace hub::os
