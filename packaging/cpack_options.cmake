# Read by cpack for each package it makes (CPACK_GENERATOR is the one at
# hand): the Debian package holds what `cmake --install` installs, the zip
# the component windows_dos, the tarball the component source.
if(CPACK_GENERATOR STREQUAL "ZIP")
  set(CPACK_ARCHIVE_COMPONENT_INSTALL ON)
  set(CPACK_COMPONENTS_ALL windows_dos)
  set(CPACK_ARCHIVE_WINDOWS_DOS_FILE_NAME ${CPACK_PACKAGE_NAME}-${CPACK_PACKAGE_VERSION}-windows-dos)
elseif(CPACK_GENERATOR STREQUAL "TGZ")
  set(CPACK_ARCHIVE_COMPONENT_INSTALL ON)
  set(CPACK_COMPONENTS_ALL source)
  set(CPACK_ARCHIVE_SOURCE_FILE_NAME ${CPACK_PACKAGE_NAME}-${CPACK_PACKAGE_VERSION})
  set(CPACK_COMPONENT_INCLUDE_TOPLEVEL_DIRECTORY ON) # all in keplu-VERSION/
  set(CPACK_PACKAGE_FILE_NAME ${CPACK_ARCHIVE_SOURCE_FILE_NAME})
endif()
# The times in the packages: SOURCE_DATE_EPOCH where the build sets it,
# else none (the earliest a zip can hold).
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
  set(ENV{SOURCE_DATE_EPOCH} ${CPACK_KEPLU_NO_TIME})
endif()
