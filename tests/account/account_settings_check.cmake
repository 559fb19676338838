# The build's checks of the account settings: run with `cmake -P`; fails on the first wrong verdict.
include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/account_settings.cmake)

set(good_key "sb_publishable_ostrevan_hub_placeholder_key_00")
# url | key | expected to pass
set(cases
    "https://accounts.example.com|${good_key}|yes"
    "https://127.0.0.1:8443|${good_key}|yes"
    "https://accounts.example.com/|${good_key}|no"
    "https://accounts.example.com/auth|${good_key}|no"
    "http://accounts.example.com|${good_key}|no"
    "accounts.example.com|${good_key}|no"
    "https://accounts.example.com|sb_publishable_ostrevan_hub_default|no"
    "https://accounts.example.com|sb_publishable_ostrevan_hub_placeholder_key_000|no"
    "https://accounts.example.com|sb_publishable_ostrevan-hub_placeholder_key_00|no"
    "https://accounts.example.com|sb_secret_xxxx_ostrevan_hub_placeholder_key_00|no")
foreach(case IN LISTS cases)
  string(REPLACE "|" ";" fields "${case}")
  list(GET fields 0 url)
  list(GET fields 1 key)
  list(GET fields 2 expected)
  hub_account_settings_error(reason "${url}" "${key}")
  if(expected STREQUAL "yes" AND NOT reason STREQUAL "")
    message(FATAL_ERROR "refused ${url} ${key}: ${reason}")
  elseif(expected STREQUAL "no" AND reason STREQUAL "")
    message(FATAL_ERROR "accepted ${url} ${key}")
  endif()
endforeach()
