# The DOS test helpers beside KEYS.COM, built like it; included from
# tests/CMakeLists.txt once the target dos_tests exists.
#   MCB.COM    takes memory away, and checks the chain of memory blocks
#   SCR.COM    writes the text screen to standard output
#   TVRAM.COM  writes the PC-9801's text VRAM to standard output
#   KEYQ.COM   counts the keys in the BIOS key buffer, or waits for some
#   FAIL.COM   makes one DOS function fail once with a chosen code
#   PROBE.COM  KEPLUAT.COM with a probe of its stack's depth
set(helper_dir ${CMAKE_CURRENT_BINARY_DIR}/dos_helpers)
file(MAKE_DIRECTORY ${helper_dir})
set(helper_start ${helper_dir}/dos_start.o)
add_custom_command(OUTPUT ${helper_start}
  COMMAND ${CMAKE_CXX_COMPILER} -m16 -c ${PROJECT_SOURCE_DIR}/platform/dos_start.S -o ${helper_start}
  DEPENDS ${PROJECT_SOURCE_DIR}/platform/dos_start.S VERBATIM)

# A helper from its sources (.cpp and .S under tests/dos); its path in var.
# A helper needs little stack, and a small block keeps the memory it gives
# back when it stays resident small.
function(dos_helper var name)
  set(objects)
  foreach(source ${ARGN})
    get_filename_component(base ${source} NAME_WE)
    set(object ${helper_dir}/${base}.o)
    if(source MATCHES "\\.cpp$")
      set(flags ${DOS_FLAGS})
    else()
      set(flags -m16)
    endif()
    add_custom_command(OUTPUT ${object}
      COMMAND ${CMAKE_CXX_COMPILER} ${flags} -c ${CMAKE_CURRENT_SOURCE_DIR}/dos/${source} -o ${object}
      DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/dos/${source} ${CMAKE_CURRENT_SOURCE_DIR}/dos/helper.h
      VERBATIM)
    list(APPEND objects ${object})
  endforeach()
  set(com ${CMAKE_CURRENT_BINARY_DIR}/${name})
  add_custom_command(OUTPUT ${com}
    COMMAND ${CMAKE_CXX_COMPILER} -m16 -nostdlib -static -Wl,--gc-sections
      -Wl,--defsym,STACK_BYTES=0x400 -Wl,-T,${PROJECT_SOURCE_DIR}/platform/dos_com.ld -o ${com}
      ${helper_start} ${objects}
    DEPENDS ${helper_start} ${objects} ${PROJECT_SOURCE_DIR}/platform/dos_com.ld
    COMMENT "DOS test helper: ${name}" VERBATIM)
  set(${var} ${com} PARENT_SCOPE)
endfunction()

dos_helper(mcb_com MCB.COM mcb.cpp)
dos_helper(scr_com SCR.COM scr.cpp)
dos_helper(tvram_com TVRAM.COM tvram.cpp)
dos_helper(keyq_com KEYQ.COM keyq.cpp)
dos_helper(fail_com FAIL.COM fail_resident.S fail.cpp)

# The probe goes first, so DOS enters it; the program follows as it ships.
set(probe_object ${helper_dir}/stack_probe.o)
add_custom_command(OUTPUT ${probe_object}
  COMMAND ${CMAKE_CXX_COMPILER} -m16 -c ${CMAKE_CURRENT_SOURCE_DIR}/dos/stack_probe.S
    -o ${probe_object}
  DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/dos/stack_probe.S VERBATIM)
set(probe_com ${CMAKE_CURRENT_BINARY_DIR}/PROBE.COM)
add_custom_command(OUTPUT ${probe_com}
  COMMAND ${DOS_LINK} -o ${probe_com} ${probe_object} ${DOS_START_OBJECT} ${DOS_AT_OBJECTS}
  DEPENDS ${probe_object} ${DOS_START_OBJECT} ${DOS_AT_OBJECTS}
    ${PROJECT_SOURCE_DIR}/platform/dos_com.ld
  COMMENT "DOS test helper: PROBE.COM" VERBATIM)

add_custom_target(dos_test_helpers ALL DEPENDS ${mcb_com} ${scr_com} ${tvram_com} ${keyq_com}
  ${fail_com} ${probe_com})
# PROBE.COM links objects the DOS programs' rules make in dos/: Makefile
# builds see those rules only through the target.
add_dependencies(dos_test_helpers dos_programs)
add_dependencies(dos_tests dos_test_helpers)
target_compile_definitions(dos_tests PRIVATE
  MCB_COM="${mcb_com}" SCR_COM="${scr_com}" FAIL_COM="${fail_com}" PROBE_COM="${probe_com}"
  KEPLU_PC98_MAP="${CMAKE_BINARY_DIR}/KEPLU.MAP" KEPLU_AT_MAP="${CMAKE_BINARY_DIR}/KEPLUAT.MAP"
  DOS_OBJDUMP="${CMAKE_OBJDUMP}" DOS_CXX="${CMAKE_CXX_COMPILER}")
