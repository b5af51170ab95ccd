# Warnings as errors for the project's own targets only; the framework's headers come in through
# imported targets and are treated as system headers.
function(projectWarnings target)
  if(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
    target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Werror)
  endif()
endfunction()
