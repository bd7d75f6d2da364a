# The version text of --version: the project's version and the source
# revision. The revision is read by `git describe` at every build (so a new
# commit shows without reconfiguring) when the source tree is a git checkout
# of its own, and left out otherwise; -DINSPECTOR_REVISION=... sets it by
# hand, for builds from an exported tree. The generated source is rewritten
# only when its text changes, so an unchanged revision rebuilds nothing.
set(INSPECTOR_REVISION "" CACHE STRING "Source revision shown by --version (empty: ask git)")
find_package(Git QUIET)

set(INSPECTOR_VERSION_SOURCE ${PROJECT_BINARY_DIR}/generated/version.cpp)
add_custom_target(inspector_version_source
  BYPRODUCTS ${INSPECTOR_VERSION_SOURCE}
  COMMAND ${CMAKE_COMMAND}
    -DSOURCE_DIR=${PROJECT_SOURCE_DIR}
    -DOUTPUT=${INSPECTOR_VERSION_SOURCE}
    -DVERSION=${PROJECT_VERSION}
    -DREVISION=${INSPECTOR_REVISION}
    -DGIT=${GIT_EXECUTABLE}
    -P ${PROJECT_SOURCE_DIR}/cmake/WriteVersion.cmake
  COMMENT "Reading the source revision"
  VERBATIM)

add_library(inspector_version STATIC ${INSPECTOR_VERSION_SOURCE})
add_dependencies(inspector_version inspector_version_source)
target_link_libraries(inspector_version PRIVATE inspector_warnings)
