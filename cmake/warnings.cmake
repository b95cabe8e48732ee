# Warnings apply to the project's own targets through this interface library.
add_library(vantrel_warnings INTERFACE)
target_compile_options(vantrel_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wold-style-cast -Wcast-align
  -Wunused -Woverloaded-virtual -Wimplicit-fallthrough
  -Wno-gnu-statement-expression -Wno-gnu-zero-variadic-macro-arguments)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # GCC's statement expressions are an extension -Wpedantic names. Its null-dereference check runs
  # after inlining and reports Asio's own executor comparison inside /usr/include, so it is
  # clang's alone.
  target_compile_options(vantrel_warnings INTERFACE -Wno-pedantic)
else()
  target_compile_options(vantrel_warnings INTERFACE -Wnull-dereference)
endif()
if(VANTREL_WERROR)
  target_compile_options(vantrel_warnings INTERFACE -Werror)
endif()
