# 32-bit ARM (hard-float) build with Debian's cross compiler. The binaries
# run under qemu-user with the cross sysroot as its loader prefix; CTest and
# the test discovery start them through that emulator. qemu-user raises
# SIGBUS on the misaligned multi-word loads the target faults on, so the
# alignment the engine relies on is checked too.
set(W8_CROSS_TRIPLE arm-linux-gnueabihf)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
set(CMAKE_SYSTEM_PROCESSOR arm)
find_program(W8_QEMU_ARM NAMES qemu-arm-static qemu-arm REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${W8_QEMU_ARM} -L /usr/arm-linux-gnueabihf)
