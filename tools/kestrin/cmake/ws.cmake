# The WebSocket relay client (Beast over OpenSSL), its loopback relay peer and their tests.
# Included from tools/kestrin/CMakeLists.txt, so paths are relative to tools/kestrin.

find_package(OpenSSL REQUIRED)

# ws_client.cpp is the only unit of the library that includes Beast: it takes ~30-45 s and
# ~1.3 GB to compile. The text helpers sit in their own small unit.
add_library(kestrin_ws src/ws_client.cpp src/ws_client_text.cpp)
target_link_libraries(kestrin_ws
  PUBLIC kestrin_core
  PRIVATE OpenSSL::SSL OpenSSL::Crypto nlohmann_json::nlohmann_json)
kestrin_set_warnings(kestrin_ws)
add_library(kestrin::ws ALIAS kestrin_ws)

if(KESTRIN_BUILD_TESTS)
  # Scriptable WebSocket relay peer (plain and TLS) on loopback; with the synthetic feed of
  # tests/peers/feed it also serves the relay-peer program's WebSocket transport.
  add_library(ws_relay_peer STATIC tests/peers/ws/ws_relay_peer.cpp)
  target_include_directories(ws_relay_peer PUBLIC tests/peers/ws)
  target_link_libraries(ws_relay_peer
    PUBLIC kestrin_core
    PRIVATE OpenSSL::SSL OpenSSL::Crypto)
  kestrin_set_warnings(ws_relay_peer)
  if(TARGET relay_feed)
    target_sources(ws_relay_peer PRIVATE tests/peers/ws/synthetic_ws.cpp)
    target_link_libraries(ws_relay_peer
      PUBLIC relay_feed
      PRIVATE nlohmann_json::nlohmann_json)
    target_compile_definitions(ws_relay_peer PUBLIC KESTRIN_WS_SYNTHETIC_FEED=1)
  endif()

  if(TARGET relay-peer AND TARGET relay_feed)
    target_link_libraries(relay-peer PRIVATE ws_relay_peer)
  endif()

  # Test certificates are made at test time by the shared test CA script (openssl command line).
  set(KESTRIN_WS_CA_SCRIPT ${CMAKE_CURRENT_SOURCE_DIR}/tests/peers/certs/make-test-ca.sh)

  # The client parses frames from the network: both of its tests also run under ASan/UBSan.
  kestrin_add_test(ws_client_text_test SOURCES tests/ws/ws_client_text_test.cpp LIBS kestrin_ws SANITIZE)
  kestrin_add_test(ws_client_test
    SOURCES tests/ws/ws_client_test.cpp
    LIBS kestrin_ws ws_relay_peer
    SANITIZE TIMEOUT 240)
  target_compile_definitions(ws_client_test PRIVATE KESTRIN_WS_CA_SCRIPT="${KESTRIN_WS_CA_SCRIPT}")
endif()
