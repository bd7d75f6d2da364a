# INSPECTOR_FUZZ=ON builds the libFuzzer targets under fuzz/ (and everything
# they link) with clang, AddressSanitizer, UBSan and coverage instrumentation.
# Configure with CC=clang CXX=clang++ in a build directory of its own.
option(INSPECTOR_FUZZ "Build the libFuzzer targets (clang only)" OFF)

if(INSPECTOR_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "INSPECTOR_FUZZ needs clang: configure with CXX=clang++")
  endif()
  if(NOT INSPECTOR_SANITIZE STREQUAL "")
    message(FATAL_ERROR "INSPECTOR_FUZZ brings its own sanitizers; leave INSPECTOR_SANITIZE empty")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()
