/*
 * Checks the text made from an error: system errors give their message and number, others only
 * their own message.
 */
#include "platform/os/io_error.h"

#include <errno.h>
#include <gtest/gtest.h>

#include <future>

namespace hub::os {
namespace {

TEST(IoErrorText, OsErrorsGiveTheSystemMessageAndTheNumber) {
  EXPECT_EQ(io_error_text(ENOENT), "No such file or directory (os error 2)");
  EXPECT_EQ(io_error_text(std::error_code(EACCES, std::system_category())),
            "Permission denied (os error 13)");
  // A generic-category code gets the number too: cross_device_link is EXDEV, 18 on Linux.
  EXPECT_EQ(io_error_text(std::make_error_code(std::errc::cross_device_link)),
            "Invalid cross-device link (os error 18)");
  EXPECT_EQ(io_error_text(9999), "Unknown error 9999 (os error 9999)");
}

TEST(IoErrorText, OtherErrorsGiveTheirOwnDescription) {
  // Values of the future category are not errno numbers, so none may appear as an OS error.
  const auto error = std::make_error_code(std::future_errc::broken_promise);
  EXPECT_EQ(io_error_text(error), error.message());
  EXPECT_EQ(io_error_text(error).find("os error"), std::string::npos);
}

}  // namespace
}  // namespace hub::os
