# Fails when the shared library LIB exports a symbol of the LAS/LAZ writer.
execute_process(COMMAND "${NM}" -D -C --defined-only "${LIB}"
                OUTPUT_VARIABLE symbols RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${NM} failed on ${LIB}")
endif()
if(NOT symbols MATCHES "las_export_probe")
  message(FATAL_ERROR "the probe function is not exported from ${LIB}:\n${symbols}")
endif()
string(REGEX MATCHALL "[^\n]*lazperf[^\n]*" leaked "${symbols}")
if(leaked)
  list(JOIN leaked "\n" leaked)
  message(FATAL_ERROR "writer symbols exported from ${LIB}:\n${leaked}")
endif()
