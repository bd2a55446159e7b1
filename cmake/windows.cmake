# keplu.exe and the Windows core tests, from windows/CMakeLists.txt: a build
# of its own with the mingw-w64 toolchain, run as a step of this one.
include(ExternalProject)
get_target_property(core_sources keplu_core SOURCES)
set(KEPLU_WINDOWS_EXE ${CMAKE_BINARY_DIR}/keplu.exe)
set(KEPLU_WINDOWS_CORE_TESTS ${CMAKE_BINARY_DIR}/windows/core_tests.exe)
set(KEPLU_WINDOWS_CONSOLE_MODE ${CMAKE_BINARY_DIR}/windows/console_mode.exe)
set(KEPLU_GTEST_SOURCE_DIR /usr/src/googletest CACHE PATH "GoogleTest's sources, for the Windows core tests")
ExternalProject_Add(keplu_windows
  SOURCE_DIR ${PROJECT_SOURCE_DIR}/windows
  BINARY_DIR ${CMAKE_BINARY_DIR}/windows/build
  # The host's compiler and linker flags (CFLAGS, CXXFLAGS, LDFLAGS, as
  # dpkg-buildflags sets them) are for the host's compiler: the cross build
  # takes none of them.
  CMAKE_COMMAND ${CMAKE_COMMAND} -E env --unset=CFLAGS --unset=CXXFLAGS --unset=CPPFLAGS
    --unset=LDFLAGS ${CMAKE_COMMAND}
  CMAKE_ARGS -DCMAKE_TOOLCHAIN_FILE=${PROJECT_SOURCE_DIR}/cmake/mingw-w64.cmake
    -DCMAKE_BUILD_TYPE=MinSizeRel -Wno-dev -Wno-deprecated
  CMAKE_CACHE_ARGS
    -DKEPLU_SOURCE_DIR:PATH=${PROJECT_SOURCE_DIR}
    -DKEPLU_OUTPUT_DIR:PATH=${CMAKE_BINARY_DIR}
    -DKEPLU_CORE_SOURCES:STRING=${core_sources}
    -DKEPLU_CORE_FLAGS:STRING=${KEPLU_CORE_FLAGS}
    -DKEPLU_VERSION:STRING=${PROJECT_VERSION}
    -DKEPLU_TESTS:BOOL=${KEPLU_TESTS}
    -DKEPLU_GTEST_SOURCE_DIR:PATH=${KEPLU_GTEST_SOURCE_DIR}
  BUILD_ALWAYS ON # its own build tool knows what changed
  INSTALL_COMMAND ""
  BUILD_BYPRODUCTS ${KEPLU_WINDOWS_EXE} ${KEPLU_WINDOWS_CORE_TESTS} ${KEPLU_WINDOWS_CONSOLE_MODE})
