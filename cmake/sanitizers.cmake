# One sanitizer set for the whole build tree, so every library and test agrees on it.
if(VANTREL_SANITIZE)
  set(_flags "-fsanitize=${VANTREL_SANITIZE}" -fno-omit-frame-pointer -g)
  if(VANTREL_SANITIZE MATCHES "undefined")
    list(APPEND _flags -fno-sanitize-recover=undefined)
    if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
      # The function check misfires on coroutine frames.
      list(APPEND _flags -fno-sanitize=function)
    endif()
    # The vptr check probes memory through a pipe, which fails when the descriptor table is
    # full, and then reports a valid object as invalid. The service must keep working in
    # exactly that state, and its tests put it there.
    list(APPEND _flags -fno-sanitize=vptr)
  endif()
  add_compile_options(${_flags})
  add_link_options(${_flags})
endif()
