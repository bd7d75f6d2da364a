# INSPECTOR_SANITIZE=address builds everything with AddressSanitizer and
# UndefinedBehaviorSanitizer; INSPECTOR_SANITIZE=thread with ThreadSanitizer.
# The tool's code at -O1 (after the build type's own flags, so -O1 wins): the
# sanitizers find the same faults there, and the build costs far less. -g1
# keeps what the reports print (functions, files, lines) and drops the type
# and variable information only a debugger reads.
#
# The test code (INSPECTOR_TEST_COMPILE_OPTIONS: the test binaries, their
# precompiled header and support library) at -O0: it is instrumented all the
# same, it only drives the code under test, and it is most of these builds.
set(INSPECTOR_SANITIZE "" CACHE STRING "Sanitizer build: empty, address or thread")
set(INSPECTOR_TEST_COMPILE_OPTIONS "")

if(INSPECTOR_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all -O1 -g1
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
  set(INSPECTOR_TEST_COMPILE_OPTIONS -O0)
elseif(INSPECTOR_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -O1 -g1 -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
  set(INSPECTOR_TEST_COMPILE_OPTIONS -O0)
elseif(NOT INSPECTOR_SANITIZE STREQUAL "")
  message(FATAL_ERROR "INSPECTOR_SANITIZE must be empty, address or thread")
endif()
