// Password sign-in and session renewal: each builds the JSON body of one token request and hands it
// to request_token. Blocking (one HTTPS exchange): the blocking pool runs them. No state, no lock.
// They must never: alter the arguments (no trimming, no lower-casing), join strings into JSON, or put
// the password or a token into a sentence.
#pragma once

#include <string_view>

#include "account/account_requests.h"

namespace hub::account {

// {"email":…,"password":…} with grant type "password".
Result<Session> sign_in_with_password(std::string_view email, std::string_view password,
                                      const AccountOptions& options = AccountOptions::product());

// {"refresh_token":…} with grant type "refresh_token".
Result<Session> refresh_session(std::string_view refresh_token,
                                const AccountOptions& options = AccountOptions::product());

}  // namespace hub::account
