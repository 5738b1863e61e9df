# The version text: "0.5.29 (<short source revision>)".
set(KESTRIN_SEMVER "${PROJECT_VERSION}")
if(NOT DEFINED KESTRIN_REVISION)
  execute_process(COMMAND git rev-parse --short HEAD
                  WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
                  OUTPUT_VARIABLE KESTRIN_REVISION OUTPUT_STRIP_TRAILING_WHITESPACE
                  ERROR_QUIET RESULT_VARIABLE _rev_rc)
  if(NOT _rev_rc EQUAL 0 OR KESTRIN_REVISION STREQUAL "")
    set(KESTRIN_REVISION "unknown")
  endif()
endif()
set(KESTRIN_VERSION_TEXT "${KESTRIN_SEMVER} (${KESTRIN_REVISION})")
