// Test configuration only: OSTREVAN_HUB_TRACE_COMMANDS names a file that receives one line per page
// call ("call <command>"), per answer ("answer <command>") and per helper start ("helper <port>"), so
// whole-program tests can see the page talk to the back end and count the helper sessions. Outside the
// test configuration, or with the variable unset, nothing is written. Any thread, any process.
#pragma once

#include <string_view>

namespace hub::app {

void trace_line(std::string_view what, std::string_view subject);

}  // namespace hub::app
