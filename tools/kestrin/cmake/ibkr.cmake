# The broker path: our TWS API client, the broker streams and the holder tasks; the gateway
# test peer and the tests, including the whole path through the tunnel.
# Included from tools/kestrin/CMakeLists.txt after tunnel.cmake: paths are relative to tools/kestrin.

set(KESTRIN_IBKR_SOURCES
  src/ibkr/wire.cpp
  src/ibkr/client.cpp
  src/ibkr/streams.cpp
  src/ibkr_client.cpp
)

add_library(kestrin_ibkr ${KESTRIN_IBKR_SOURCES})
target_include_directories(kestrin_ibkr PUBLIC include PRIVATE src)
target_link_libraries(kestrin_ibkr PUBLIC kestrin_core)
kestrin_set_warnings(kestrin_ibkr)
add_library(kestrin::ibkr ALIAS kestrin_ibkr)

if(KESTRIN_BUILD_TESTS)
  add_library(ibkr_gateway_peer STATIC tests/peers/ibkr/gateway_peer.cpp)
  target_include_directories(ibkr_gateway_peer PUBLIC tests/peers tests)
  target_link_libraries(ibkr_gateway_peer PUBLIC kestrin_core)
  kestrin_set_warnings(ibkr_gateway_peer)

  kestrin_add_test(ibkr_wire_test SOURCES tests/ibkr/wire_test.cpp LIBS kestrin_ibkr)
  kestrin_add_test(ibkr_client_test SOURCES tests/ibkr/client_test.cpp
                   LIBS kestrin_ibkr ibkr_gateway_peer SANITIZE TIMEOUT 180)
  if(TARGET kestrin_tunnel)
    kestrin_add_test(broker_path_test SOURCES tests/tunnel/broker_path_test.cpp
                     LIBS kestrin_tunnel kestrin_ibkr tunnel_peer ibkr_gateway_peer
                     SANITIZE TIMEOUT 180)
  endif()
  if(TARGET tunnel_peer)
    # The tunnel endpoint peer with the gateway peer behind it, as a program (end-to-end runs).
    add_executable(tunnel-peer tests/peers/tunnel_peer_main.cpp)
    target_link_libraries(tunnel-peer PRIVATE tunnel_peer ibkr_gateway_peer)
    kestrin_set_warnings(tunnel-peer)
  endif()
  if(TARGET kestrin_tunnel AND TARGET ws_relay_peer)
    # Every transport's sockets, with a live connection each: close-on-exec.
    kestrin_add_test(descriptors_test SOURCES tests/descriptors_test.cpp
                     LIBS kestrin_tunnel kestrin_ibkr kestrin_ws tunnel_peer ibkr_gateway_peer ws_relay_peer
                     TIMEOUT 120)
  endif()
endif()
