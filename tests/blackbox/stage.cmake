# Lays out a fresh program folder for the black-box tests:
#   cmake -DBUILD_DIR=<build> -DSTAGE_DIR=<dir> -P stage.cmake
file(REMOVE_RECURSE "${STAGE_DIR}")
execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${STAGE_DIR}"
                RESULT_VARIABLE rc OUTPUT_QUIET)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "install into ${STAGE_DIR} failed: ${rc}")
endif()
