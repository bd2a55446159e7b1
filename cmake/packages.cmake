# The packages one `cpack` run in the build folder makes, and the files
# they hold that the build makes (packaging/ has their sources):
#   keplu_VERSION_amd64.deb         what `cmake --install` installs, stripped
#   keplu-VERSION-windows-dos.zip   keplu.exe, the DOS programs, README.TXT,
#                                   the licence and two floppy images
#   keplu-VERSION.tar.gz            the sources
# VERSION is the project's version, set once, in project() above.
set(packaging ${PROJECT_SOURCE_DIR}/packaging)
# Where the build sets no SOURCE_DATE_EPOCH, the times in the zip and in the
# images are the earliest that FAT and zip can hold, 1980-01-01 00:00 UTC.
set(KEPLU_NO_TIME 315532800)
file(MAKE_DIRECTORY ${KEPLU_PACKAGE_DIR})

# The Debian copyright file, in the machine-readable form, around LICENSE.
file(READ ${PROJECT_SOURCE_DIR}/LICENSE licence)
string(REGEX REPLACE "^MIT License\n\n(Copyright \\(c\\) )?" "" licence "${licence}")
string(REGEX MATCH "^[^\n]*" holders "${licence}")
string(REGEX REPLACE "^[^\n]*\n\n" "" licence "${licence}")
string(REGEX REPLACE "\n$" "" licence "${licence}")
string(REPLACE "\n\n" "\n.\n" licence "${licence}")
string(REPLACE "\n" "\n " licence " ${licence}")
file(CONFIGURE OUTPUT ${KEPLU_PACKAGE_DIR}/copyright CONTENT
"Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: keplu

Files: *
Copyright: ${holders}
License: Expat
${licence}
")

set(KEPLU_PACKAGE_CONTACT "the keplu authors <keplu@example.org>" CACHE STRING
  "Maintainer of the Debian package, and the author of its changelog entry")
configure_file(${packaging}/changelog.in ${KEPLU_PACKAGE_DIR}/changelog @ONLY)

# Gzipped as Debian wants them: at the highest level, without name or time.
set(gzipped)
foreach(file ${CMAKE_BINARY_DIR}/keplu.1 ${KEPLU_PACKAGE_DIR}/changelog)
  get_filename_component(name ${file} NAME)
  get_filename_component(from ${file} ABSOLUTE BASE_DIR ${PROJECT_SOURCE_DIR})
  add_custom_command(OUTPUT ${KEPLU_PACKAGE_DIR}/${name}.gz
    COMMAND ${CMAKE_COMMAND} -DIN=${from} -DOUT=${KEPLU_PACKAGE_DIR}/${name}.gz
      -P ${packaging}/gzip.cmake
    DEPENDS ${from} ${packaging}/gzip.cmake VERBATIM)
  list(APPEND gzipped ${KEPLU_PACKAGE_DIR}/${name}.gz)
endforeach()
add_custom_target(package_docs ALL DEPENDS ${gzipped})

# The zip's texts, and the floppy images with the DOS programs on them.
if(KEPLU_ZIP_FILES)
  configure_file(${packaging}/README.TXT.in ${KEPLU_PACKAGE_DIR}/README.TXT.utf8 @ONLY)
  set(readme ${KEPLU_PACKAGE_DIR}/README.TXT)
  set(licence_txt ${KEPLU_PACKAGE_DIR}/LICENSE.TXT)
  add_custom_command(OUTPUT ${readme} ${licence_txt}
    COMMAND ${CMAKE_COMMAND} -DIN=${readme}.utf8 -DOUT=${readme} -P ${packaging}/dos_text.cmake
    COMMAND ${CMAKE_COMMAND} -DIN=${PROJECT_SOURCE_DIR}/LICENSE -DOUT=${licence_txt}
      -P ${packaging}/dos_text.cmake
    DEPENDS ${readme}.utf8 ${PROJECT_SOURCE_DIR}/LICENSE ${packaging}/dos_text.cmake VERBATIM)
  # A floppy image of the given format (see packaging/floppy.cmake) holding
  # the files after it.
  function(floppy_image name format)
    set(files ${ARGN} ${readme})
    add_custom_command(OUTPUT ${KEPLU_PACKAGE_DIR}/${name}
      COMMAND ${CMAKE_COMMAND} -DIMAGE=${KEPLU_PACKAGE_DIR}/${name} -DFORMAT=${format}
        -DEPOCH=${KEPLU_NO_TIME} "-DFILES=${files}" -P ${packaging}/floppy.cmake
      DEPENDS ${files} ${packaging}/floppy.cmake dos_programs
      COMMENT "Floppy image ${name}" VERBATIM)
  endfunction()
  floppy_image(KEPLU144.IMG ibm1440 ${CMAKE_BINARY_DIR}/KEPLU.COM ${CMAKE_BINARY_DIR}/KEPLUAT.COM)
  floppy_image(KEPLU98.HDM pc98 ${CMAKE_BINARY_DIR}/KEPLU.COM)
  set(images ${KEPLU_PACKAGE_DIR}/KEPLU144.IMG ${KEPLU_PACKAGE_DIR}/KEPLU98.HDM)
  add_custom_target(package_images ALL DEPENDS ${readme} ${licence_txt} ${images})
else()
  message(STATUS "No keplu.exe or no DOS programs: cpack makes no Windows and DOS zip")
endif()

set(CPACK_PACKAGE_NAME keplu)
set(CPACK_PACKAGE_VENDOR "the keplu authors")
set(CPACK_PACKAGE_CONTACT ${KEPLU_PACKAGE_CONTACT})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "list file builder for MDX music collections")
set(CPACK_PACKAGE_DESCRIPTION "keplu walks a directory tree, picks every file whose name ends
in .MDX and whose size is within a limit, and writes their paths, one a
line with CR LF line ends, into a list file that a music player reads. It
talks Japanese, as the MS-DOS program for the PC-9801 it comes from does,
and writes the same lists byte for byte.")
set(CPACK_GENERATOR DEB TGZ)
if(KEPLU_ZIP_FILES)
  list(APPEND CPACK_GENERATOR ZIP)
endif()
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The libraries keplu needs, as Depends (Debian: dpkg-dev).
find_program(KEPLU_SHLIBDEPS dpkg-shlibdeps)
if(KEPLU_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
  message(STATUS "No dpkg-shlibdeps (Debian: dpkg-dev): the Debian package names no dependencies")
endif()
set(CPACK_KEPLU_NO_TIME ${KEPLU_NO_TIME})
# Which components each generator packs, and under what name.
set(CPACK_PROJECT_CONFIG_FILE ${packaging}/cpack_options.cmake)
include(CPack)
