# The Debian package, built by `cpack -G DEB` from the install rules. Its
# version is the project's. {fmt} is linked as a shared library (Debian
# ships no static one), so dpkg-shlibdeps works out the library packages
# (libc6, libstdc++6, libgcc-s1, libfmt9 on bookworm) from the binary.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME inspector)
set(CPACK_PACKAGE_CONTACT "inspector maintainers <maintainers@inspector.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_DESCRIPTION
  "Reads a node inventory, logs in to every node of one environment at once\n\
through the system ssh (sshpass for password logins), probes RQLite, systemd\n\
services, WireGuard and the host, runs RQLite health checks per node and\n\
across nodes, and prints a table sorted worst first or one JSON document.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "openssh-client")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "sshpass")
# Loads the bash completion installed under share/bash-completion.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "bash-completion")
include(CPack)
