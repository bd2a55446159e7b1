# cmake -DIN=file -DOUT=file.gz -P gzip.cmake: compresses IN into OUT at the
# highest level, without the name or time gzip would otherwise record, so
# the same file always gives the same bytes.
find_program(GZIP gzip REQUIRED)
execute_process(COMMAND ${GZIP} -9nc INPUT_FILE ${IN} OUTPUT_FILE ${OUT} RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "gzip ${IN}: ${status}")
endif()
