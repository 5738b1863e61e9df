# Application context, page assets and the start-up thread (library kestrin_gui_context).
# The page files of tools/kestrin-gui/src are embedded at build time by kestrin_gui_embed.
set(KGUI_SHELL_DIR ${CMAKE_CURRENT_LIST_DIR}/..)
get_filename_component(KGUI_SHELL_DIR ${KGUI_SHELL_DIR} ABSOLUTE)
set(KGUI_CONTEXT_DIR ${KGUI_SHELL_DIR}/src/context)
get_filename_component(KGUI_PAGE_DIR ${KGUI_SHELL_DIR}/../src ABSOLUTE)

find_package(OpenSSL REQUIRED)
pkg_check_modules(KGUI_BROTLI REQUIRED IMPORTED_TARGET libbrotlienc libbrotlidec)

# The embedding step: a small host tool and its library (shared with the tests).
add_library(kestrin_gui_embed_lib STATIC ${KGUI_CONTEXT_DIR}/embed/embed.cpp)
target_include_directories(kestrin_gui_embed_lib PUBLIC ${KGUI_CONTEXT_DIR}/embed)
target_link_libraries(kestrin_gui_embed_lib PUBLIC kestrin_support PRIVATE OpenSSL::Crypto PkgConfig::KGUI_BROTLI fmt::fmt)
kestrin_set_warnings(kestrin_gui_embed_lib)

add_executable(kestrin_gui_embed ${KGUI_CONTEXT_DIR}/embed/embed_main.cpp)
target_link_libraries(kestrin_gui_embed PRIVATE kestrin_gui_embed_lib)
kestrin_set_warnings(kestrin_gui_embed)

# The document's QUIC fields show the built-in default QUIC URL (startup.cmake) as placeholder.
set(KGUI_INDEX_HTML ${CMAKE_CURRENT_BINARY_DIR}/generated/page/index.html)
configure_file(${KGUI_PAGE_DIR}/index.html ${KGUI_INDEX_HTML} @ONLY)
set(KGUI_PAGE_FILES ${KGUI_INDEX_HTML} ${KGUI_PAGE_DIR}/main.js ${KGUI_PAGE_DIR}/styles.css)
set(KGUI_ASSETS_CPP ${CMAKE_CURRENT_BINARY_DIR}/generated/page_assets_data.cpp)
add_custom_command(
  OUTPUT ${KGUI_ASSETS_CPP}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/generated
  COMMAND kestrin_gui_embed ${KGUI_ASSETS_CPP} --global /main.js
          /index.html=${KGUI_INDEX_HTML}
          /main.js=${KGUI_PAGE_DIR}/main.js
          /styles.css=${KGUI_PAGE_DIR}/styles.css
  DEPENDS kestrin_gui_embed ${KGUI_PAGE_FILES}
  COMMENT "Embedding the page files"
  VERBATIM)

# The page's event rules, read by the shell (here) and by the page through the bridge.
set(KGUI_PAGE_EVENTS ${KGUI_CONTEXT_DIR}/page_events.json)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${KGUI_PAGE_EVENTS})
file(READ ${KGUI_PAGE_EVENTS} KGUI_PAGE_EVENTS_JSON)
set(KGUI_PAGE_EVENTS_CPP ${CMAKE_CURRENT_BINARY_DIR}/generated/page_events.cpp)
configure_file(${KGUI_CONTEXT_DIR}/page_events.cpp.in ${KGUI_PAGE_EVENTS_CPP} @ONLY)

add_library(kestrin_gui_context STATIC
  ${KGUI_CONTEXT_DIR}/context.cpp
  ${KGUI_CONTEXT_DIR}/embedded_assets.cpp
  ${KGUI_CONTEXT_DIR}/icon.cpp
  ${KGUI_CONTEXT_DIR}/launch.cpp
  ${KGUI_ASSETS_CPP}
  ${KGUI_PAGE_EVENTS_CPP}
)
target_include_directories(kestrin_gui_context PUBLIC ${KGUI_SHELL_DIR}/src)
target_compile_definitions(kestrin_gui_context PRIVATE KESTRIN_GUI_CONFIG_FOLDER="${KGUI_SHELL_DIR}")
target_link_libraries(kestrin_gui_context
  PUBLIC webshell_api webshell_gtk kestrin_gui_options kestrin_support
  PRIVATE PkgConfig::KGUI_BROTLI Threads::Threads)
kestrin_set_warnings(kestrin_gui_context)

if(KESTRIN_BUILD_TESTS)
  kestrin_add_test(kestrin_gui_context_test
    SOURCES ${KGUI_SHELL_DIR}/tests/context/assets_test.cpp
            ${KGUI_SHELL_DIR}/tests/context/embed_test.cpp
            ${KGUI_SHELL_DIR}/tests/context/context_test.cpp
            ${KGUI_SHELL_DIR}/tests/context/launch_test.cpp
    LIBS kestrin_gui_context kestrin_gui_embed_lib kestrin_gui_startup PkgConfig::KGUI_BROTLI OpenSSL::Crypto
         Threads::Threads)
  target_compile_definitions(kestrin_gui_context_test PRIVATE KESTRIN_GUI_PAGE_DIR="${KGUI_PAGE_DIR}")
endif()
