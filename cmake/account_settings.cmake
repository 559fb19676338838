# The account service's settings as the build takes them: the base address is an https origin (no
# path, no trailing slash) and the publishable key is the service's 15-character prefix followed by
# 31 letters, digits or underscores.

# hub_account_settings_error(<out> <url> <key>): sets <out> to the reason the settings are refused,
# or to an empty text when both are well-formed.
function(hub_account_settings_error out url key)
  set(reason "")
  string(LENGTH "${key}" key_length)
  if(NOT url MATCHES "^https://[A-Za-z0-9.-]+(:[0-9]+)?$")
    set(reason "HUB_ACCOUNT_URL must be an https origin without a path or a trailing slash, not \"${url}\"")
  elseif(NOT key MATCHES "^sb_publishable_[A-Za-z0-9_]*$" OR NOT key_length EQUAL 46)
    set(reason "HUB_ACCOUNT_PUBLISHABLE_KEY must be sb_publishable_ followed by 31 letters, digits or underscores")
  endif()
  set(${out} "${reason}" PARENT_SCOPE)
endfunction()
