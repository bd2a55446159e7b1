# cmake -DIN=file -DOUT=file -P dos_text.cmake: a text for DOS and Windows
# from a UTF-8 one with LF line ends: CR LF line ends, in Shift-JIS (code
# page 932), the code page the DOS programs speak.
find_program(ICONV iconv REQUIRED)
file(READ ${IN} text)
string(REPLACE "\n" "\r\n" text "${text}")
file(WRITE ${OUT}.crlf "${text}")
execute_process(COMMAND ${ICONV} -f UTF-8 -t CP932 INPUT_FILE ${OUT}.crlf OUTPUT_FILE ${OUT}
  RESULT_VARIABLE status)
file(REMOVE ${OUT}.crlf)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${IN}: not all of it can be written in code page 932")
endif()
