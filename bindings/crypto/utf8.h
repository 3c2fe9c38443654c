// UTF-8 checks for texts taken from archive bytes.
#pragma once

#include <string>
#include <string_view>

namespace w8 {

// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool isValidUtf8(std::string_view bytes);

// The bytes with every ill-formed sequence replaced by U+FFFD.
std::string lossyUtf8(std::string_view bytes);

}  // namespace w8
