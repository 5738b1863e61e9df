# The executable kestrin-gui: `main` calls `run` and nothing else.
add_executable(kestrin-gui src/main.cpp src/run.cpp)
target_link_libraries(kestrin-gui PRIVATE kestrin_gui_startup kestrin_gui_app kestrin_gui_session kestrin_gui_context)
set_target_properties(kestrin-gui PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
kestrin_set_warnings(kestrin-gui)

if(KESTRIN_BUILD_TESTS)
  # Runs the built program: help and version end it with status 0 before anything else happens.
  kestrin_add_test(kestrin_gui_main_test
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/startup/main_test.cpp
    LIBS kestrin_gui_startup)
  target_compile_definitions(kestrin_gui_main_test PRIVATE KESTRIN_GUI_EXE="$<TARGET_FILE:kestrin-gui>")
  target_include_directories(kestrin_gui_main_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests/startup)
  add_dependencies(kestrin_gui_main_test kestrin-gui)

  # The real viewer under Xvfb: its window, auto-connect to the loopback relay peer, no display.
  kestrin_test_tool(XVFB_RUN xvfb-run)
  kestrin_test_tool(KESTRIN_XDOTOOL xdotool)
  if(TARGET relay-peer)
    add_test(NAME kestrin_gui_viewer_window
             COMMAND ${XVFB_RUN} -a -s "-screen 0 1280x1024x24"
                     ${CMAKE_CURRENT_SOURCE_DIR}/tests/startup/viewer_window.sh $<TARGET_FILE:kestrin-gui>
                     $<TARGET_FILE:relay-peer> ${CMAKE_CURRENT_BINARY_DIR}/viewer-window-out)
    set_tests_properties(kestrin_gui_viewer_window PROPERTIES TIMEOUT 300)
  endif()
endif()
