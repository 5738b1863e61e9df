# The QUIC transport: the QUIC layer on ngtcp2 + GnuTLS, the connection set-up and the QUIC
# relay client; its tests, the relay test peers and the benchmark.
# Included from tools/kestrin/CMakeLists.txt: paths are relative to tools/kestrin.

pkg_check_modules(KESTRIN_NGTCP2 REQUIRED IMPORTED_TARGET libngtcp2_crypto_gnutls libngtcp2 gnutls)
# ngtcp2 is linked from its static archives (Debian ships them): the QUIC layer calls the
# library's own stream close, which the shared library does not export (see core_streams.cpp).
pkg_check_modules(KESTRIN_GNUTLS REQUIRED IMPORTED_TARGET gnutls)
find_library(KESTRIN_NGTCP2_CRYPTO_A NAMES libngtcp2_crypto_gnutls.a REQUIRED)
find_library(KESTRIN_NGTCP2_A NAMES libngtcp2.a REQUIRED)
add_library(kestrin_ngtcp2 INTERFACE)
target_include_directories(kestrin_ngtcp2 SYSTEM INTERFACE ${KESTRIN_NGTCP2_INCLUDE_DIRS})
target_link_libraries(kestrin_ngtcp2 INTERFACE ${KESTRIN_NGTCP2_CRYPTO_A} ${KESTRIN_NGTCP2_A} PkgConfig::KESTRIN_GNUTLS)

set(KESTRIN_QUIC_SOURCES
  src/quic/tls.cpp
  src/quic/core.cpp
  src/quic/core_callbacks.cpp
  src/quic/core_entry.cpp
  src/quic/core_io.cpp
  src/quic/core_streams.cpp
  src/quic/connection.cpp
  src/quic/setup.cpp
  src/quic_auth.cpp
  src/quic_client.cpp
)

add_library(kestrin_quic ${KESTRIN_QUIC_SOURCES})
target_include_directories(kestrin_quic PUBLIC include PRIVATE src)
target_link_libraries(kestrin_quic PUBLIC kestrin_core PRIVATE kestrin_ngtcp2)
kestrin_set_warnings(kestrin_quic)
add_library(kestrin::quic ALIAS kestrin_quic)

if(KESTRIN_BUILD_TESTS)
  # Test peers: the synthetic changing book (transport-neutral) and the scriptable QUIC relay
  # server. Both link the internal QUIC engine headers.
  add_library(relay_feed STATIC tests/peers/feed/synthetic_feed.cpp)
  target_include_directories(relay_feed PUBLIC tests/peers/feed tests)
  target_link_libraries(relay_feed PUBLIC kestrin_core)
  kestrin_set_warnings(relay_feed)

  add_library(quic_relay_peer STATIC
    tests/peers/quic/quic_server.cpp
    tests/peers/quic/relay_peer.cpp
    tests/peers/test_ca.cpp)
  target_include_directories(quic_relay_peer PUBLIC tests/peers tests PRIVATE src)
  target_link_libraries(quic_relay_peer
    PUBLIC kestrin_quic relay_feed
    PRIVATE kestrin_ngtcp2 nlohmann_json::nlohmann_json)
  target_compile_definitions(quic_relay_peer PRIVATE
    KESTRIN_TEST_CA_SCRIPT="${CMAKE_CURRENT_SOURCE_DIR}/tests/peers/certs/make-test-ca.sh"
    KESTRIN_SOURCE_ROOT="${PROJECT_SOURCE_DIR}")
  kestrin_set_warnings(quic_relay_peer)

  # The relay peer program: a synthetic changing book for any symbol on loopback.
  add_executable(relay-peer tests/peers/relay_peer_main.cpp)
  target_link_libraries(relay-peer PRIVATE quic_relay_peer)
  kestrin_set_warnings(relay-peer)

  kestrin_add_test(quic_setup_test SOURCES tests/quic/setup_test.cpp
                   LIBS kestrin_quic quic_relay_peer SANITIZE TIMEOUT 120)
  kestrin_add_test(quic_layer_test SOURCES tests/quic/layer_test.cpp
                   LIBS kestrin_quic quic_relay_peer SANITIZE TIMEOUT 180)
  kestrin_add_test(quic_client_test SOURCES tests/quic/quic_client_test.cpp
                   LIBS kestrin_quic quic_relay_peer SANITIZE TIMEOUT 180)
  kestrin_add_test(quic_interop_test SOURCES tests/quic/interop_test.cpp
                   LIBS kestrin_quic quic_relay_peer TIMEOUT 300)
  target_compile_definitions(quic_interop_test PRIVATE KESTRIN_RELAY_PEER_BIN="$<TARGET_FILE:relay-peer>")
  add_dependencies(quic_interop_test relay-peer)
  kestrin_add_test(relay_feed_test SOURCES tests/quic/synthetic_feed_test.cpp
                   LIBS relay_feed kestrin_core TIMEOUT 60)
endif()

if(KESTRIN_BUILD_BENCH AND KESTRIN_BUILD_TESTS)
  add_executable(quic_bench bench/quic_bench.cpp)
  target_link_libraries(quic_bench PRIVATE quic_relay_peer benchmark::benchmark)
  kestrin_set_warnings(quic_bench)
endif()
