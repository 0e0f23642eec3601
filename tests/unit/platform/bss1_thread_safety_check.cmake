# Proves that the thread-safety annotations are checked: the probe compiles
# with its lock held and is refused, for the guarded accesses, without it.
# Arguments: -DCXX= -DCXX_ID= -DPROBE= -DINCLUDE=. A compiler other than
# clang has no such analysis: the test then reports itself skipped.
if(NOT CXX_ID STREQUAL "Clang")
  message("thread-safety check skipped: the compiler is ${CXX_ID}, not clang")
  return()
endif()
set(flags -std=c++20 -fsyntax-only -Werror=thread-safety -I${INCLUDE})

execute_process(COMMAND ${CXX} ${flags} -DCSIT_HOLD_LOCK ${PROBE}
                RESULT_VARIABLE held_rc ERROR_VARIABLE held_err OUTPUT_VARIABLE held_out)
if(NOT held_rc EQUAL 0)
  message(FATAL_ERROR "the probe does not compile with its lock held:\n${held_out}${held_err}")
endif()

execute_process(COMMAND ${CXX} ${flags} ${PROBE}
                RESULT_VARIABLE bare_rc ERROR_VARIABLE bare_err OUTPUT_VARIABLE bare_out)
if(bare_rc EQUAL 0)
  message(FATAL_ERROR "an unguarded access compiled: the thread-safety analysis is not in force")
endif()
foreach(expected "writing variable 'count' requires holding mutex 'counterLock'"
                 "calling function 'bumpLocked' requires holding mutex 'counterLock'")
  string(FIND "${bare_err}" "${expected}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "missing diagnostic \"${expected}\"; the compiler said:\n${bare_out}${bare_err}")
  endif()
endforeach()
message("unguarded accesses refused as expected")
