# Adds the package rules to a build whose top-level CMakeLists.txt does not list this folder:
#   cmake -DCMAKE_PROJECT_INCLUDE=<repo>/packaging/attach.cmake ...
# The rules are read at the end of the top-level directory, once every target exists. (A
# deferred call expands its arguments when it runs, hence the variable.)
set(VANTREL_PACKAGING_RULES "${CMAKE_CURRENT_LIST_DIR}/CMakeLists.txt")
cmake_language(DEFER DIRECTORY "${CMAKE_SOURCE_DIR}" CALL include "${VANTREL_PACKAGING_RULES}")
