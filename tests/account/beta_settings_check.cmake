# The build's check of the beta plan key: run with `cmake -P`; fails on the first wrong verdict.
cmake_policy(SET CMP0007 NEW)
include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/beta_settings.cmake)

# key | expected to pass
set(cases
    "uFz+895DZ5QXKCzbnfh3GEl0RQoOlQAeQYVfYY5856Y=|yes"
    "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=|yes"
    "uFz+895DZ5QXKCzbnfh3GEl0RQoOlQAeQYVfYY5856Y|no"
    "uFz+895DZ5QXKCzbnfh3GEl0RQoOlQAeQYVfYY5856Z=|no"
    "uFz-895DZ5QXKCzbnfh3GEl0RQoOlQAeQYVfYY5856Y=|no"
    "uFz+895DZ5QXKCzbnfh3GEl0RQoOlQAeQYVfYY5856=|no"
    "uFz+895DZ5QXKCzbnfh3GEl0RQoOlQAeQYVfYY5856YA=|no"
    "uFz+895DZ5QXKCzbnfh3GEl0RQoOlQAeQYVfYY585Y==|no"
    " uFz+895DZ5QXKCzbnfh3GEl0RQoOlQAeQYVfYY5856Y=|no"
    "|no")
foreach(case IN LISTS cases)
  string(REPLACE "|" ";" fields "${case}")
  list(GET fields 0 key)
  list(GET fields 1 expected)
  hub_beta_pubkey_error(reason "${key}")
  if(expected STREQUAL "yes" AND NOT reason STREQUAL "")
    message(FATAL_ERROR "refused ${key}: ${reason}")
  elseif(expected STREQUAL "no" AND reason STREQUAL "")
    message(FATAL_ERROR "accepted \"${key}\"")
  endif()
endforeach()
