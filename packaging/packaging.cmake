# Installation (cmake --install) and the Debian package (cpack -G DEB in the build directory).
#
# Layout, for the prefix chosen at configure time (the package is built with
# -DCMAKE_INSTALL_PREFIX=/usr, see tests/package/deb.sh):
#   <prefix>/lib/speakerd/        speakerd and the node scripts it runs from its own directory
#                                 (tts.js, the search scripts, their node_modules, litequery)
#   <prefix>/sbin/speakerd        link to the above
#   <prefix>/bin/speakerctl       the operator's tool (accounts, console address, commands)
#   <prefix>/share/speakerd/docroot/  the console pages, copied into the state directory's
#                                 document root by the unit before each start
#   /etc/speakerd/config.ini      the sample configuration, document root under the state directory
#   /lib/systemd/system/speakerd.service, sysusers.d and tmpfiles.d entries for the account and
#                                 the state directory /var/lib/speakerd (the working directory)
# bench/, the tests and the test tools (devsim, livesrc) install nothing.
include(GNUInstallDirs)

set(SPEAKER_CONFIG_DIR /etc/speakerd CACHE PATH "Directory of the installed config.ini")
set(SPEAKER_STATE_DIR /var/lib/speakerd CACHE PATH "State and working directory of the installed service")
set(SPEAKER_SYSTEMD_UNIT_DIR /lib/systemd/system CACHE PATH "Directory of the installed systemd unit")
set(SPEAKER_SYSTEMD_LIB_DIR /usr/lib CACHE PATH "Directory holding sysusers.d and tmpfiles.d")

set(SPEAKER_PROGRAM_SUBDIR lib/speakerd)
set(SPEAKER_PROGRAM_DIR ${CMAKE_INSTALL_PREFIX}/${SPEAKER_PROGRAM_SUBDIR})
set(SPEAKER_PROGRAM ${SPEAKER_PROGRAM_DIR}/speakerd)
set(SPEAKER_PAGES_SUBDIR ${CMAKE_INSTALL_DATADIR}/speakerd/docroot)
set(SPEAKER_PAGES_DIR ${CMAKE_INSTALL_FULL_DATADIR}/speakerd/docroot)
set(SPEAKER_DOC_DIR ${CMAKE_INSTALL_FULL_DOCDIR})

# --- program and scripts ----------------------------------------------------------------------
install(TARGETS speakerd RUNTIME DESTINATION ${SPEAKER_PROGRAM_SUBDIR})
# The helper through which the search scripts read the lite database, beside them.
if(TARGET litequery)
  install(TARGETS litequery RUNTIME DESTINATION ${SPEAKER_PROGRAM_SUBDIR})
endif()
# The operator's tool: the first account (speakerctl adduser), the console's address, commands.
if(TARGET speakerctl)
  install(TARGETS speakerctl RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
install(CODE "
  set(sbin \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_SBINDIR}\")
  file(MAKE_DIRECTORY \"\${sbin}\")
  message(STATUS \"Installing: \${sbin}/speakerd -> ../${SPEAKER_PROGRAM_SUBDIR}/speakerd\")
  file(CREATE_LINK ../${SPEAKER_PROGRAM_SUBDIR}/speakerd \"\${sbin}/speakerd\" SYMBOLIC)
")
# The scripts are whatever of them the tree holds (tts.js, find.js, findsc.js, findlib.js, find.so
# and their modules); none is required.
file(GLOB SPEAKER_SCRIPT_FILES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/scripts/*.js ${CMAKE_SOURCE_DIR}/scripts/find.so)
if(SPEAKER_SCRIPT_FILES)
  install(FILES ${SPEAKER_SCRIPT_FILES} DESTINATION ${SPEAKER_PROGRAM_SUBDIR})
endif()
if(EXISTS ${CMAKE_SOURCE_DIR}/scripts/node_modules)
  install(DIRECTORY ${CMAKE_SOURCE_DIR}/scripts/node_modules DESTINATION ${SPEAKER_PROGRAM_SUBDIR})
elseif(EXISTS ${CMAKE_SOURCE_DIR}/scripts/package.json)
  message(WARNING "scripts/node_modules is missing (scripts/deps.sh installs it): the scripts install without their modules")
endif()

# --- console pages ----------------------------------------------------------------------------
if(NOT EXISTS ${CMAKE_SOURCE_DIR}/docroot/js/vendor)
  message(WARNING "docroot/js/vendor is missing (scripts/deps.sh copies it): the talk page installs without its MP3 encoder")
endif()
install(DIRECTORY ${CMAKE_SOURCE_DIR}/docroot/ DESTINATION ${SPEAKER_PAGES_SUBDIR})
install(FILES ${CMAKE_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})

# --- configuration ----------------------------------------------------------------------------
# The sample, with the document root moved to the state directory: /etc is read-only for the
# service, and uploads land in the document root.
file(READ ${CMAKE_SOURCE_DIR}/config.ini SPEAKER_SAMPLE_CONFIG)
string(REPLACE "\npath=etc/docroot\n" "\npath=${SPEAKER_STATE_DIR}/docroot\n" SPEAKER_INSTALLED_CONFIG
       "${SPEAKER_SAMPLE_CONFIG}")
if(SPEAKER_INSTALLED_CONFIG STREQUAL SPEAKER_SAMPLE_CONFIG)
  message(FATAL_ERROR "config.ini no longer sets path=etc/docroot in [docroot]: update packaging/packaging.cmake")
endif()
set(SPEAKER_CONFIG_OUT ${CMAKE_BINARY_DIR}/packaging/config.ini)
set(SPEAKER_CONFIG_OLD "")
if(EXISTS ${SPEAKER_CONFIG_OUT})
  file(READ ${SPEAKER_CONFIG_OUT} SPEAKER_CONFIG_OLD)
endif()
if(NOT SPEAKER_CONFIG_OLD STREQUAL SPEAKER_INSTALLED_CONFIG)
  file(WRITE ${SPEAKER_CONFIG_OUT} "${SPEAKER_INSTALLED_CONFIG}")
endif()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/config.ini)
install(FILES ${SPEAKER_CONFIG_OUT} DESTINATION ${SPEAKER_CONFIG_DIR}
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ)

# --- systemd ----------------------------------------------------------------------------------
configure_file(${CMAKE_SOURCE_DIR}/packaging/speakerd.service.in ${CMAKE_BINARY_DIR}/packaging/speakerd.service @ONLY)
configure_file(${CMAKE_SOURCE_DIR}/packaging/tmpfiles.conf.in ${CMAKE_BINARY_DIR}/packaging/tmpfiles/speakerd.conf @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/packaging/speakerd.service DESTINATION ${SPEAKER_SYSTEMD_UNIT_DIR})
install(FILES ${CMAKE_SOURCE_DIR}/packaging/sysusers.conf DESTINATION ${SPEAKER_SYSTEMD_LIB_DIR}/sysusers.d
        RENAME speakerd.conf)
install(FILES ${CMAKE_BINARY_DIR}/packaging/tmpfiles/speakerd.conf DESTINATION ${SPEAKER_SYSTEMD_LIB_DIR}/tmpfiles.d)

# --- Debian package ---------------------------------------------------------------------------
foreach(script postinst prerm postrm conffiles)
  set(in ${CMAKE_SOURCE_DIR}/packaging/debian/${script})
  if(EXISTS ${in}.in)
    set(in ${in}.in)
  endif()
  configure_file(${in} ${CMAKE_BINARY_DIR}/packaging/debian/${script} @ONLY)
  list(APPEND SPEAKER_DEB_CONTROL ${CMAKE_BINARY_DIR}/packaging/debian/${script})
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME speakerd)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Broadcast server for networked IP speakers")
set(CPACK_PACKAGE_DESCRIPTION
    "Keeps the control and media connections of IP speakers, streams live and stored MP3 audio to them, runs timed broadcast tasks from a MySQL database and serves a web API, a WebSocket gateway and status metrics.")
set(CPACK_PACKAGE_CONTACT "speakerd maintainers <root@localhost>")
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The Qt and SQLCipher libraries come from dpkg-shlibdeps; what the program loads or starts by
# name is listed here: the MySQL driver plug-in, node for the scripts, lame for uploads, adduser
# for the service account.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser, libqt5sql5-mysql, nodejs, lame")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "espeak-ng, default-mysql-server | virtual-mysql-server, redis-server")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${SPEAKER_DEB_CONTROL})
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
