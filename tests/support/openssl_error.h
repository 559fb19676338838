// The reason OpenSSL gives for its last failure on this thread, for the test servers' errors. Test code
// only; header only (links libcrypto).
#pragma once

#include <openssl/err.h>

#include <string>

namespace hub::test {

// The oldest error queued on this thread, in OpenSSL's words (the queue is emptied), or a note that
// none was queued.
inline std::string openssl_error() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "OpenSSL queued no error";
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

}  // namespace hub::test
