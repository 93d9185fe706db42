# The Debian package: `cpack -G DEB` in a build directory (after building
# kubectl-veltra) writes kubectl-veltra_<version>_amd64.deb with the command
# and its flag completion script (kubectl_complete-veltra) in /usr/bin, their
# man page, the changelog and the machine-readable copyright file.

# Installing (and so cpack) takes what is built instead of building every
# target first: the package holds only the command, not the tests.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

# Made when configuring (a change to a source configures again), so that an
# install of the command alone has them too. Debian keeps man pages and
# changelogs compressed, without a time stamp in the archive.
set(veltra_packaging ${PROJECT_BINARY_DIR}/packaging)
configure_file(${PROJECT_SOURCE_DIR}/docs/kubectl-veltra.1 ${veltra_packaging}/kubectl-veltra.1
               @ONLY)
configure_file(${PROJECT_SOURCE_DIR}/packaging/changelog ${veltra_packaging}/changelog COPYONLY)
execute_process(COMMAND gzip -9nf -k ${veltra_packaging}/kubectl-veltra.1
                        ${veltra_packaging}/changelog
                COMMAND_ERROR_IS_FATAL ANY)
# The completion script is documented on the plugin's page.
file(CREATE_LINK kubectl-veltra.1.gz ${veltra_packaging}/kubectl_complete-veltra.1.gz SYMBOLIC)

install(FILES ${veltra_packaging}/kubectl-veltra.1.gz
              ${veltra_packaging}/kubectl_complete-veltra.1.gz
        DESTINATION share/man/man1)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/copyright ${veltra_packaging}/changelog.gz
        DESTINATION share/doc/kubectl-veltra)
# A stripped install also drops the compilers' version notes, as Debian's
# own packaging does.
install(CODE "
  if(CMAKE_INSTALL_DO_STRIP)
    execute_process(COMMAND \"${CMAKE_OBJCOPY}\" --remove-section=.comment
                            \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/bin/kubectl-veltra\"
                    COMMAND_ERROR_IS_FATAL ANY)
  endif()")

set(CPACK_PACKAGE_NAME kubectl-veltra)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "the kubectl-veltra authors")
set(CPACK_PACKAGE_CONTACT "kubectl-veltra maintainers <maintainers@ondaria.cloud>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "kubectl credential plugin for OpenStack Keystone sign-in to the Ondaria service")
# Lines of at most 80 characters; an empty line separates paragraphs.
string(JOIN "\n" CPACK_PACKAGE_DESCRIPTION
  "kubectl-veltra lets kubectl reach the Ondaria Kubernetes service with an"
  "OpenStack Keystone user name, password and project. Run once with flags, it"
  "adds the service's cluster, a context and a user entry to the kubeconfig."
  "From then on kubectl runs it whenever it needs credentials: it hands kubectl"
  "the cached Keystone token, and signs in again when that token has expired."
  ""
  "kubectl_complete-veltra lets kubectl complete the plugin's flags.")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_GENERATOR DEB)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Debian's kubectl, or the one most machines have from Kubernetes' own
# packages: either satisfies the recommendation, so apt never pulls in
# Debian's over another package's /usr/bin/kubectl (a file conflict that fails
# the whole install).
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "kubernetes-client | kubectl")
include(CPack)
