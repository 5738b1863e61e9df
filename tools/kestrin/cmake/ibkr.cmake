# The broker path: our TWS API client, the broker streams and the holder tasks; the gateway
# test peer and the tests, including the whole path through the tunnel.
# Included from tools/kestrin/CMakeLists.txt after tunnel.cmake: paths are relative to tools/kestrin.

set(KESTRIN_IBKR_SOURCES
  src/ibkr/wire.cpp
  src/ibkr/client.cpp
  src/ibkr/streams.cpp
  src/ibkr_client.cpp
)

function(kestrin_ibkr_library name core)
  add_library(${name} ${KESTRIN_IBKR_SOURCES})
  target_include_directories(${name} PUBLIC include PRIVATE src)
  target_link_libraries(${name} PUBLIC ${core})
  kestrin_set_warnings(${name})
endfunction()

kestrin_ibkr_library(kestrin_ibkr kestrin_core)
add_library(kestrin::ibkr ALIAS kestrin_ibkr)

if(KESTRIN_BUILD_TESTS)
  kestrin_ibkr_library(kestrin_ibkr_san kestrin_core_san)
  kestrin_sanitize(kestrin_ibkr_san PUBLIC)

  foreach(variant "" "_san")
    add_library(ibkr_gateway_peer${variant} STATIC tests/peers/ibkr/gateway_peer.cpp)
    target_include_directories(ibkr_gateway_peer${variant} PUBLIC tests/peers tests)
    target_link_libraries(ibkr_gateway_peer${variant} PUBLIC kestrin_core${variant})
    kestrin_set_warnings(ibkr_gateway_peer${variant})
  endforeach()
  kestrin_sanitize(ibkr_gateway_peer_san PUBLIC)

  kestrin_add_test(ibkr_wire_test SOURCES tests/ibkr/wire_test.cpp LIBS kestrin_ibkr)
  kestrin_add_test(ibkr_client_test SOURCES tests/ibkr/client_test.cpp
                   LIBS kestrin_ibkr_san ibkr_gateway_peer_san SANITIZE TIMEOUT 180)
  if(TARGET kestrin_tunnel_san)
    kestrin_add_test(broker_path_test SOURCES tests/tunnel/broker_path_test.cpp
                     LIBS kestrin_tunnel_san kestrin_ibkr_san tunnel_peer_san ibkr_gateway_peer_san
                     SANITIZE TIMEOUT 180)
  endif()
endif()
