# The QUIC tunnel (over the QUIC layer), its endpoint test peer and its tests.
# Included from tools/kestrin/CMakeLists.txt after quic.cmake: paths are relative to tools/kestrin.

function(kestrin_tunnel_library name quic)
  add_library(${name} src/tunnel_client.cpp)
  target_include_directories(${name} PUBLIC include PRIVATE src)
  target_link_libraries(${name} PUBLIC ${quic})
  kestrin_set_warnings(${name})
endfunction()

kestrin_tunnel_library(kestrin_tunnel kestrin_quic)
add_library(kestrin::tunnel ALIAS kestrin_tunnel)

if(KESTRIN_BUILD_TESTS)
  kestrin_tunnel_library(kestrin_tunnel_san kestrin_quic_san)
  kestrin_sanitize(kestrin_tunnel_san PUBLIC)

  # The tunnel endpoint: the QUIC test server with the tunnel protocol, bridging to TCP.
  foreach(variant "" "_san")
    add_library(tunnel_peer${variant} STATIC tests/peers/quic/tunnel_peer.cpp)
    target_include_directories(tunnel_peer${variant} PUBLIC tests/peers tests)
    target_link_libraries(tunnel_peer${variant} PUBLIC quic_relay_peer${variant})
    kestrin_set_warnings(tunnel_peer${variant})
  endforeach()
  kestrin_sanitize(tunnel_peer_san PUBLIC)

  kestrin_add_test(tunnel_test SOURCES tests/tunnel/tunnel_test.cpp
                   LIBS kestrin_tunnel_san tunnel_peer_san SANITIZE TIMEOUT 180)
endif()
