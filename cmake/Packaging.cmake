# The Debian package: `cpack -G DEB` in a build directory (after building
# kubectl-veltra) writes kubectl-veltra_<version>_amd64.deb with the command in
# /usr/bin, its man page, the copyright file and the license.

# Installing (and so cpack) takes what is built instead of building every
# target first: the package holds only the command, not the tests.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

# Made when configuring (a change to the page configures again), so that an
# install of the command alone has it too. Debian keeps man pages compressed,
# without a time stamp in the archive.
configure_file(${PROJECT_SOURCE_DIR}/docs/kubectl-veltra.1
               ${PROJECT_BINARY_DIR}/packaging/kubectl-veltra.1 @ONLY)
execute_process(COMMAND gzip -9nf -k ${PROJECT_BINARY_DIR}/packaging/kubectl-veltra.1
                COMMAND_ERROR_IS_FATAL ANY)

install(FILES ${PROJECT_BINARY_DIR}/packaging/kubectl-veltra.1.gz DESTINATION share/man/man1)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/copyright ${PROJECT_SOURCE_DIR}/LICENSE
        DESTINATION share/doc/kubectl-veltra)

set(CPACK_PACKAGE_NAME kubectl-veltra)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "the kubectl-veltra authors")
set(CPACK_PACKAGE_CONTACT "kubectl-veltra maintainers <maintainers@kubectl-veltra.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "kubectl credential plugin for OpenStack Keystone sign-in to the Ondaria service")
set(CPACK_PACKAGE_DESCRIPTION
    "kubectl-veltra lets kubectl reach the Ondaria Kubernetes service with an OpenStack Keystone user name, password and project. Run once with flags, it adds the cluster, a context and a user entry to the kubeconfig; from then on kubectl runs it for credentials.")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_GENERATOR DEB)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS kubernetes-client)
include(CPack)
