# Fails the build when FILE is larger than BUDGET bytes.
file(SIZE ${FILE} size)
if(size GREATER BUDGET)
  message(FATAL_ERROR "${FILE} is ${size} bytes, over the budget of ${BUDGET}")
endif()
message(STATUS "${FILE}: ${size} bytes (budget ${BUDGET})")
