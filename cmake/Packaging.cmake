# The packages, made by cpack in a build directory after building:
# - `cpack -G DEB` writes kubectl-veltra_<version>_<arch>.deb with the command
#   and its flag completion script (kubectl_complete-veltra) in /usr/bin, their
#   man page, the changelog and the machine-readable copyright file;
# - `cpack -G TGZ` writes the portable tarball
#   kubectl-veltra_<version>_linux_<arch>.tar.gz (cmake/Portable.cmake): the
#   same programs, linked to run on other glibc-based systems, with their
#   licences and man pages, for krew and for unpacking anywhere.
# <arch> is the Debian name of the build's architecture (amd64, arm64), also
# in a cross build (cmake/toolchains/).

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
# veltra_install_without_comment(FILE [install options]): a stripped install
# also drops the compilers' version notes from FILE (under the install
# prefix), as Debian's own packaging does.
function(veltra_install_without_comment file)
  install(CODE "
    if(CMAKE_INSTALL_DO_STRIP)
      execute_process(COMMAND \"${CMAKE_OBJCOPY}\" --remove-section=.comment
                              \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${file}\"
                      COMMAND_ERROR_IS_FATAL ANY)
    endif()" ${ARGN})
endfunction()
veltra_install_without_comment(bin/kubectl-veltra)

# --- The portable tarball ---------------------------------------------------
# Its files sit at the top of the archive: the programs, LICENSE, licenses/
# and man/man1/. They belong to the component "tarball", which only the TGZ
# generator packs (packaging/cpack_options.cmake) and a plain install leaves
# out.
set(veltra_tarball COMPONENT tarball EXCLUDE_FROM_ALL)
# The compiled commands the tarball ships, each as its portable twin: one the
# build does not have (yet) is left out, one it has is taken in.
# kubectl-veltra-logout ships as soon as it is a target of the build; a
# command that is a script goes beside the completion script below instead.
set(veltra_tarball_commands kubectl-veltra kubectl-veltra-logout)
foreach(command IN LISTS veltra_tarball_commands)
  if(TARGET ${command})
    veltra_portable_twin(${command})
    install(TARGETS ${command}-portable RUNTIME DESTINATION . ${veltra_tarball})
    veltra_install_without_comment(${command} ${veltra_tarball})
  endif()
endforeach()
install(PROGRAMS ${PROJECT_SOURCE_DIR}/cmd/kubectl-plugins/kubectl_complete-veltra
        DESTINATION . ${veltra_tarball})
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION . ${veltra_tarball})
# The completion script's page as a file of its own: an archive's link would
# be copied as a link by whoever unpacks it.
install(FILES ${veltra_packaging}/kubectl-veltra.1.gz DESTINATION man/man1 ${veltra_tarball})
install(FILES ${veltra_packaging}/kubectl-veltra.1.gz DESTINATION man/man1
        RENAME kubectl_complete-veltra.1.gz ${veltra_tarball})
# The licences: this project's copyright file (which also covers the code
# compiled in from headers), and those of the static archives linked in,
# each named after the Debian package whose text it is.
install(FILES ${PROJECT_SOURCE_DIR}/packaging/copyright DESTINATION licenses
        RENAME kubectl-veltra.copyright ${veltra_tarball})
veltra_portable_licences(veltra_licences)
foreach(licence IN LISTS veltra_licences)
  get_filename_component(package ${licence} DIRECTORY)
  get_filename_component(package ${package} NAME)
  install(FILES ${licence} DESTINATION licenses RENAME ${package}.copyright ${veltra_tarball})
endforeach()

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
# The Debian name of the architecture the build is for: that of its target
# triplet, so that a cross build packs for arm64 (cpack itself would ask dpkg
# for the machine's own).
execute_process(COMMAND dpkg-architecture -t ${CMAKE_LIBRARY_ARCHITECTURE} -qDEB_HOST_ARCH
                OUTPUT_VARIABLE VELTRA_DEB_ARCH OUTPUT_STRIP_TRAILING_WHITESPACE
                ERROR_QUIET COMMAND_ERROR_IS_FATAL ANY)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${VELTRA_DEB_ARCH})
set(CPACK_ARCHIVE_TARBALL_FILE_NAME "kubectl-veltra_${PROJECT_VERSION}_linux_${VELTRA_DEB_ARCH}")
# Generator by generator: the DEB takes everything but the tarball's files,
# the TGZ only those.
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/packaging/cpack_options.cmake)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Debian's kubectl, or the one most machines have from Kubernetes' own
# packages: either satisfies the recommendation, so apt never pulls in
# Debian's over another package's /usr/bin/kubectl (a file conflict that fails
# the whole install).
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "kubernetes-client | kubectl")
include(CPack)
