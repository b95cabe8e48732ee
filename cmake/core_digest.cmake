# The Core that ships beside the helper, and the one digest an executable carries for a Core.
#
# The helper starts a Core only when the file's SHA-256 equals the digest compiled into it, and a
# client names the digest it was built with, so the digest is taken from the very file that is
# shipped, at build time, and again whenever that file changes. The libraries carry no digest:
# each executable that needs one gets it from vantrel_with_core(), and gets exactly one.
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

# vantrel_with_core(<executable> CORE <file> [COPY_TO <file>])
#
# <executable> carries the digest of <file>: expected_core_sha256() (protocol/core_digest.hpp),
# which the helper checks a Core against and a client pings with, from one object library per
# Core file, whose generated header
# (core_digest_value.hpp) is rebuilt whenever the file changes. With COPY_TO, <file> is also
# copied there before <executable> is built, which puts a Core beside a helper.
function(vantrel_with_core target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "CORE;COPY_TO" "")
  if(NOT arg_CORE)
    message(FATAL_ERROR "vantrel_with_core(${target}) needs CORE")
  endif()
  get_target_property(type ${target} TYPE)
  if(NOT type STREQUAL "EXECUTABLE")
    message(FATAL_ERROR "vantrel_with_core(${target}): only an executable carries a Core digest")
  endif()
  get_filename_component(source "${CMAKE_CURRENT_FUNCTION_LIST_DIR}/.." ABSOLUTE)
  set(script "${CMAKE_CURRENT_FUNCTION_LIST_FILE}")
  set(depends "${arg_CORE}" "${script}")
  if(arg_CORE STREQUAL VANTREL_STANDIN_CORE)
    # Naming the target makes the stand-in build first and the digest follow every relink.
    list(APPEND depends vantrel_core_standin)
  endif()

  string(MD5 key "${arg_CORE}")
  string(SUBSTRING "${key}" 0 12 key)
  set(digest vantrel_core_digest_${key})
  if(NOT TARGET ${digest})
    set(header "${CMAKE_BINARY_DIR}/core_digests/${key}/core_digest_value.hpp")
    if(arg_CORE STREQUAL VANTREL_CORE_EXECUTABLE)
      # The shipped Core's digest, where the package check compares it with the packaged Core.
      set(header "${CMAKE_BINARY_DIR}/helper/generated/core_digest_value.hpp")
    endif()
    add_custom_command(
      OUTPUT "${header}"
      COMMAND "${CMAKE_COMMAND}" "-DCORE=${arg_CORE}" "-DHEADER=${header}" -P "${script}"
      DEPENDS ${depends}
      COMMENT "Hashing the Core ${arg_CORE}"
      VERBATIM)
    add_library(${digest} OBJECT
      "${source}/protocol/core_digest.cpp"
      "${header}")
    get_filename_component(header_dir "${header}" DIRECTORY)
    target_include_directories(${digest} PRIVATE "${header_dir}")
    target_link_libraries(${digest} PRIVATE vantrel_protocol vantrel_warnings)
    # Whichever directory asks first defines it; it belongs to this file (cmake/link_graph.cmake).
    set_target_properties(${digest} PROPERTIES VANTREL_FOLDER cmake)
  endif()
  target_link_libraries(${target} PRIVATE ${digest})

  if(arg_COPY_TO)
    add_custom_command(
      OUTPUT "${arg_COPY_TO}"
      COMMAND "${CMAKE_COMMAND}" "-DCORE=${arg_CORE}" "-DCOPY_TO=${arg_COPY_TO}" -P "${script}"
      DEPENDS ${depends}
      COMMENT "Copying the Core ${arg_CORE} to ${arg_COPY_TO}"
      VERBATIM)
    target_sources(${target} PRIVATE "${arg_COPY_TO}")
  endif()
endfunction()

# vantrel_helper_with_core(<name> CORE <file> DIRECTORY <dir>)
#
# A helper executable <dir>/helper built for <file>, which is copied beside it as
# <dir>/VantrelCore: the helper as it ships, but for another Core (the tests', the bench's).
function(vantrel_helper_with_core name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "CORE;DIRECTORY" "")
  add_executable(${name} "${CMAKE_CURRENT_FUNCTION_LIST_DIR}/../helper/main.cpp")
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${arg_DIRECTORY}" OUTPUT_NAME helper)
  target_link_libraries(${name} PRIVATE helper_executable vantrel_warnings)
  vantrel_with_core(${name} CORE "${arg_CORE}" COPY_TO "${arg_DIRECTORY}/VantrelCore")
endfunction()
