# Installs into a scratch prefix and runs the desktop's validators on what was installed.
file(REMOVE_RECURSE ${PREFIX})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${PREFIX}
                RESULT_VARIABLE result OUTPUT_QUIET)
if(NOT result EQUAL 0)
    message(FATAL_ERROR "install failed: ${result}")
endif()

set(desktop ${PREFIX}/share/applications/${APP_ID}.desktop)
set(metainfo ${PREFIX}/share/metainfo/${APP_ID}.metainfo.xml)
set(service ${PREFIX}/share/dbus-1/services/app.orvalo.Presence.Engine.service)
foreach(f ${PREFIX}/bin/orvalo-presence ${PREFIX}/bin/orvalo-presence-engine ${service} ${desktop}
          ${metainfo}
          ${PREFIX}/share/icons/hicolor/scalable/apps/${APP_ID}.svg)
    if(NOT EXISTS ${f})
        message(FATAL_ERROR "not installed: ${f}")
    endif()
endforeach()

execute_process(COMMAND desktop-file-validate ${desktop} RESULT_VARIABLE result
                OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT result EQUAL 0 OR out MATCHES "error")
    message(FATAL_ERROR "desktop-file-validate: ${out}")
endif()
execute_process(COMMAND appstreamcli validate --no-net ${metainfo} RESULT_VARIABLE result
                OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT result EQUAL 0)
    message(FATAL_ERROR "appstreamcli validate: ${out}")
endif()

# The entry registers the sign-in redirect scheme and passes the URL to the program.
file(READ ${desktop} entry)
if(NOT entry MATCHES "\nMimeType=x-scheme-handler/discord-${CLIENT_ID};\n")
    message(FATAL_ERROR "the desktop entry does not register discord-${CLIENT_ID}:\n${entry}")
endif()
if(NOT entry MATCHES "\nExec=orvalo-presence %u\n")
    message(FATAL_ERROR "the desktop entry does not pass the URL:\n${entry}")
endif()

# The launcher's Quit action ends a running engine.
if(NOT entry MATCHES "\nActions=([a-z-]+;)*quit;\n" OR NOT entry MATCHES
   "\n\\[Desktop Action quit\\]\nName=Quit Orvalo Presence\nExec=orvalo-presence --quit\n")
    message(FATAL_ERROR "the desktop entry has no Quit action:\n${entry}")
endif()

# The bus starts the engine installed under this prefix, by its absolute path.
file(READ ${service} service_text)
if(NOT service_text MATCHES "\nName=app[.]orvalo[.]Presence[.]Engine\n"
   OR NOT service_text MATCHES "\nExec=${PREFIX}/bin/orvalo-presence-engine --for-window\n")
    message(FATAL_ERROR "the D-Bus service file does not start the installed engine:\n${service_text}")
endif()

# Where a user manager runs, the bus hands the start to the user unit, which restarts a crashed
# engine; the unit runs the engine installed under this prefix, and systemd's own check passes
# for both of its instances.
set(unit ${PREFIX}/lib/systemd/user/app.orvalo.Presence.Engine@.service)
if(NOT service_text MATCHES "\nSystemdService=app[.]orvalo[.]Presence[.]Engine@window[.]service\n")
    message(FATAL_ERROR "the D-Bus service file names no user unit:\n${service_text}")
endif()
if(NOT EXISTS ${unit})
    message(FATAL_ERROR "not installed: ${unit}")
endif()
file(READ ${unit} unit_text)
if(NOT unit_text MATCHES "\nExecStart=${PREFIX}/bin/orvalo-presence-engine --unit=%i\n"
   OR NOT unit_text MATCHES "\nRestart=on-failure\n"
   OR NOT unit_text MATCHES "\nType=dbus\nBusName=app[.]orvalo[.]Presence[.]Engine\n")
    message(FATAL_ERROR "the user unit does not restart the installed engine:\n${unit_text}")
endif()
find_program(SYSTEMD_ANALYZE systemd-analyze)
if(SYSTEMD_ANALYZE)
    get_filename_component(unit_folder ${unit} DIRECTORY)
    set(runtime ${PREFIX}/runtime)
    file(MAKE_DIRECTORY ${runtime})
    file(CHMOD ${runtime} DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
    foreach(instance window background)
        execute_process(
            COMMAND ${CMAKE_COMMAND} -E env XDG_RUNTIME_DIR=${runtime}
                    ${SYSTEMD_ANALYZE} verify --user ./app.orvalo.Presence.Engine@${instance}.service
            WORKING_DIRECTORY ${unit_folder} RESULT_VARIABLE result
            OUTPUT_VARIABLE out ERROR_VARIABLE out)
        if(NOT result EQUAL 0 OR NOT out STREQUAL "")
            message(FATAL_ERROR "systemd-analyze verify of the ${instance} instance: ${out}")
        endif()
    endforeach()
else()
    message(STATUS "systemd-analyze is not installed: the user unit is checked by its text only")
endif()
