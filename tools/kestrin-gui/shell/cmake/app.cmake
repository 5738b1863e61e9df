# Application state, page events and payloads, session forwarding and the depth statistics
# (library kestrin_gui_app), with its tests and the tick benchmark.

set(KESTRIN_GUI_APP_SOURCES
  src/app/window_title.cpp
  src/app/symbol.cpp
  src/app/payloads.cpp
  src/app/events.cpp
  src/app/depth_stats.cpp
  src/app/state.cpp
  src/app/forwarding.cpp
  src/app/forwarding_depth.cpp
  src/app/forwarding_streams.cpp
  src/app/session.cpp
  src/app/settings_service.cpp
  src/app/commands.cpp
)

pkg_check_modules(KESTRIN_GUI_ICU REQUIRED IMPORTED_TARGET icu-uc)

# The version text for the window titles, compiled into one translation unit only.
set(KESTRIN_GUI_APP_GENERATED ${CMAKE_CURRENT_BINARY_DIR}/app_generated)
file(CONFIGURE OUTPUT ${KESTRIN_GUI_APP_GENERATED}/app/version_text.inc
     CONTENT "namespace kestrin_gui::app_build {\ninline constexpr std::string_view version_text = \"@KESTRIN_VERSION_TEXT@\";\n}\n"
     @ONLY)

add_library(kestrin_gui_app STATIC ${KESTRIN_GUI_APP_SOURCES})
target_include_directories(kestrin_gui_app PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/src
                                           PRIVATE ${KESTRIN_GUI_APP_GENERATED})
target_link_libraries(kestrin_gui_app PUBLIC kestrin_core webshell_api kestrin_gui_options
                                      PRIVATE PkgConfig::KESTRIN_GUI_ICU)
kestrin_set_warnings(kestrin_gui_app)

if(KESTRIN_BUILD_TESTS)
  set(app_tests ${CMAKE_CURRENT_SOURCE_DIR}/tests/app)
  kestrin_add_test(app_payloads_test SOURCES ${app_tests}/payloads_test.cpp LIBS kestrin_gui_app)
  kestrin_add_test(app_depth_stats_test SOURCES ${app_tests}/depth_stats_test.cpp LIBS kestrin_gui_app SANITIZE)
  kestrin_add_test(app_state_test SOURCES ${app_tests}/state_test.cpp LIBS kestrin_gui_app SANITIZE)
  kestrin_add_test(app_forwarding_depth_test SOURCES ${app_tests}/forwarding_depth_test.cpp LIBS kestrin_gui_app SANITIZE)
  target_link_libraries(app_forwarding_depth_test PRIVATE nlohmann_json::nlohmann_json)
  kestrin_add_test(app_forwarding_streams_test SOURCES ${app_tests}/forwarding_streams_test.cpp LIBS kestrin_gui_app SANITIZE)
  kestrin_add_test(app_forwarding_test SOURCES ${app_tests}/forwarding_test.cpp LIBS kestrin_gui_app SANITIZE TSAN)
  # Its commands overlap from several threads: also under ThreadSanitizer.
  kestrin_add_test(app_commands_test SOURCES ${app_tests}/commands_test.cpp LIBS kestrin_gui_app SANITIZE TSAN
                   TIMEOUT 300)
  target_link_libraries(app_commands_test PRIVATE nlohmann_json::nlohmann_json)
  foreach(t app_payloads_test app_depth_stats_test app_state_test app_forwarding_depth_test app_forwarding_streams_test
            app_forwarding_test app_commands_test)
    target_include_directories(${t} PRIVATE ${app_tests})
  endforeach()
endif()

# The program's own transports and settings file behind the state (kept out of the library so
# that its tests run sessions against fakes).
add_library(kestrin_gui_session STATIC src/session/transports.cpp)
target_link_libraries(kestrin_gui_session PUBLIC kestrin_gui_app PRIVATE kestrin_gui_startup kestrin_quic kestrin_ws
                      kestrin_tunnel kestrin_ibkr)
kestrin_set_warnings(kestrin_gui_session)

if(KESTRIN_BUILD_TESTS AND TARGET relay-peer)
  # Real sessions over both relay transports against the loopback relay peer.
  add_executable(app_relay_session_test ${CMAKE_CURRENT_SOURCE_DIR}/tests/app/relay_session_test.cpp)
  target_include_directories(app_relay_session_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests/app)
  target_link_libraries(app_relay_session_test PRIVATE kestrin_gui_session kestrin_testing nlohmann_json::nlohmann_json
                        GTest::gtest)
  kestrin_set_warnings(app_relay_session_test)
  kestrin_add_test(app_settings_commands_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/app/settings_commands_test.cpp
                   LIBS kestrin_gui_session kestrin_gui_startup nlohmann_json::nlohmann_json)
  target_include_directories(app_settings_commands_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests/app
                             ${CMAKE_CURRENT_SOURCE_DIR}/tests)
  if(TARGET tunnel_peer AND TARGET ibkr_gateway_peer)
    kestrin_add_test(app_tunnel_session_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/app/tunnel_session_test.cpp
                     LIBS kestrin_gui_session tunnel_peer ibkr_gateway_peer nlohmann_json::nlohmann_json TIMEOUT 180)
    target_include_directories(app_tunnel_session_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests/app)
  endif()
  add_test(NAME app_relay_session_test
           COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/tests/app/with_relay_peer.sh $<TARGET_FILE:relay-peer>
                   $<TARGET_FILE:app_relay_session_test>)
  set_tests_properties(app_relay_session_test PROPERTIES TIMEOUT 180)
endif()

if(KESTRIN_BUILD_BENCH)
  add_executable(tick_bench ${CMAKE_CURRENT_SOURCE_DIR}/bench/tick_bench.cpp)
  target_link_libraries(tick_bench PRIVATE kestrin_gui_app benchmark::benchmark)
  kestrin_set_warnings(tick_bench)
endif()
