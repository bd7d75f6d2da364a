# INSPECTOR_SANITIZE=address builds everything with AddressSanitizer and
# UndefinedBehaviorSanitizer; INSPECTOR_SANITIZE=thread with ThreadSanitizer.
# Both at -O1 -g (after the build type's own flags, so -O1 wins): the
# sanitizers find the same faults there, and the build costs far less.
# -fno-var-tracking keeps the debug information the reports use (functions,
# files, lines, types) and drops only the location lists of optimised-out
# variables, a third of these builds' compile time.
set(INSPECTOR_SANITIZE "" CACHE STRING "Sanitizer build: empty, address or thread")

if(INSPECTOR_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all -O1 -g
                      -fno-var-tracking -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
elseif(INSPECTOR_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -O1 -g -fno-var-tracking -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT INSPECTOR_SANITIZE STREQUAL "")
  message(FATAL_ERROR "INSPECTOR_SANITIZE must be empty, address or thread")
endif()
