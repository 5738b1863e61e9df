# Start-up of the desktop application: command line, settings file (key in the Secret Service),
# logging set-up. Library kestrin_gui_startup and its tests.
find_package(CLI11 REQUIRED CONFIG)
pkg_check_modules(KESTRIN_GUI_SECRET REQUIRED IMPORTED_TARGET libsecret-1 glib-2.0)

set(KESTRIN_RELAY_HOST "relay.brantle.example" CACHE STRING
    "Host name of the market-data relay in the default WebSocket and QUIC URLs")
# The default QUIC URL: the program's built-in value and the placeholder of the page's QUIC fields
# (context.cmake writes it into the embedded page; the page tests serve the same).
set(KESTRIN_DEFAULT_QUIC_URL "quic://${KESTRIN_RELAY_HOST}:4433" CACHE INTERNAL "Default QUIC URL of the relay")
configure_file(${CMAKE_CURRENT_SOURCE_DIR}/src/startup/build_info.hpp.in
               ${CMAKE_CURRENT_BINARY_DIR}/generated/startup/build_info.hpp @ONLY)

add_library(kestrin_gui_startup STATIC
  src/startup/args.cpp
  src/startup/logging.cpp
  src/startup/secret_store_libsecret.cpp
  src/startup/settings.cpp
  src/startup/startup.cpp
  src/startup/version.cpp
)
target_include_directories(kestrin_gui_startup PUBLIC src PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/generated)
target_link_libraries(kestrin_gui_startup
  PUBLIC kestrin_gui_options kestrin_support
  PRIVATE CLI11::CLI11 nlohmann_json::nlohmann_json fmt::fmt PkgConfig::KESTRIN_GUI_SECRET)
kestrin_set_warnings(kestrin_gui_startup)

if(KESTRIN_BUILD_TESTS)
  set(_startup_tests ${CMAKE_CURRENT_SOURCE_DIR}/tests/startup)
  kestrin_add_test(kestrin_gui_startup_test
    SOURCES ${_startup_tests}/args_test.cpp ${_startup_tests}/settings_test.cpp
            ${_startup_tests}/startup_test.cpp ${_startup_tests}/log_format_test.cpp
    LIBS kestrin_gui_startup SANITIZE)
  target_include_directories(kestrin_gui_startup_test PRIVATE ${_startup_tests})

  # Installs the process-wide logging and the GLib bridge: a binary of its own.
  kestrin_add_test(kestrin_gui_logging_install_test
    SOURCES ${_startup_tests}/logging_install_test.cpp
    LIBS kestrin_gui_startup PkgConfig::KESTRIN_GUI_SECRET)

  # The real Secret Service: a private session bus with gnome-keyring, unlocked with a throw-away
  # password, in a throw-away home folder.
  add_executable(kestrin_gui_secret_service_test ${_startup_tests}/secret_service_test.cpp)
  target_link_libraries(kestrin_gui_secret_service_test PRIVATE kestrin_gui_startup kestrin_testing
                        GTest::gtest GTest::gmock)
  kestrin_set_warnings(kestrin_gui_secret_service_test)
  kestrin_test_tool(KESTRIN_DBUS_RUN_SESSION dbus-run-session)
  kestrin_test_tool(KESTRIN_GNOME_KEYRING_DAEMON gnome-keyring-daemon)
  add_test(NAME kestrin_gui_secret_service_test
    COMMAND sh ${_startup_tests}/with_secret_service.sh $<TARGET_FILE:kestrin_gui_secret_service_test>)
  set_tests_properties(kestrin_gui_secret_service_test PROPERTIES TIMEOUT 60)
endif()
