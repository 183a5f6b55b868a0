# Dependencies of the Windows build. Debian packages them for the build machine or as mingw
# libraries; nothing is fetched.

# nlohmann/json is header-only. Its Debian headers sit in /usr/include beside the build machine's
# C library, which must stay out of a mingw build: a folder of its own shows only them.
set(_third_party ${CMAKE_BINARY_DIR}/third-party)
file(MAKE_DIRECTORY ${_third_party})
if(NOT EXISTS ${_third_party}/nlohmann)
  file(CREATE_LINK /usr/include/nlohmann ${_third_party}/nlohmann SYMBOLIC)
endif()
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
set_target_properties(nlohmann_json::nlohmann_json PROPERTIES
                      INTERFACE_SYSTEM_INCLUDE_DIRECTORIES ${_third_party}
                      INTERFACE_INCLUDE_DIRECTORIES ${_third_party})

# libgcrypt and libgpg-error from the mingw packages, linked statically.
find_library(GCRYPT_STATIC NAMES libgcrypt.a REQUIRED)
find_library(GPG_ERROR_STATIC NAMES libgpg-error.a REQUIRED)
set(GCRYPT_LIBRARY ${GCRYPT_STATIC} ${GPG_ERROR_STATIC} ws2_32)

# GoogleTest from its Debian sources, built with this toolchain.
if(QUORVEL_TESTS)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(gtest_disable_pthreads OFF CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
endif()

# ctest runs the cross-built tests under Wine, in a prefix of this build folder.
if(CMAKE_CROSSCOMPILING)
  set(QUORVEL_WINE_DIR ${CMAKE_BINARY_DIR}/wine)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tests/e2e/wine.py
      run ${QUORVEL_WINE_DIR})
endif()
