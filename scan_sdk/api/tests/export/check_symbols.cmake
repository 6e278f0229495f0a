# Fails when the shared library LIB exports a name of the LAS/LAZ writer linked inside it, or
# does not export the export operation itself.
execute_process(COMMAND "${NM}" -D -C --defined-only "${LIB}" OUTPUT_VARIABLE symbols RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${NM} failed on ${LIB}")
endif()
if(NOT symbols MATCHES "QuillonAPI::exportLAS\\(char const\\*, bool\\)")
  message(FATAL_ERROR "QuillonAPI::exportLAS is not exported from ${LIB}")
endif()
string(REGEX MATCHALL "[^\n]*lazperf[^\n]*" leaked "${symbols}")
if(leaked)
  list(JOIN leaked "\n" leaked)
  message(FATAL_ERROR "writer symbols exported from ${LIB}:\n${leaked}")
endif()
