# KESTRIN_SANITIZE: sanitizers for the whole build folder, as -fsanitize takes them
# ("address,undefined", or "thread"). Every target of the folder is built alike: inline
# coroutines compiled with and without a sanitizer must never meet in one binary (their frame
# layouts differ). scripts/test builds such folders beside the plain one (build-asan, build-tsan).
set(KESTRIN_SANITIZE "" CACHE STRING "Sanitizers for the whole build, e.g. address,undefined or thread")

if(KESTRIN_SANITIZE)
  set(_kestrin_sanitize_flags -fsanitize=${KESTRIN_SANITIZE} -fno-omit-frame-pointer)
  if(KESTRIN_SANITIZE MATCHES "undefined")
    list(APPEND _kestrin_sanitize_flags -fno-sanitize-recover=undefined)
  endif()
  if(KESTRIN_SANITIZE MATCHES "thread" AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # Asio's handler invocation uses std::atomic_thread_fence, which g++ reports under
    # ThreadSanitizer (-Wtsan) in every unit that runs a handler.
    list(APPEND _kestrin_sanitize_flags -Wno-tsan)
  endif()
  # Sanitized coroutine code compiles two to three times faster at -O1 than at -O2.
  add_compile_options(${_kestrin_sanitize_flags} -O1)
  add_link_options(-fsanitize=${KESTRIN_SANITIZE})
endif()
