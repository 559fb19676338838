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

# The site's origin: origin | expected to pass
foreach(case IN ITEMS "https://www.example.com|yes" "https://127.0.0.1:8443|yes" "https://www.example.com/|no"
                      "https://www.example.com/hub|no" "http://www.example.com|no" "www.example.com|no")
  string(REPLACE "|" ";" fields "${case}")
  list(GET fields 0 origin)
  list(GET fields 1 expected)
  hub_https_origin_error(reason HUB_SITE_ORIGIN "${origin}")
  if(expected STREQUAL "yes" AND NOT reason STREQUAL "")
    message(FATAL_ERROR "refused ${origin}: ${reason}")
  elseif(expected STREQUAL "no" AND NOT reason MATCHES "^HUB_SITE_ORIGIN must be")
    message(FATAL_ERROR "accepted ${origin}")
  endif()
endforeach()
