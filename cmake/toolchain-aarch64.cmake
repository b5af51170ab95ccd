# Cross-compiles for 64-bit Arm Linux with Debian's aarch64-linux-gnu toolchain, against the
# arm64 libraries of the multiarch system and the framework built by
# "scripts/bootstrap --arch aarch64" (its prefix comes in as FRAMEWORK_PREFIX). It exists so that
# CI proves the program and its tests still build and link for Arm on an x86_64 machine.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

# CMake reads this file again for each try_compile project, where the cache variable is not set:
# hand it down both ways.
if(NOT FRAMEWORK_PREFIX AND DEFINED ENV{TEST_MAIN_AARCH64_FRAMEWORK_PREFIX})
  set(FRAMEWORK_PREFIX "$ENV{TEST_MAIN_AARCH64_FRAMEWORK_PREFIX}")
endif()
if(FRAMEWORK_PREFIX)
  set(ENV{TEST_MAIN_AARCH64_FRAMEWORK_PREFIX} "${FRAMEWORK_PREFIX}")
endif()
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES FRAMEWORK_PREFIX)

# Target libraries, headers and CMake packages come only from the cross sysroot, the multiarch
# arm64 directories under / and the framework's prefix; tools run on the host.
set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu / ${FRAMEWORK_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config runs on the host and would hand find modules (OpenSSL's among them) the host's
# library directory; point it at the arm64 package files only.
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
