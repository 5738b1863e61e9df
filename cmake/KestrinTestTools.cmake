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

# The X server of the window tests (xvfb-run -s). -noreset: it does not reset when its last client
# leaves, as it would by default; a client connecting during a reset is refused, and a script's
# xdotool polls come and go while the viewer opens the display. -r: no key auto-repeat; on a busy
# machine a typed key's release can come later than the repeat delay, and the server would type
# the letter twice.
set(KESTRIN_XVFB_SERVER_ARGS "-screen 0 1280x1024x24 -noreset -r")
