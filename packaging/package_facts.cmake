# What the package is and where it puts the helper: the package rules use them, and
# vantrel-helperctl names them in its --version and in the commands it suggests.
# The version lives in the file VERSION at the top of the tree; `make package VANTREL_VERSION=…`
# (or -DVANTREL_PACKAGE_VERSION=…) builds another.
file(STRINGS "${CMAKE_CURRENT_LIST_DIR}/../VERSION" vantrel_version_file LIMIT_COUNT 1)
set(VANTREL_PACKAGE_VERSION "${vantrel_version_file}" CACHE STRING "Version of the Debian package")
if(NOT VANTREL_PACKAGE_VERSION MATCHES "^[0-9][0-9A-Za-z.+~]*$")
  message(FATAL_ERROR "VANTREL_PACKAGE_VERSION '${VANTREL_PACKAGE_VERSION}' is not a Debian upstream version "
    "(a digit, then digits, letters, '.', '+' or '~')")
endif()
set(VANTREL_PACKAGE_PREFIX /usr)
set(VANTREL_PACKAGE_PRIVATE_DIR lib/vantrel)
set(VANTREL_HELPER_PATH "${VANTREL_PACKAGE_PREFIX}/${VANTREL_PACKAGE_PRIVATE_DIR}/helper")
# Where vantrel-helperctl lives once installed; the maintainer scripts ask it about the service.
set(VANTREL_CTL_PATH "${VANTREL_PACKAGE_PREFIX}/bin/vantrel-helperctl")
# Where the programs' translations are installed and looked up (<dir>/de/LC_MESSAGES/vantrel.mo).
set(VANTREL_LOCALE_DIR "${VANTREL_PACKAGE_PREFIX}/share/locale")
