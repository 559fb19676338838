// Inside platform/os only: the FileStatus of a stat record, shared by the seam and the descriptor calls.
#pragma once

#include <sys/stat.h>

#include "platform/os/file_ops.h"

namespace hub::os::detail {

FileStatus status_from(const struct stat& info);

}  // namespace hub::os::detail
