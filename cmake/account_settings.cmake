# The site's and the account service's settings as the build takes them: the base address is an https origin (no
# path, no trailing slash) and the publishable key is the service's 15-character prefix followed by
# 31 letters, digits or underscores.

# hub_https_origin_error(<out> <setting> <value>): sets <out> to the reason the origin setting is
# refused, or to an empty text when it is an https origin without a path or a trailing slash.
function(hub_https_origin_error out setting value)
  set(reason "")
  if(NOT value MATCHES "^https://[A-Za-z0-9.-]+(:[0-9]+)?$")
    set(reason "${setting} must be an https origin without a path or a trailing slash, not \"${value}\"")
  endif()
  set(${out} "${reason}" PARENT_SCOPE)
endfunction()

# hub_account_settings_error(<out> <url> <key>): sets <out> to the reason the settings are refused,
# or to an empty text when both are well-formed.
function(hub_account_settings_error out url key)
  string(LENGTH "${key}" key_length)
  hub_https_origin_error(reason HUB_ACCOUNT_URL "${url}")
  if(reason)
  elseif(NOT key MATCHES "^sb_publishable_[A-Za-z0-9_]*$" OR NOT key_length EQUAL 46)
    set(reason "HUB_ACCOUNT_PUBLISHABLE_KEY must be sb_publishable_ followed by 31 letters, digits or underscores")
  endif()
  set(${out} "${reason}" PARENT_SCOPE)
endfunction()
