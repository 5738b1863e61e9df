# The WebSocket relay client (Beast over OpenSSL), its loopback relay peer and their tests.
# Included from tools/kestrin/CMakeLists.txt, so paths are relative to tools/kestrin.

find_package(OpenSSL REQUIRED)

# kestrin_ws_library(name core): the client over the given core library variant.
# ws_client.cpp is the only unit of the library that includes Beast: it takes ~30-45 s and
# ~1.3 GB to compile. The text helpers sit in their own small unit.
function(kestrin_ws_library name core)
  add_library(${name} src/ws_client.cpp src/ws_client_text.cpp)
  target_link_libraries(${name}
    PUBLIC ${core}
    PRIVATE OpenSSL::SSL OpenSSL::Crypto nlohmann_json::nlohmann_json)
  kestrin_set_warnings(${name})
endfunction()

kestrin_ws_library(kestrin_ws kestrin_core)
add_library(kestrin::ws ALIAS kestrin_ws)

# The loopback test under ASan/UBSan needs sanitized copies of the client and of the peer: two
# more Beast units, each several minutes to build with the sanitizers. Off by default.
option(KESTRIN_WS_SANITIZED_TESTS "Build and run the WebSocket loopback test under ASan/UBSan" OFF)

if(KESTRIN_BUILD_TESTS)
  set(ws_variants "")
  if(KESTRIN_WS_SANITIZED_TESTS)
    kestrin_ws_library(kestrin_ws_san kestrin_core_san)
    kestrin_sanitize(kestrin_ws_san PUBLIC)
    list(APPEND ws_variants "_san")
  endif()

  # Scriptable WebSocket relay peer (plain and TLS) on loopback; with the synthetic feed of
  # tests/peers/feed it also serves the relay-peer program's WebSocket transport.
  foreach(variant "" ${ws_variants})
    add_library(ws_relay_peer${variant} STATIC tests/peers/ws/ws_relay_peer.cpp)
    target_include_directories(ws_relay_peer${variant} PUBLIC tests/peers/ws)
    target_link_libraries(ws_relay_peer${variant}
      PUBLIC kestrin_core${variant}
      PRIVATE OpenSSL::SSL OpenSSL::Crypto)
    kestrin_set_warnings(ws_relay_peer${variant})
    if(TARGET relay_feed${variant} AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/tests/peers/ws/synthetic_ws.cpp)
      target_sources(ws_relay_peer${variant} PRIVATE tests/peers/ws/synthetic_ws.cpp)
      target_link_libraries(ws_relay_peer${variant}
        PUBLIC relay_feed${variant}
        PRIVATE nlohmann_json::nlohmann_json)
      target_compile_definitions(ws_relay_peer${variant} PUBLIC KESTRIN_WS_SYNTHETIC_FEED=1)
    endif()
  endforeach()
  if(KESTRIN_WS_SANITIZED_TESTS)
    kestrin_sanitize(ws_relay_peer_san PUBLIC)
  endif()

  if(TARGET relay-peer AND TARGET relay_feed)
    target_link_libraries(relay-peer PRIVATE ws_relay_peer)
  endif()

  # Test certificates are made at test time by the shared test CA script (openssl command line).
  set(KESTRIN_WS_CA_SCRIPT ${CMAKE_CURRENT_SOURCE_DIR}/tests/peers/certs/make-test-ca.sh)

  kestrin_add_test(ws_client_text_test SOURCES tests/ws/ws_client_text_test.cpp LIBS kestrin_ws)
  if(KESTRIN_WS_SANITIZED_TESTS)
    kestrin_add_test(ws_client_test
      SOURCES tests/ws/ws_client_test.cpp
      LIBS kestrin_ws_san ws_relay_peer_san
      SANITIZE TIMEOUT 240)
  else()
    kestrin_add_test(ws_client_test
      SOURCES tests/ws/ws_client_test.cpp
      LIBS kestrin_ws ws_relay_peer
      TIMEOUT 180)
  endif()
  target_compile_definitions(ws_client_test PRIVATE KESTRIN_WS_CA_SCRIPT="${KESTRIN_WS_CA_SCRIPT}")
endif()
