# findFramework(): finds drogon 1.7.0 or later (the first release with the test header this
# program is built on), or stops with one line that says where a framework comes from.
macro(findFramework)
  # find_package keeps the package directories it found in the cache, so a configure with another
  # CMAKE_PREFIX_PATH in an existing tree would go on using the old framework: forget them when
  # the prefix path changes, so that the framework asked for is the one found. Package
  # directories given anew on the command line (as scripts/build gives them) are kept.
  if(DEFINED TEST_MAIN_FRAMEWORK_SEARCHED_IN
     AND NOT "${CMAKE_PREFIX_PATH}" STREQUAL "${TEST_MAIN_FRAMEWORK_SEARCHED_IN}"
     AND "${Drogon_DIR}" STREQUAL "${TEST_MAIN_FRAMEWORK_FOUND_IN}")
    unset(Drogon_DIR CACHE)
    unset(Trantor_DIR CACHE)
  endif()
  find_package(Drogon 1.7.0 CONFIG)
  if(NOT Drogon_FOUND)
    message(FATAL_ERROR "No drogon 1.7.0 or later found. scripts/bootstrap provides one and prints "
                        "its prefix: configure with DROGON_PREFIX=<that prefix> cmake --preset NAME, "
                        "or with -DCMAKE_PREFIX_PATH=<your drogon's prefix>.")
  endif()
  set(TEST_MAIN_FRAMEWORK_SEARCHED_IN "${CMAKE_PREFIX_PATH}" CACHE INTERNAL "CMAKE_PREFIX_PATH of the last search for the framework")
  set(TEST_MAIN_FRAMEWORK_FOUND_IN "${Drogon_DIR}" CACHE INTERNAL "Drogon_DIR the last search found")

  # The framework's FindFilesystem module restores CMAKE_CXX_STANDARD as defined but empty, which
  # every later target would take as an invalid standard; the project's targets ask for their own
  # standard instead (projectDefaults).
  if(DEFINED CMAKE_CXX_STANDARD AND CMAKE_CXX_STANDARD STREQUAL "")
    unset(CMAKE_CXX_STANDARD)
  endif()
endmacro()
