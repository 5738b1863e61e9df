# kestrin_set_warnings(target): the project's warning set.
function(kestrin_set_warnings target)
  target_compile_options(${target} PRIVATE
    -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wold-style-cast -Wcast-align
    -Woverloaded-virtual -Wconversion -Wsign-conversion -Wnull-dereference -Wdouble-promotion
    -Wformat=2 -Wimplicit-fallthrough)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # g++ 12 reports false positives inside coroutine frames (Asio frames have their own
    # operator new/delete) and std::variant.
    target_compile_options(${target} PRIVATE -Wno-maybe-uninitialized -Wno-null-dereference
                                             -Wno-mismatched-new-delete)
  endif()
  if(KESTRIN_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

