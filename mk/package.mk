# The Debian package. `make package` builds it in its own build directory (a stripped Release
# build with Debian's hardening flags, so the Core whose digest the helper carries is the very
# file the package ships); `make check-package` lints it, then installs, uses and removes it in
# a throwaway systemd container.
PACKAGE_BUILD ?= build-package
BUILD_DIRS += $(PACKAGE_BUILD)
# More cmake arguments for the package build, e.g. -DVANTREL_CORE_EXECUTABLE=/path/to/VantrelCore
PACKAGE_CMAKE_ARGS ?=
# The package's version: the file VERSION unless given, e.g. `make package VANTREL_VERSION=0.2.0`.
VANTREL_VERSION ?= $(shell cat VERSION)

.PHONY: package check-package

package: deps-package
	@bash packaging/build-package.sh "$(PACKAGE_BUILD)" "$(GENERATOR)" "$(CXX_COMPILER)" "$(C_COMPILER)" \
	    -DVANTREL_PACKAGE_VERSION=$(VANTREL_VERSION) $(PACKAGE_CMAKE_ARGS)

check-package: deps-check-package package
	@bash packaging/tests/check_package.sh "$(PACKAGE_BUILD)"

CHECK_EXTRA += check-package
