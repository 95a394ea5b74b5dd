# Read by cpack for each package it makes. A Debian package installs under
# /usr, and its manual page names the templates where that prefix puts
# them, so a build configured for another prefix makes no package.
if(CPACK_GENERATOR STREQUAL "DEB" AND NOT CPACK_PACKAGING_INSTALL_PREFIX STREQUAL "/usr")
  message(FATAL_ERROR "not configured for /usr: build the Debian package with tools/package")
endif()
