# Installation and the Debian package.
#
# `cmake --install` puts the command in bin/, its manual page (gzipped) in share/man/man1/,
# the systemd units in lib/systemd/system/ (ExecStart pointing at the installed command),
# the service user's declaration in lib/sysusers.d/, and the runbook and the alert rules in
# share/doc/foreign-backfill/ (examples/ for the rules). `cpack` (see scripts/package) turns the
# same tree into foreign-backfill_<version>-1_<arch>.deb, installed under /usr.
include(GNUInstallDirs)

# The package's Maintainer field and the author of its changelog entry, "Name <address>". It
# has no default: whoever builds the package sets it (scripts/package takes it from
# -DFB_PACKAGE_MAINTAINER=, from DEBFULLNAME and DEBEMAIL, or from git's user.name and
# user.email). Left empty, cpack refuses to build the .deb; `cpack -D
# CPACK_DEBIAN_PACKAGE_MAINTAINER=...` sets it for one package.
set(FB_PACKAGE_MAINTAINER "" CACHE STRING "Maintainer of the Debian package: \"Name <address>\"")
# Build trees configured before then still hold the old placeholder, which Debian refuses.
if(FB_PACKAGE_MAINTAINER STREQUAL "IDX analytics backend team <backend@localhost>")
  set_property(CACHE FB_PACKAGE_MAINTAINER PROPERTY VALUE "")
endif()

# The manual page, compressed as Debian expects (-n: no name or time stamp inside, so the
# package is reproducible).
find_program(FB_GZIP gzip REQUIRED)
set(fb_man_src ${PROJECT_SOURCE_DIR}/docs/foreign-backfill.1)
set(fb_man_dir ${PROJECT_BINARY_DIR}/docs)
add_custom_command(
  OUTPUT ${fb_man_dir}/foreign-backfill.1.gz
  COMMAND ${CMAKE_COMMAND} -E make_directory ${fb_man_dir}
  COMMAND ${CMAKE_COMMAND} -E copy ${fb_man_src} ${fb_man_dir}/foreign-backfill.1
  COMMAND ${FB_GZIP} -9nf ${fb_man_dir}/foreign-backfill.1
  DEPENDS ${fb_man_src}
  COMMENT "Compressing the manual page"
  VERBATIM)
add_custom_target(foreign-backfill-man ALL DEPENDS ${fb_man_dir}/foreign-backfill.1.gz)
install(FILES ${fb_man_dir}/foreign-backfill.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

if(TARGET foreign-backfill)
  install(TARGETS foreign-backfill RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  # A stripped install (cpack's CPACK_STRIP_FILES, `cmake --install --strip`) also drops the
  # compiler's notes, as Debian's dh_strip does.
  if(CMAKE_STRIP)
    install(CODE "set(fb_strip \"${CMAKE_STRIP}\")
set(fb_installed_bin \"${CMAKE_INSTALL_BINDIR}/foreign-backfill\")")
    install(CODE [[
      if(CMAKE_INSTALL_DO_STRIP)
        if(NOT IS_ABSOLUTE "${fb_installed_bin}")
          set(fb_installed_bin "${CMAKE_INSTALL_PREFIX}/${fb_installed_bin}")
        endif()
        execute_process(COMMAND "${fb_strip}" --remove-section=.comment --remove-section=.note
                                "$ENV{DESTDIR}${fb_installed_bin}" COMMAND_ERROR_IS_FATAL ANY)
      endif()
    ]])
  endif()
endif()

# The service unit's passes name /usr/bin/foreign-backfill; the installed copy names the
# command where this install puts it. The prefix is only known at install time (cpack installs
# under /usr whatever the build was configured with), so the unit is written then.
install(CODE "set(fb_unit_src \"${PROJECT_SOURCE_DIR}/contrib/systemd/foreign-backfill.service\")
set(fb_unit_tmp \"${PROJECT_BINARY_DIR}/install-units\")
set(fb_bindir \"${CMAKE_INSTALL_BINDIR}\")")
install(CODE [[
  if(NOT IS_ABSOLUTE "${fb_bindir}")
    set(fb_bindir "${CMAKE_INSTALL_PREFIX}/${fb_bindir}")
  endif()
  file(READ "${fb_unit_src}" fb_unit)
  string(REPLACE "\nExecStart=/usr/bin/foreign-backfill "
                 "\nExecStart=${fb_bindir}/foreign-backfill " fb_unit "${fb_unit}")
  file(WRITE "${fb_unit_tmp}/foreign-backfill.service" "${fb_unit}")
  file(INSTALL "${fb_unit_tmp}/foreign-backfill.service"
       DESTINATION "${CMAKE_INSTALL_PREFIX}/lib/systemd/system"
       FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
]])
install(FILES ${PROJECT_SOURCE_DIR}/contrib/systemd/foreign-backfill.timer
        DESTINATION lib/systemd/system)
install(FILES ${PROJECT_SOURCE_DIR}/contrib/sysusers.d/foreign-backfill.conf
        DESTINATION lib/sysusers.d)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/copyright
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/foreign-backfill)
# What an operator needs when an alert fires, beside the alert rules for Prometheus.
install(FILES ${PROJECT_SOURCE_DIR}/docs/runbook.md
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/foreign-backfill)
install(FILES ${PROJECT_SOURCE_DIR}/contrib/prometheus/foreign-backfill.rules.yml
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/foreign-backfill/examples)

# The Debian package.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME foreign-backfill)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${FB_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "daily net foreign inflow backfill for the IDX analytics backend")
set(CPACK_PACKAGE_DESCRIPTION
    "A batch command that brings the SQLite database's daily series of net
foreign inflow up to date for the top N tickers of the stored universe,
pulling from version 2 of the Sectors market-data API. Ships a systemd
service and a timer that run it on trading days after the exchange's close.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Library dependencies come from dpkg-shlibdeps; the trusted roots for TLS are a file
# dependency that no library link shows.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The service user comes from systemd-sysusers, which postinst runs (as debhelper's
# dh_installsysusers declares it).
set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "ca-certificates, systemd | systemd-standalone-sysusers | systemd-sysusers")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "sqlite3")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/packaging/postinst
    ${PROJECT_SOURCE_DIR}/packaging/prerm
    ${PROJECT_SOURCE_DIR}/packaging/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# The Debian changelog, with the maintainer as the entry's author, and the lintian overrides
# are added to the staged tree once the maintainer is known (it may be given to cpack
# itself); a plain `cmake --install` has no use for them.
set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/DebianPackage.cmake)
set(CPACK_FB_PACKAGING_DIR ${PROJECT_SOURCE_DIR}/packaging)
# Reproducible: the package's time stamps come from the last commit (see the file).
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/cmake/CPackProject.cmake)
set(CPACK_FB_SOURCE_DIR ${PROJECT_SOURCE_DIR})
set(CPACK_FB_GZIP ${FB_GZIP})
include(CPack)

# Checks of the operating files (label "operating"; the package and lintian checks also carry
# "package", so `ctest -LE package` leaves them out). They use this build tree: the package
# check runs cpack on it and needs no second build.
if(FB_BUILD_TESTS)
  set(fb_check ${PROJECT_SOURCE_DIR}/packaging/check)
  add_test(NAME operating_manpage COMMAND ${fb_check} manpage ${fb_man_src})
  set_tests_properties(operating_manpage PROPERTIES LABELS operating SKIP_RETURN_CODE 77)
  # The README's own build commands, as someone with only `scripts/deps` runs them (a second
  # build of the command in a scratch tree; once, in the build without the sanitizers).
  if(NOT FB_SANITIZE)
    add_test(NAME operating_readme_build COMMAND ${fb_check} readme-build ${PROJECT_SOURCE_DIR})
    set_tests_properties(operating_readme_build PROPERTIES
                         LABELS operating SKIP_RETURN_CODE 77 TIMEOUT 300)
  endif()
  if(TARGET foreign-backfill)
    add_test(NAME operating_units
             COMMAND ${fb_check} units $<TARGET_FILE:foreign-backfill> ${PROJECT_SOURCE_DIR})
    add_test(NAME operating_package COMMAND ${fb_check} package ${PROJECT_BINARY_DIR})
    # lintian reads the .deb the package check leaves behind.
    add_test(NAME operating_lintian COMMAND ${fb_check} lintian ${PROJECT_BINARY_DIR})
    set_tests_properties(operating_units PROPERTIES LABELS operating SKIP_RETURN_CODE 77)
    set_tests_properties(operating_package PROPERTIES
                         LABELS "operating;package" SKIP_RETURN_CODE 77 TIMEOUT 300
                         FIXTURES_SETUP fb_deb)
    set_tests_properties(operating_lintian PROPERTIES
                         LABELS "operating;package" SKIP_RETURN_CODE 77 TIMEOUT 300
                         FIXTURES_REQUIRED fb_deb)
  endif()
  # The alert rules: promtool checks the file and plays each scenario of
  # contrib/prometheus/tests (series of real runs' metrics, the alerts expected at given
  # times). Once, in the build without the sanitizers; left out without promtool (see
  # FB_REQUIRE_PROMTOOL).
  if(FB_PROMTOOL AND NOT FB_SANITIZE)
    set(fb_rules_dir ${PROJECT_SOURCE_DIR}/contrib/prometheus)
    add_test(NAME AlertRules.check
             COMMAND ${FB_PROMTOOL} check rules ${fb_rules_dir}/foreign-backfill.rules.yml)
    set(fb_rules_tests AlertRules.check)
    file(GLOB fb_rule_scenarios CONFIGURE_DEPENDS ${fb_rules_dir}/tests/*.yml)
    foreach(scenario ${fb_rule_scenarios})
      get_filename_component(name ${scenario} NAME_WE)
      add_test(NAME AlertRules.${name} COMMAND ${FB_PROMTOOL} test rules ${scenario})
      list(APPEND fb_rules_tests AlertRules.${name})
    endforeach()
    set_tests_properties(${fb_rules_tests} PROPERTIES LABELS operating TIMEOUT 300)
  endif()
endif()
