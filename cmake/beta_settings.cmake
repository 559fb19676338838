# The beta plan key as the build takes it: one Ed25519 public key (32 bytes) written as 44 characters of
# standard base64 with canonical padding (the last character before "=" carries no stray bits).

# hub_beta_pubkey_error(<out> <key>): sets <out> to the reason the key is refused, or to an empty text
# when it is well-formed.
function(hub_beta_pubkey_error out key)
  set(reason "")
  string(LENGTH "${key}" key_length)
  if(NOT key MATCHES "^[A-Za-z0-9+/]+[AEIMQUYcgkosw048]=$" OR NOT key_length EQUAL 44)
    set(reason "HUB_BETA_PUBKEY must be 44 characters of standard base64 with canonical padding, not \"${key}\"")
  endif()
  set(${out} "${reason}" PARENT_SCOPE)
endfunction()
