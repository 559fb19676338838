// The executable's entry: the elevated helper when the helper switch comes first, else the Hub.
#include <string>
#include <vector>

#include "app/assembly.h"
#include "app/helper_entry.h"

int main(int argc, char** argv) {
  const std::vector<std::string> arguments(argv, argv + argc);
  if (const auto helper_exit = hub::app::run_helper_entry(arguments)) return *helper_exit;
  return hub::app::run(arguments);
}
