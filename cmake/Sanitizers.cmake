# INSPECTOR_SANITIZE=address builds everything with AddressSanitizer and
# UndefinedBehaviorSanitizer; INSPECTOR_SANITIZE=thread with ThreadSanitizer.
set(INSPECTOR_SANITIZE "" CACHE STRING "Sanitizer build: empty, address or thread")

if(INSPECTOR_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
elseif(INSPECTOR_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT INSPECTOR_SANITIZE STREQUAL "")
  message(FATAL_ERROR "INSPECTOR_SANITIZE must be empty, address or thread")
endif()
