# kestrin_test_tool(<var> <names...>): a program that some tests run. Without it the configure
# stops and says so, rather than leaving those tests out unnoticed (scripts/setup installs every
# one of them; -DKESTRIN_BUILD_TESTS=OFF builds without the tests).
function(kestrin_test_tool var)
  find_program(${var} NAMES ${ARGN})
  if(NOT ${var})
    message(FATAL_ERROR "The tests need `${ARGV1}`, which is not installed: run scripts/setup, "
                        "or configure with -DKESTRIN_BUILD_TESTS=OFF.")
  endif()
endfunction()
