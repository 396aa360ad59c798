# The Debian package (`cpack -G DEB`, run by scripts/package on the release build): what
# `cmake --install` puts under /usr, plus the two files Debian wants in /usr/share/doc.
include(GNUInstallDirs)

set(ORVALO_PACKAGE_NAME orvalo-presence)
set(ORVALO_PACKAGE_MAINTAINER "Orvalo <presence@orvalo.app>" CACHE STRING
    "Maintainer field of the Debian package")
set(ORVALO_PACKAGE_HOMEPAGE "https://presence.orvalo.app" CACHE STRING
    "Homepage field of the Debian package")

# The changelog is dated by the newest release listed in the metainfo, so that the same source
# always yields the same package.
file(READ ${PROJECT_SOURCE_DIR}/data/${ORVALO_APP_ID}.metainfo.xml orvalo_metainfo)
if(NOT orvalo_metainfo MATCHES "<release version=\"${PROJECT_VERSION}\" date=\"([0-9-]+)\"")
    message(FATAL_ERROR "the metainfo lists no release ${PROJECT_VERSION}")
endif()
set(orvalo_release_day ${CMAKE_MATCH_1})
string(SUBSTRING ${orvalo_release_day} 0 4 orvalo_release_year)
execute_process(COMMAND date -u -R -d "${orvalo_release_day} 12:00"
                OUTPUT_VARIABLE orvalo_release_date OUTPUT_STRIP_TRAILING_WHITESPACE
                COMMAND_ERROR_IS_FATAL ANY)

set(orvalo_doc ${PROJECT_BINARY_DIR}/package-doc)
file(WRITE ${orvalo_doc}/changelog
     "${ORVALO_PACKAGE_NAME} (${PROJECT_VERSION}) unstable; urgency=medium\n\n"
     "  * Release ${PROJECT_VERSION}.\n\n"
     " -- ${ORVALO_PACKAGE_MAINTAINER}  ${orvalo_release_date}\n")
# -n keeps the build time out of the archive, so rebuilding changes no byte.
execute_process(COMMAND gzip -9nc INPUT_FILE ${orvalo_doc}/changelog
                OUTPUT_FILE ${orvalo_doc}/changelog.gz COMMAND_ERROR_IS_FATAL ANY)
file(WRITE ${orvalo_doc}/copyright
     "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"
     "Upstream-Name: Orvalo Presence\n"
     "Source: ${ORVALO_PACKAGE_HOMEPAGE}\n\n"
     "Files: *\n"
     "Copyright: ${orvalo_release_year} Orvalo\n"
     "License: proprietary\n"
     " All rights reserved.\n")
install(FILES ${orvalo_doc}/changelog.gz ${orvalo_doc}/copyright
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${ORVALO_PACKAGE_NAME})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${ORVALO_PACKAGE_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${ORVALO_PACKAGE_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY ${PROJECT_DESCRIPTION})
set(CPACK_PACKAGE_DESCRIPTION
    "Orvalo Presence shows the track you are hearing on Orvalo as a Discord
listening activity. It runs beside the Discord desktop app, links your device
once through a Discord sign-in, and keeps your profile in step with what
plays.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE ${ORVALO_PACKAGE_HOMEPAGE})
# Linked libraries come from dpkg-shlibdeps; these are loaded at run time instead: GIO's TLS
# backend for every HTTPS request, xdg-open for the sign-in page, and a Secret Service for the link.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "glib-networking, xdg-utils")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "gnome-keyring | libkf5wallet-bin | keepassxc")
# Directories the package creates are shared with the system (usr/share/applications …) and
# must keep the usual modes whatever the builder's umask.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
    GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
include(CPack)
