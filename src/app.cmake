# The command surface (no GTK): dispatcher, sign-in callback handler, URL opener, task pool.
# Built in every configuration so that the sanitizer builds test it too.
add_library(orvalo_app_core STATIC
    ${CMAKE_CURRENT_LIST_DIR}/blocking_pool.cpp
    ${CMAKE_CURRENT_LIST_DIR}/callback_url.cpp
    ${CMAKE_CURRENT_LIST_DIR}/command_dispatcher.cpp
    ${CMAKE_CURRENT_LIST_DIR}/oauth_callback.cpp
    ${CMAKE_CURRENT_LIST_DIR}/url_opener.cpp)
target_include_directories(orvalo_app_core PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(orvalo_app_core PUBLIC orvalo_engine nlohmann_json::nlohmann_json
                      Threads::Threads)

if(NOT ORVALO_BUILD_SHELL)
    return()
endif()

pkg_check_modules(GTK3 REQUIRED IMPORTED_TARGET GLOBAL gtk+-3.0)
pkg_check_modules(WEBKITGTK REQUIRED IMPORTED_TARGET GLOBAL webkit2gtk-4.1)
pkg_check_modules(GIO REQUIRED IMPORTED_TARGET GLOBAL gio-2.0)
find_program(GLIB_COMPILE_RESOURCES glib-compile-resources REQUIRED)

# Compiles the files matching GLOBS under DIR into a compressed GResource under PREFIX, as a C
# source (registered automatically when linked) appended to OUT_VAR. New files are picked up at
# the next build because the glob is re-checked.
function(orvalo_add_resource_bundle OUT_VAR NAME DIR PREFIX)
    set(files)
    foreach(pattern IN LISTS ARGN)
        file(GLOB matched CONFIGURE_DEPENDS RELATIVE ${DIR} ${DIR}/${pattern})
        list(APPEND files ${matched})
    endforeach()
    list(SORT files)
    set(entries "")
    set(deps "")
    foreach(f IN LISTS files)
        string(APPEND entries "    <file compressed=\"true\">${f}</file>\n")
        list(APPEND deps ${DIR}/${f})
    endforeach()
    set(xml ${CMAKE_CURRENT_BINARY_DIR}/${NAME}.gresource.xml)
    file(CONFIGURE OUTPUT ${xml} CONTENT
"<?xml version=\"1.0\" encoding=\"UTF-8\"?>
<gresources>
  <gresource prefix=\"${PREFIX}\">
${entries}  </gresource>
</gresources>
")
    set(out ${CMAKE_CURRENT_BINARY_DIR}/${NAME}.gresource.c)
    add_custom_command(OUTPUT ${out}
        COMMAND ${GLIB_COMPILE_RESOURCES} --sourcedir=${DIR} --generate-source --c-name=${NAME}
                --target=${out} ${xml}
        DEPENDS ${xml} ${deps}
        COMMENT "Embedding ${NAME} files")
    # Generated C is not held to the project's warning flags.
    set_source_files_properties(${out} PROPERTIES GENERATED TRUE COMPILE_OPTIONS "-w")
    set(${OUT_VAR} ${${OUT_VAR}} ${out} PARENT_SCOPE)
endfunction()

# The window shell: the only code that includes GTK or WebKit.
file(GLOB ORVALO_SHELL_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/shell/*.cpp)
add_library(orvalo_shell STATIC ${ORVALO_SHELL_SOURCES} ${CMAKE_CURRENT_LIST_DIR}/assembly.cpp)
target_include_directories(orvalo_shell PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(orvalo_shell PUBLIC orvalo_app_core PkgConfig::GTK3 PkgConfig::WEBKITGTK
                      PkgConfig::GIO)

set(ORVALO_UI_RESOURCE_PREFIX "/app/orvalo/Presence/ui")
set(ORVALO_UI_RESOURCE_SOURCES)
orvalo_add_resource_bundle(ORVALO_UI_RESOURCE_SOURCES orvalo_ui ${PROJECT_SOURCE_DIR}/ui
                           ${ORVALO_UI_RESOURCE_PREFIX} *.html *.js *.css *.png *.svg)
# Linked as objects so that the bundle's self-registration is never dropped by the linker.
add_library(orvalo_ui_files OBJECT ${ORVALO_UI_RESOURCE_SOURCES})
target_link_libraries(orvalo_ui_files PRIVATE PkgConfig::GIO)
target_compile_definitions(orvalo_ui_files INTERFACE
    ORVALO_UI_RESOURCE_PREFIX="${ORVALO_UI_RESOURCE_PREFIX}")

add_executable(orvalo-presence ${CMAKE_CURRENT_LIST_DIR}/main.cpp ${CMAKE_CURRENT_LIST_DIR}/run.cpp)
target_link_libraries(orvalo-presence PRIVATE orvalo_shell orvalo_ui_files)

# Desktop integration: the launcher entry registers the sign-in scheme with the desktop.
include(GNUInstallDirs)
configure_file(${PROJECT_SOURCE_DIR}/data/${ORVALO_APP_ID}.desktop.in
               ${PROJECT_BINARY_DIR}/data/${ORVALO_APP_ID}.desktop @ONLY)
install(TARGETS orvalo-presence RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_BINARY_DIR}/data/${ORVALO_APP_ID}.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${PROJECT_SOURCE_DIR}/data/${ORVALO_APP_ID}.metainfo.xml
        DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
install(FILES ${PROJECT_SOURCE_DIR}/data/${ORVALO_APP_ID}.svg
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
