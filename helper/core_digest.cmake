# The Core that ships beside the helper, and the one digest the helper accepts for it.
#
# The helper starts a Core only when the file's SHA-256 equals the digest compiled into it, so
# the digest is taken from the very file that is shipped, at build time, and again whenever that
# file changes. The same file is copied beside the helper as bin/VantrelCore.
#
# This file is also its own build step: run with -P, it hashes one Core file, writes the
# generated header and copies the file.

if(CMAKE_SCRIPT_MODE_FILE)
  file(SHA256 "${CORE}" digest)
  string(TOLOWER "${digest}" digest)
  if(HEADER)
    file(WRITE "${HEADER}"
      "// Generated at build time from ${CORE}; do not edit.\n"
      "#pragma once\n\n"
      "#include <string_view>\n\n"
      "namespace vantrel {\n\n"
      "inline constexpr std::string_view EXPECTED_CORE_SHA256 = \"${digest}\";\n\n"
      "} // namespace vantrel\n")
  endif()
  if(COPY_TO)
    # A plain copy keeps the permission bits; the file is replaced rather than rewritten in
    # place, so a Core that runs from the old copy is not disturbed.
    get_filename_component(copy_dir "${COPY_TO}" DIRECTORY)
    file(MAKE_DIRECTORY "${copy_dir}")
    file(COPY_FILE "${CORE}" "${COPY_TO}.new")
    file(RENAME "${COPY_TO}.new" "${COPY_TO}")
  endif()
  return()
endif()

get_target_property(_vantrel_standin_dir vantrel_core_standin RUNTIME_OUTPUT_DIRECTORY)
# Cached so that the tests, outside this directory, can tell the stand-in from another Core.
set(VANTREL_STANDIN_CORE "${_vantrel_standin_dir}/VantrelCore" CACHE INTERNAL "The stand-in Core built from core/")
set(VANTREL_CORE_EXECUTABLE "${VANTREL_STANDIN_CORE}" CACHE FILEPATH
  "The Core executable shipped beside the helper; its SHA-256 is compiled into the helper (default: the stand-in built from core/)")

# vantrel_core_files(<target> CORE <file> [HEADER_DIR <dir>] [COPY_TO <file>])
#
# Hashes <file> whenever it changes. With HEADER_DIR, <target> gets <dir>/core_digest_value.hpp
# (EXPECTED_CORE_SHA256) on its private include path, for the one source that reads it,
# service/hub/core_digest.cpp. With COPY_TO, <file> is copied there before <target> is built;
# tests use this to put a Core beside their own executable.
function(vantrel_core_files target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "CORE;HEADER_DIR;COPY_TO" "")
  if(NOT arg_CORE)
    message(FATAL_ERROR "vantrel_core_files(${target}) needs CORE")
  endif()
  set(outputs "")
  set(defines "-DCORE=${arg_CORE}")
  if(arg_HEADER_DIR)
    list(APPEND outputs "${arg_HEADER_DIR}/core_digest_value.hpp")
    list(APPEND defines "-DHEADER=${arg_HEADER_DIR}/core_digest_value.hpp")
  endif()
  if(arg_COPY_TO)
    list(APPEND outputs "${arg_COPY_TO}")
    list(APPEND defines "-DCOPY_TO=${arg_COPY_TO}")
  endif()
  set(depends "${arg_CORE}" "${CMAKE_CURRENT_FUNCTION_LIST_FILE}")
  if(arg_CORE STREQUAL VANTREL_STANDIN_CORE)
    # Naming the target makes the stand-in build first and the digest follow every relink.
    list(APPEND depends vantrel_core_standin)
  endif()
  add_custom_command(
    OUTPUT ${outputs}
    COMMAND "${CMAKE_COMMAND}" ${defines} -P "${CMAKE_CURRENT_FUNCTION_LIST_FILE}"
    DEPENDS ${depends}
    COMMENT "Hashing the Core ${arg_CORE}"
    VERBATIM)
  target_sources(${target} PRIVATE ${outputs})
  if(arg_HEADER_DIR)
    target_include_directories(${target} PRIVATE "${arg_HEADER_DIR}")
  endif()
endfunction()

vantrel_core_files(helper_lib
  CORE "${VANTREL_CORE_EXECUTABLE}"
  HEADER_DIR "${CMAKE_CURRENT_BINARY_DIR}/generated"
  COPY_TO "${CMAKE_BINARY_DIR}/bin/VantrelCore")
