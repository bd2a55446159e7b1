# The sources of the core and of what the platforms share, listed once:
# for the build (CMakeLists.txt; dos/ takes the first two, windows/ gets
# keplu_core's) and for fuzz/run, which asks for them by running this file
# with cmake -P (a list a line: its name, then its files).
set(KEPLU_CORE_SOURCES app/main.cpp app/options.cpp search/search.cpp)
# What every platform shares.
set(KEPLU_SHARED_SOURCES platform/text.cpp platform/console.cpp platform/input.cpp
  platform/line_file.cpp)
# What the platforms whose systems lack them share besides: DOS has
# wildcards of its own, and its console no columns to measure.
set(KEPLU_HOSTED_SOURCES platform/wildcard.cpp platform/status_cut.cpp)

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  foreach(list KEPLU_CORE_SOURCES KEPLU_SHARED_SOURCES KEPLU_HOSTED_SOURCES)
    string(REPLACE ";" " " files "${${list}}")
    execute_process(COMMAND ${CMAKE_COMMAND} -E echo "${list} ${files}")
  endforeach()
endif()
