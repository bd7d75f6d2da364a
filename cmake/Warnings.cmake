# Warnings for the project's own code only; linked PRIVATE by every target.
option(INSPECTOR_WERROR "Treat compiler warnings as errors" OFF)

add_library(inspector_warnings INTERFACE)
target_compile_options(inspector_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow=local -Wnon-virtual-dtor -Wold-style-cast
  -Wcast-align -Wunused -Woverloaded-virtual -Wnull-dereference -Wformat=2
  -Wimplicit-fallthrough)
if(INSPECTOR_WERROR)
  target_compile_options(inspector_warnings INTERFACE -Werror)
endif()
