# 32-bit little-endian MIPS (the access points and switches the agent runs on).
# Debian's cross compiler plus a sysroot unpacked from Debian's mipsel
# packages (scripts/mips-sysroot); tests run under qemu-user.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR mips)
set(CMAKE_LIBRARY_ARCHITECTURE mipsel-linux-gnu)
set(CMAKE_C_COMPILER mipsel-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER mipsel-linux-gnu-g++)

if(NOT STRANDEL_MIPS_SYSROOT)
  set(STRANDEL_MIPS_SYSROOT "${CMAKE_BINARY_DIR}/sysroot")
endif()
set(STRANDEL_MIPS_SYSROOT "${STRANDEL_MIPS_SYSROOT}" CACHE PATH "Unpacked mipsel sysroot")
set(CMAKE_SYSROOT "${STRANDEL_MIPS_SYSROOT}")
set(CMAKE_FIND_ROOT_PATH "${STRANDEL_MIPS_SYSROOT}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-mipsel -L "${STRANDEL_MIPS_SYSROOT}")
