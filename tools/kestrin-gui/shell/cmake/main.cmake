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
endif()
