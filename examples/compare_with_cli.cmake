# The ImageBuf example and the command line denoise one file to the same
# pixels: the two PPM files are equal byte for byte.
file(MAKE_DIRECTORY ${DIR})
execute_process(COMMAND ${EXAMPLE} ${INPUT} ${DIR}/example.ppm 15 RESULT_VARIABLE example)
execute_process(COMMAND ${CLI} denoise ${INPUT} -o ${DIR}/cli.ppm --sigma 15 --overwrite RESULT_VARIABLE cli OUTPUT_QUIET)
if(NOT example EQUAL 0 OR NOT cli EQUAL 0)
  message(FATAL_ERROR "example exit ${example}, command line exit ${cli}")
endif()
file(SHA256 ${DIR}/example.ppm example_hash)
file(SHA256 ${DIR}/cli.ppm cli_hash)
if(NOT example_hash STREQUAL cli_hash)
  message(FATAL_ERROR "the example's output differs from the command line's")
endif()
