# Run by cpack after it has staged the installed files (CPACK_PRE_BUILD_SCRIPTS): the files
# only the Debian package has. Checks the maintainer, writes
# usr/share/doc/foreign-backfill/changelog.Debian.gz from packaging/changelog with the
# maintainer as the author of its entries, adds README.Debian and lintian's overrides for the
# package.
#
# The maintainer must read "Name <user@host.domain>": Debian refuses a host without a dot,
# such as localhost, and an address nobody reads would be worse than none.
set(maintainer "${CPACK_DEBIAN_PACKAGE_MAINTAINER}")
if(maintainer STREQUAL "")
  set(maintainer "${CPACK_PACKAGE_CONTACT}")
endif()
if(maintainer STREQUAL "")
  message(FATAL_ERROR "The package has no maintainer: configure with "
          "-DFB_PACKAGE_MAINTAINER=\"Name <address>\" (scripts/package also reads "
          "DEBFULLNAME and DEBEMAIL, or git's user.name and user.email)")
endif()
if(NOT maintainer MATCHES "^[^<>@]*[^<>@ ] <[^<>@ ]+@[^<>@ ]+\\.[^<>@ .]+>$"
   OR maintainer MATCHES "@localhost[.>]")
  message(FATAL_ERROR "The maintainer \"${maintainer}\" does not read "
          "\"Name <user@host.domain>\"")
endif()

# The staged tree of a package without components is the temporary directory itself.
set(version "${CPACK_PACKAGE_VERSION}-${CPACK_DEBIAN_PACKAGE_RELEASE}")
file(READ "${CPACK_FB_PACKAGING_DIR}/changelog" changelog)
if(NOT changelog MATCHES "^${CPACK_PACKAGE_NAME} \\(([^)]+)\\)")
  message(FATAL_ERROR "packaging/changelog does not start with an entry")
endif()
if(NOT CMAKE_MATCH_1 STREQUAL version)
  message(FATAL_ERROR "packaging/changelog: the latest entry is ${CMAKE_MATCH_1}, the "
          "package is ${version}: add an entry for it")
endif()
string(REPLACE "@FB_PACKAGE_MAINTAINER@" "${maintainer}" changelog "${changelog}")

set(doc "${CPACK_TEMPORARY_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX}/share/doc/${CPACK_PACKAGE_NAME}")
file(MAKE_DIRECTORY "${doc}")
file(WRITE "${doc}/changelog.Debian" "${changelog}")
file(REMOVE "${doc}/changelog.Debian.gz")
# -n: no name or time stamp inside, so that the package is reproducible.
execute_process(COMMAND "${CPACK_FB_GZIP}" -9n "${doc}/changelog.Debian"
                RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "gzip failed on ${doc}/changelog.Debian")
endif()
file(CHMOD "${doc}/changelog.Debian.gz" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

# The first steps on a Debian system: key, database, drop-in, timer, metrics.
file(COPY_FILE "${CPACK_FB_PACKAGING_DIR}/README.Debian" "${doc}/README.Debian")
file(CHMOD "${doc}/README.Debian" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

set(overrides "${CPACK_TEMPORARY_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX}/share/lintian/overrides")
file(MAKE_DIRECTORY "${overrides}")
file(COPY_FILE "${CPACK_FB_PACKAGING_DIR}/lintian-overrides" "${overrides}/${CPACK_PACKAGE_NAME}")
file(CHMOD "${overrides}/${CPACK_PACKAGE_NAME}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
