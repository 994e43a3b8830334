# The root key material of the credential encryption is either empty (the
# built-in value is kept) or exactly 32 bytes; anything else stops the
# configure step rather than building a program that ignores it.
# Also runs as a script: cmake -DZEKTOOL_ROOT_KEY_MATERIAL=... -P check_root_key.cmake
string(LENGTH "${ZEKTOOL_ROOT_KEY_MATERIAL}" _zektool_root_key_bytes)
if(NOT _zektool_root_key_bytes EQUAL 0 AND NOT _zektool_root_key_bytes EQUAL 32)
  message(FATAL_ERROR
    "ZEKTOOL_ROOT_KEY_MATERIAL must be empty or exactly 32 bytes; it has ${_zektool_root_key_bytes}")
endif()
