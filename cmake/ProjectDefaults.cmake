# What every target of the project's own code gets: C++17, warnings and, in a sanitizer build, the
# sanitizer. The framework's headers come in through imported targets and count as system
# headers, so their warnings stay out. The presets make warnings errors, through
# CMAKE_COMPILE_WARNING_AS_ERROR, which --compile-no-warning-as-error turns off for a newer
# compiler that warns where ours does not.
set(TEST_MAIN_SANITIZER "" CACHE STRING "Sanitizer for the project's own targets: thread, address or empty")
set_property(CACHE TEST_MAIN_SANITIZER PROPERTY STRINGS "" thread address)

function(projectDefaults target)
  target_compile_features(${target} PRIVATE cxx_std_17)
  set_target_properties(${target} PROPERTIES CXX_EXTENSIONS OFF)
  if(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
    target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow -Wconversion)
  endif()
  if(TEST_MAIN_SANITIZER STREQUAL "thread")
    target_compile_options(${target} PRIVATE -fsanitize=thread)
    target_link_options(${target} PRIVATE -fsanitize=thread)
  elseif(TEST_MAIN_SANITIZER STREQUAL "address")
    target_compile_options(${target} PRIVATE -fsanitize=address,undefined -fno-omit-frame-pointer
                                             -fno-sanitize-recover=undefined)
    target_link_options(${target} PRIVATE -fsanitize=address,undefined)
    # GCC's flow analysis under these sanitizers warns falsely in libstdc++'s <regex>; the plain
    # builds keep the warning.
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      target_compile_options(${target} PRIVATE -Wno-maybe-uninitialized)
    endif()
  elseif(NOT TEST_MAIN_SANITIZER STREQUAL "")
    message(FATAL_ERROR "TEST_MAIN_SANITIZER must be thread, address or empty")
  endif()
endfunction()
