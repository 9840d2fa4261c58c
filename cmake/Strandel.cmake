# Build helpers shared by every module.

set(STRANDEL_WARNINGS -Wall -Wextra -Wconversion -Wsuggest-override -Wold-style-cast)
# clang's -Wconversion also means -Wsign-conversion, which GCC's does not:
# the same warning set on both compilers (the musl builds use clang).
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  list(APPEND STRANDEL_WARNINGS -Wno-sign-conversion)
endif()
if(STRANDEL_WERROR)
  list(APPEND STRANDEL_WARNINGS -Werror)
endif()

# Sanitizer builds: every report is fatal (UBSan would otherwise print and
# carry on, and the test would pass), so a finding always fails the run.
if(STRANDEL_SANITIZE)
  add_compile_options(-fsanitize=${STRANDEL_SANITIZE} -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=${STRANDEL_SANITIZE} -fno-sanitize-recover=all)
  # GCC 12 warns (-Wtsan) that ThreadSanitizer ignores std::atomic_thread_fence,
  # which Boost.Asio's headers use around handlers it runs inline on the
  # calling thread. Not our code and no cross-thread ordering rests on it;
  # without this the -Werror build of everything using Asio fails.
  if(STRANDEL_SANITIZE MATCHES "thread" AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU"
     AND CMAKE_CXX_COMPILER_VERSION VERSION_GREATER_EQUAL 12)
    list(APPEND STRANDEL_WARNINGS -Wno-tsan)
  endif()
endif()

# strandel_module(<name> SOURCES ... DEPS ...) : static library strandel_<name>,
# include root is src/ so headers are included as "base/json.h".
function(strandel_module name)
  cmake_parse_arguments(M "" "" "SOURCES;DEPS" ${ARGN})
  add_library(strandel_${name} STATIC ${M_SOURCES})
  target_include_directories(strandel_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_compile_options(strandel_${name} PRIVATE ${STRANDEL_WARNINGS})
  target_link_libraries(strandel_${name} PUBLIC ${M_DEPS})
endfunction()

# strandel_test(<name> SOURCES ... DEPS ...) : one gtest executable per module.
function(strandel_test name)
  cmake_parse_arguments(T "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name}_test ${T_SOURCES})
  target_compile_options(${name}_test PRIVATE ${STRANDEL_WARNINGS} -Wno-conversion)
  target_include_directories(${name}_test PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name}_test PRIVATE ${T_DEPS} strandel_testutil GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name}_test PRIVATE
    STRANDEL_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    STRANDEL_BINARY_DIR="${PROJECT_BINARY_DIR}")
  gtest_discover_tests(${name}_test DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endfunction()

# The same with every *.cpp of the calling folder, so several people can add
# files to one module without touching its build file.
function(strandel_glob_module name)
  cmake_parse_arguments(M "" "" "DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  strandel_module(${name} SOURCES ${srcs} DEPS ${M_DEPS})
endfunction()

function(strandel_glob_test name)
  cmake_parse_arguments(T "" "" "DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  if(srcs)
    strandel_test(${name} SOURCES ${srcs} DEPS ${T_DEPS})
  endif()
endfunction()

# Size-conscious release builds (the device has a few MiB of flash). Only
# MinSizeRel gets these, so the default, Debug and sanitizer builds keep
# their flags. MinSizeRel already compiles with -Os.
# - one section per function and object, so the linker drops what is unused;
# - hidden visibility: nothing is exported from the executable, which on MIPS
#   otherwise puts every (long, mangled) C++ name into the dynamic symbol
#   table and calls them through the GOT;
# - no PIE: position-independent MIPS code loads every address through the
#   GOT, plain code is markedly smaller; on MIPS, -mno-shared -mplt go the
#   rest of the way (absolute addresses for our own code and data, calls
#   into shared libraries through a PLT instead of the GOT): about 12 %
#   less code there;
# - the executable stripped.
if(CMAKE_BUILD_TYPE STREQUAL "MinSizeRel" AND NOT STRANDEL_SANITIZE AND NOT STRANDEL_FUZZ)
  add_compile_options(-ffunction-sections -fdata-sections -fvisibility=hidden
                      -fvisibility-inlines-hidden -fno-pie)
  # GCC only: clang has no -mplt, and in the static musl builds there are no
  # shared libraries to call.
  if(CMAKE_SYSTEM_PROCESSOR MATCHES "^mips" AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    add_compile_options(-mno-shared -mplt)
  endif()
  add_link_options(-no-pie -Wl,--gc-sections -Wl,-O1)
  # Dynamic builds only: a static executable has no libraries to skip and no
  # dynamic symbol table to keep their names out of (and Zig's linker
  # refuses both options).
  if(NOT STRANDEL_STATIC)
    add_link_options(-Wl,--as-needed -Wl,--exclude-libs,ALL)
  endif()
  set(STRANDEL_STRIP_LINK_OPTIONS -s)
endif()

# Fuzz builds instrument every library, not only the fuzz programs, so the
# fuzzer sees coverage and sanitizer reports inside the modules.
if(STRANDEL_FUZZ)
  # Undefined behaviour must stop the run like a crash, or the fuzzer only
  # prints it and carries on.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined -fno-sanitize-recover=all)
endif()

# Every module library built so far except the entry point, for programs
# (fuzzers, benchmarks) that exercise several modules.
function(strandel_module_libraries out)
  set(libs)
  foreach(m IN LISTS STRANDEL_MODULES)
    if(TARGET strandel_${m} AND NOT m STREQUAL "app")
      list(APPEND libs strandel_${m})
    endif()
  endforeach()
  set(${out} ${libs} PARENT_SCOPE)
endfunction()
