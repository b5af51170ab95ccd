# Include right after find_package(Drogon). The framework's FindFilesystem module restores
# CMAKE_CXX_STANDARD as defined but empty, which every later target would take as an invalid
# standard; the project's targets ask for their own standard instead (projectDefaults).
if(DEFINED CMAKE_CXX_STANDARD AND CMAKE_CXX_STANDARD STREQUAL "")
  unset(CMAKE_CXX_STANDARD)
endif()
