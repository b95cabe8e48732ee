# What the package is and where it puts the helper: the package rules use them, and
# vantrel-helperctl names them in its --version and in the commands it suggests.
set(VANTREL_PACKAGE_VERSION "0.1.0" CACHE STRING "Version of the Debian package")
set(VANTREL_PACKAGE_PREFIX /usr)
set(VANTREL_PACKAGE_PRIVATE_DIR lib/vantrel)
set(VANTREL_HELPER_PATH "${VANTREL_PACKAGE_PREFIX}/${VANTREL_PACKAGE_PRIVATE_DIR}/helper")
