# Turns the crypto build settings (top-level cache variables) into a header in
# the build tree. The source tree holds no key: the header is generated from
# the file that W8_EMBEDDED_X25519_KEY_FILE names. A JSON file beside the
# module tells the JavaScript tests the digest settings and whether the
# embedded key is the published test key; it holds no key bytes.

function(w8_printable_ascii variable expected_length)
  string(LENGTH "${${variable}}" length)
  if(NOT length EQUAL expected_length OR NOT "${${variable}}" MATCHES "^[ -~]+$")
    message(FATAL_ERROR "${variable} must be ${expected_length} printable ASCII character(s)")
  endif()
endfunction()

# "a1" -> "97, 49" (decimal character codes, usable in C and in JSON).
function(w8_char_codes text out)
  set(codes "")
  string(LENGTH "${text}" length)
  math(EXPR last "${length} - 1")
  foreach(i RANGE ${last})
    string(SUBSTRING "${text}" ${i} 1 char)
    string(HEX "${char}" hex)
    math(EXPR code "0x${hex}")
    list(APPEND codes ${code})
  endforeach()
  list(JOIN codes ", " joined)
  set(${out} "${joined}" PARENT_SCOPE)
endfunction()

w8_printable_ascii(W8_DIGEST_PREFIX 2)
w8_printable_ascii(W8_DIGEST_DEFAULT_SALT 1)
w8_char_codes("${W8_DIGEST_PREFIX}" W8_DIGEST_PREFIX_CODES)
w8_char_codes("${W8_DIGEST_DEFAULT_SALT}" W8_DIGEST_DEFAULT_SALT_CODES)

if(NOT EXISTS "${W8_EMBEDDED_X25519_KEY_FILE}")
  message(FATAL_ERROR "W8_EMBEDDED_X25519_KEY_FILE: no such file: ${W8_EMBEDDED_X25519_KEY_FILE}")
endif()
file(READ "${W8_EMBEDDED_X25519_KEY_FILE}" key_hex HEX)
string(LENGTH "${key_hex}" key_hex_length)
if(NOT key_hex_length EQUAL 144)
  message(FATAL_ERROR "W8_EMBEDDED_X25519_KEY_FILE must hold exactly 72 bytes (24-byte nonce, 48 sealed bytes)")
endif()
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1, " W8_EMBEDDED_X25519_KEY_BYTES "${key_hex}")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${W8_EMBEDDED_X25519_KEY_FILE}")

file(REAL_PATH "${W8_EMBEDDED_X25519_KEY_FILE}" configured_key)
file(REAL_PATH "${W8_TEST_X25519_KEY_FILE}" test_key)
if(configured_key STREQUAL test_key)
  set(W8_EMBEDDED_KEY_IS_TEST_KEY true)
  message(WARNING "W8_EMBEDDED_X25519_KEY_FILE is the published TEST key: anyone can open it. "
                  "Configure a deployment's own sealed key for a release build.")
else()
  set(W8_EMBEDDED_KEY_IS_TEST_KEY false)
endif()

set(W8_SETTINGS_INCLUDE_DIR ${CMAKE_CURRENT_BINARY_DIR}/generated)
configure_file(${CMAKE_CURRENT_LIST_DIR}/build_settings.h.in
               ${W8_SETTINGS_INCLUDE_DIR}/crypto/build_settings.h @ONLY)
configure_file(${CMAKE_CURRENT_LIST_DIR}/test_settings.json.in
               ${PROJECT_BINARY_DIR}/w8_test_settings.json @ONLY)
