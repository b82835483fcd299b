# Configures SOURCE in BINARY as a plain Release build with the default
# options and builds it; fails on the first configure or compile error.
foreach(step IN ITEMS configure build)
  if(step STREQUAL "configure")
    set(command "${CMAKE_COMMAND}" -S "${SOURCE}" -B "${BINARY}" -G Ninja -DCMAKE_BUILD_TYPE=Release)
  else()
    set(command "${CMAKE_COMMAND}" --build "${BINARY}" --parallel 2 -- -k 0)
  endif()
  execute_process(COMMAND ${command} RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "Release ${step} failed (${status})")
  endif()
endforeach()
