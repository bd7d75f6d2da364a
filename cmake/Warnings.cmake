# Warnings for the project's own code only; linked PRIVATE by every target.
option(INSPECTOR_WERROR "Treat compiler warnings as errors" OFF)

add_library(inspector_warnings INTERFACE)
target_compile_options(inspector_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wnon-virtual-dtor -Wold-style-cast
  -Wcast-align -Wunused -Woverloaded-virtual -Wnull-dereference -Wformat=2
  -Wimplicit-fallthrough)
# Shadowing of locals by locals; clang (fuzz builds) spells it differently.
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  target_compile_options(inspector_warnings INTERFACE -Wshadow-uncaptured-local)
else()
  target_compile_options(inspector_warnings INTERFACE -Wshadow=local)
endif()
if(INSPECTOR_WERROR)
  target_compile_options(inspector_warnings INTERFACE -Werror)
endif()
