# Include right before find_package(Drogon). find_package keeps the package directories it found
# in the cache, so a configure with another CMAKE_PREFIX_PATH in an existing tree would go on
# using the old framework: forget them when the prefix path changes, so that the framework asked
# for is the one found. A first configure keeps a Drogon_DIR given on its command line.
if(DEFINED TEST_MAIN_FRAMEWORK_SEARCHED_IN AND NOT "${CMAKE_PREFIX_PATH}" STREQUAL "${TEST_MAIN_FRAMEWORK_SEARCHED_IN}")
  unset(Drogon_DIR CACHE)
  unset(Trantor_DIR CACHE)
endif()
set(TEST_MAIN_FRAMEWORK_SEARCHED_IN "${CMAKE_PREFIX_PATH}" CACHE INTERNAL "CMAKE_PREFIX_PATH of the last search for the framework")
