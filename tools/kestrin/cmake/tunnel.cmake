# The QUIC tunnel (over the QUIC layer), its endpoint test peer and its tests.
# Included from tools/kestrin/CMakeLists.txt after quic.cmake: paths are relative to tools/kestrin.

add_library(kestrin_tunnel src/tunnel_client.cpp)
target_include_directories(kestrin_tunnel PUBLIC include PRIVATE src)
target_link_libraries(kestrin_tunnel PUBLIC kestrin_quic)
kestrin_set_warnings(kestrin_tunnel)
add_library(kestrin::tunnel ALIAS kestrin_tunnel)

if(KESTRIN_BUILD_TESTS)
  # The tunnel endpoint: the QUIC test server with the tunnel protocol, bridging to TCP.
  add_library(tunnel_peer STATIC tests/peers/quic/tunnel_peer.cpp)
  target_include_directories(tunnel_peer PUBLIC tests/peers tests)
  target_link_libraries(tunnel_peer PUBLIC quic_relay_peer)
  kestrin_set_warnings(tunnel_peer)

  kestrin_add_test(tunnel_test SOURCES tests/tunnel/tunnel_test.cpp
                   LIBS kestrin_tunnel tunnel_peer SANITIZE TIMEOUT 180)
endif()
