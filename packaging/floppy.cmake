# cmake -DIMAGE=file -DFORMAT=ibm1440|pc98 -DEPOCH=seconds -DFILES=a;b -P floppy.cmake
# makes a FAT12 floppy image holding FILES in its root directory, with mtools.
#   ibm1440  1.44 MB: 80 cylinders, 2 heads, 18 sectors of 512 bytes
#   pc98     the PC-98's 2HD, 1.25 MB: 77 cylinders, 2 heads, 8 sectors of
#            1,024 bytes, media byte FEh, 192 root entries, as its DOS formats it
# A plain image of the sectors in order.  Its serial number is 0 and every
# time in it is SOURCE_DATE_EPOCH where the build sets it, else EPOCH, so the
# same files always give the same image.
find_program(MFORMAT mformat REQUIRED)
find_program(MCOPY mcopy REQUIRED)
if(FORMAT STREQUAL "ibm1440")
  set(geometry -f 1440)
elseif(FORMAT STREQUAL "pc98")
  set(geometry -t 77 -h 2 -s 8 -S 3 -M 1024 -r 6 -c 1 -L 2 -m 0xfe)
else()
  message(FATAL_ERROR "no such floppy format: ${FORMAT}")
endif()
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
  set(ENV{SOURCE_DATE_EPOCH} ${EPOCH})
endif()
set(ENV{TZ} UTC)              # FAT keeps local times: the same for every builder
set(ENV{MTOOLS_SKIP_CHECK} 1)
file(REMOVE ${IMAGE})
execute_process(COMMAND ${MFORMAT} -i ${IMAGE} -C ${geometry} -N 00000000 :: RESULT_VARIABLE status)
if(status EQUAL 0)
  execute_process(COMMAND ${MCOPY} -i ${IMAGE} ${FILES} :: RESULT_VARIABLE status)
endif()
if(NOT status EQUAL 0)
  file(REMOVE ${IMAGE})
  message(FATAL_ERROR "${IMAGE}: mtools failed (${status})")
endif()
