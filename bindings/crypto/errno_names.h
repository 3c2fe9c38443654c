// The names and short descriptions of errno values as the Linux kernel's
// errno list gives them (not the C library's strerror texts, which differ:
// ELOOP is "Too many symbolic links encountered" here).
#pragma once

#include <string>

namespace w8 {

// "NAME: description", or "UnknownErrno: Unknown errno" for a value the
// list does not name.
std::string errnoText(int value);

// How many values the list names.
int errnoNameCount();

}  // namespace w8
