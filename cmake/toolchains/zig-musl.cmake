# Static musl builds with the pinned Zig toolchain (clang, libc++, musl):
# 32-bit big-endian MIPS (the switches), little-endian MIPS (the access
# points) and x86-64 (to measure the static agent natively). Set
# STRANDEL_TRIPLE to mips-linux-musl, mipsel-linux-musl or x86_64-linux-musl;
# scripts/musl-deps builds the target's OpenSSL, zlib and GoogleTest into
# STRANDEL_MUSL_PREFIX, scripts/zig-toolchain the compiler wrappers into
# STRANDEL_ZIG_WRAP. `make cross-test-<triple>` sets all three.
set(CMAKE_SYSTEM_NAME Linux)
foreach(v STRANDEL_TRIPLE STRANDEL_MUSL_PREFIX STRANDEL_ZIG_WRAP)
  if(NOT ${v} AND DEFINED ENV{${v}})
    set(${v} "$ENV{${v}}")
  endif()
  if(NOT ${v})
    message(FATAL_ERROR "zig-musl toolchain: ${v} is not set")
  endif()
  # try_compile projects see the same values.
  set(ENV{${v}} "${${v}}")
endforeach()
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES STRANDEL_TRIPLE STRANDEL_MUSL_PREFIX STRANDEL_ZIG_WRAP)

string(REGEX MATCH "^[^-]+" STRANDEL_ARCH "${STRANDEL_TRIPLE}")
if(STRANDEL_ARCH STREQUAL "mipsel" OR STRANDEL_ARCH STREQUAL "mips")
  set(CMAKE_SYSTEM_PROCESSOR mips)
  set(CMAKE_CROSSCOMPILING_EMULATOR qemu-${STRANDEL_ARCH})
else()
  set(CMAKE_SYSTEM_PROCESSOR ${STRANDEL_ARCH})
endif()

set(CMAKE_C_COMPILER "${STRANDEL_ZIG_WRAP}/${STRANDEL_TRIPLE}-cc")
set(CMAKE_CXX_COMPILER "${STRANDEL_ZIG_WRAP}/${STRANDEL_TRIPLE}-c++")
set(CMAKE_AR "${STRANDEL_ZIG_WRAP}/${STRANDEL_TRIPLE}-ar" CACHE FILEPATH "")
set(CMAKE_RANLIB "${STRANDEL_ZIG_WRAP}/${STRANDEL_TRIPLE}-ranlib" CACHE FILEPATH "")
# musl takes every thread's default stack from the executable's PT_GNU_STACK
# size, and Zig writes 16 MiB there (capped to 8 MiB by musl) unless told:
# 8 MiB of address space per idle thread on a 32-bit device. The agent's
# size (app/memory.h, kThreadStackBytes) goes there instead, for every
# thread, Asio's and the libraries' included, in every program and test.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -Wl,-z,stack-size=262144")
set(STRANDEL_STATIC ON)

# Boost 1.81's ssl_stream befriends async_teardown with a declaration clang
# does not match to its definition once Asio constrains completion tokens
# with C++20 concepts ("'p_' is a private member"); GCC accepts it. Without
# the concepts both read `typename` and agree. Every file of a build sees the
# same definition, Asio's compiled part included.
#
# -fbinutils-version=2.36: each function's exception table is tied to the
# function (SHF_LINK_ORDER), so the linker drops it with an unused function.
# Left at clang's default the linker keeps every table, and with them the
# exception types they name: a stream reader of Boost.JSON's that nothing
# calls kept std::ios::failure, and through it libc++'s iostream and locale
# code, ~200 KB of the static agent. Zig's linker (lld) reads such tables.
set(CMAKE_CXX_FLAGS_INIT "-DBOOST_ASIO_DISABLE_CONCEPTS -fbinutils-version=2.36")

# Libraries, headers and packages only from the target prefixes.
file(STRINGS "${STRANDEL_MUSL_PREFIX}/prefixes" strandel_prefixes)
set(CMAKE_FIND_ROOT_PATH ${strandel_prefixes} "${STRANDEL_MUSL_PREFIX}/boost-include")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
list(GET strandel_prefixes 0 OPENSSL_ROOT_DIR)
list(GET strandel_prefixes 1 ZLIB_ROOT)
list(GET strandel_prefixes 2 strandel_gtest)
set(OPENSSL_USE_STATIC_LIBS TRUE)
set(GTest_DIR "${strandel_gtest}/lib/cmake/GTest" CACHE PATH "")
set(Boost_INCLUDE_DIR "${STRANDEL_MUSL_PREFIX}/boost-include" CACHE PATH "")
set(Boost_NO_BOOST_CMAKE ON)
set(Boost_NO_SYSTEM_PATHS ON)
