// The executable's entry: the elevated helper when the helper switch comes first, else the Hub.
#include <string>
#include <vector>

#include "app/assembly.h"
#include "app/helper_entry.h"

int main(int argc, char** argv) {
  const std::vector<std::string> arguments(argv, argv + argc);
  switch (hub::app::classify_arguments(arguments)) {
    case hub::app::EntryKind::helper:
      return hub::app::run_vst3_helper(arguments[2], arguments[3]) ? 0 : 1;
    case hub::app::EntryKind::helper_bad_args:
      return 1;
    case hub::app::EntryKind::hub:
      break;
  }
  return hub::app::run(arguments);
}
