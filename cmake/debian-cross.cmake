# What the cross toolchain files share: Debian's cross compiler for the
# target triple W8_CROSS_TRIPLE, with the target's libraries and headers
# under /usr/${W8_CROSS_TRIPLE}.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${W8_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${W8_CROSS_TRIPLE}-g++)
set(CMAKE_FIND_ROOT_PATH /usr/${W8_CROSS_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
