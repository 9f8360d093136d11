# Debian packages built with CPack (bash scripts/package): kavro-agent, kavro-desktop and
# kavro-service, one per install component. The programs' own CMakeLists hold their install
# rules; this file adds the documents every package carries, the package metadata and the
# test that installs the packages into a throw-away root.
if(APPLE OR WIN32)
  return()
endif()

include(GNUInstallDirs)
# Folders made by installation are 0755 whatever the umask (Debian packages require it).
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(KAVRO_PACKAGING_DIR ${CMAKE_SOURCE_DIR}/packaging/debian)

# The changelog's newest entry must name the project's version.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${KAVRO_PACKAGING_DIR}/changelog)
file(STRINGS ${KAVRO_PACKAGING_DIR}/changelog changelog_head LIMIT_COUNT 1)
if(NOT changelog_head MATCHES "^kavro \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "packaging/debian/changelog: the newest entry is not version ${PROJECT_VERSION}: ${changelog_head}")
endif()
set(KAVRO_CHANGELOG_GZ ${CMAKE_BINARY_DIR}/packaging/changelog.gz)
file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/packaging)
execute_process(COMMAND gzip -9n -c ${KAVRO_PACKAGING_DIR}/changelog
                OUTPUT_FILE ${KAVRO_CHANGELOG_GZ} COMMAND_ERROR_IS_FATAL ANY)

# component, package name, manual page; only the programs this build has.
set(kavro_packages agent kavro-agent apps/agent/packaging/kavro-agent.1)
if(TARGET kavro-service)
  list(APPEND kavro_packages service kavro-service apps/service/packaging/kavro-service.1)
endif()
if(TARGET KavroDesktop AND TARGET launchctl)
  list(APPEND kavro_packages desktop kavro-desktop apps/desktop/packaging/KavroDesktop.1)
endif()
set(CPACK_COMPONENTS_ALL)
set(kavro_package_targets kavro-agent)
while(kavro_packages)
  list(POP_FRONT kavro_packages component package manual)
  list(APPEND CPACK_COMPONENTS_ALL ${component})
  string(TOUPPER ${component} COMPONENT)
  set(CPACK_DEBIAN_${COMPONENT}_PACKAGE_NAME ${package})
  install(FILES ${KAVRO_PACKAGING_DIR}/copyright ${KAVRO_CHANGELOG_GZ}
          DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${package} COMPONENT ${component})
  get_filename_component(manual_name ${manual} NAME)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${manual})
  execute_process(COMMAND gzip -9n -c ${CMAKE_SOURCE_DIR}/${manual}
                  OUTPUT_FILE ${CMAKE_BINARY_DIR}/packaging/${manual_name}.gz COMMAND_ERROR_IS_FATAL ANY)
  install(FILES ${CMAKE_BINARY_DIR}/packaging/${manual_name}.gz
          DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT ${component})
endwhile()

# Everything the packages hold is built by this one target (scripts/package builds it).
add_custom_target(package_contents)
foreach(target kavro-agent kavro-service KavroDesktop launchctl desktop_resources desktop_icons)
  if(TARGET ${target})
    add_dependencies(package_contents ${target})
  endif()
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kavro)
set(CPACK_PACKAGE_VENDOR "Kavro developers")
set(CPACK_PACKAGE_CONTACT "Kavro developers <developers@kavro.example>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES TRUE)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)

set(CPACK_DEBIAN_AGENT_PACKAGE_SECTION net)
set(CPACK_DEBIAN_AGENT_DESCRIPTION "background agent that lets a chat assistant use this computer
kavro-agent keeps two outgoing WebSocket channels to a Kavro service and
carries out the file and command requests of a chat assistant, each checked
against the access policy that the user sets on this computer.
KavroDesktop (package kavro-desktop) installs and starts its own copy; this
package is for running the agent by hand or under another supervisor.")

set(CPACK_DEBIAN_DESKTOP_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_DESKTOP_PACKAGE_DEPENDS
    "fonts-noto-core, fonts-noto-ui-core, fonts-material-design-icons-iconfont")
set(CPACK_DEBIAN_DESKTOP_DESCRIPTION "desktop app that connects this computer to a chat assistant
KavroDesktop pairs this computer with a Kavro account through a browser
approval, installs and starts kavro-agent as a per-user background job, sets
the access mode and the folders the assistant may use, shows the connection
as an animated orb and the agent's log with credentials masked. Persian or
English.")

set(CPACK_DEBIAN_SERVICE_PACKAGE_SECTION net)
set(CPACK_DEBIAN_SERVICE_PACKAGE_DEPENDS "adduser")
set(CPACK_DEBIAN_SERVICE_PACKAGE_CONTROL_EXTRA
    ${KAVRO_PACKAGING_DIR}/kavro-service/postinst ${KAVRO_PACKAGING_DIR}/kavro-service/prerm
    ${KAVRO_PACKAGING_DIR}/kavro-service/postrm ${KAVRO_PACKAGING_DIR}/kavro-service/conffiles)
set(CPACK_DEBIAN_SERVICE_DESCRIPTION "Kavro service: agent gateway, device pairing and account pages
kavro-service is a self-hosted Kavro service: the WebSocket gateway that
agents connect to, the device pairing API and the account pages, with its
data in SQLite. It runs as a sandboxed systemd service under its own system
user, configured in /etc/kavro-service/kavro-service.conf.")

include(CPack)

# Builds the packages from this build tree, installs them into a throw-away root and checks
# them (files, modes, --version, desktop entry, unit, lintian).
if(TARGET kavro-service AND TARGET KavroDesktop)
  add_test(NAME package_install
           COMMAND bash ${CMAKE_SOURCE_DIR}/packaging/tests/install_test.sh ${CMAKE_BINARY_DIR} ${PROJECT_VERSION})
  set_tests_properties(package_install PROPERTIES LABELS package TIMEOUT 900)
endif()
