# The engine process on a private session bus, in every configuration (the sanitizer builds run
# it too): one engine per session, its properties and sentences, its end with the window it
# serves; and what it links.
orvalo_require_tool(ORVALO_DBUS_RUN_SESSION dbus-run-session "the engine's bus test")
orvalo_require_tool(ORVALO_GNOME_KEYRING gnome-keyring-daemon "the engine's bus test")
find_program(ORVALO_SYSTEM_PYTHON3 python3 PATHS /usr/bin NO_DEFAULT_PATH)

# With the window built, the program's engine verbs are checked against the same engine.
set(orvalo_app_for_verbs "")
if(TARGET orvalo-presence)
    set(orvalo_app_for_verbs $<TARGET_FILE:orvalo-presence>)
endif()
# In a session of its own, whose one Secret Service (an empty keyring) is there before the engine,
# with its sockets and files in a short folder under /tmp wherever the build tree lies.
add_test(NAME engine.bus
         COMMAND ${PROJECT_SOURCE_DIR}/tests/support/private-session ${ORVALO_SYSTEM_PYTHON3}
                 ${CMAKE_CURRENT_SOURCE_DIR}/engine_bus_test.py
                 $<TARGET_FILE:orvalo-presence-engine> ${ORVALO_APP_ID} ${ORVALO_DISCORD_CLIENT_ID}
                 ${orvalo_app_for_verbs})
set_tests_properties(engine.bus PROPERTIES TIMEOUT 300)
if(ORVALO_SANITIZE)
    set_property(TEST engine.bus APPEND PROPERTY ENVIRONMENT ENGINE_SANITIZED=1)
endif()
# Calls a hostile local program could make: bounded strings, the window's calls kept for the
# window, the engine's memory after the largest inputs.
add_test(NAME engine.calls
         COMMAND ${PROJECT_SOURCE_DIR}/tests/support/private-session ${ORVALO_SYSTEM_PYTHON3}
                 ${CMAKE_CURRENT_SOURCE_DIR}/engine_calls_test.py
                 $<TARGET_FILE:orvalo-presence-engine> ${ORVALO_APP_ID} ${ORVALO_DISCORD_CLIENT_ID})
set_tests_properties(engine.calls PROPERTIES TIMEOUT 300)
if(ORVALO_SANITIZE)
    set_property(TEST engine.calls APPEND PROPERTY ENVIRONMENT ENGINE_SANITIZED=1)
endif()
# The tray item the engine shows on the desktop, against a stand-in watcher.
add_test(NAME engine.tray
         COMMAND ${PROJECT_SOURCE_DIR}/tests/support/private-session ${ORVALO_SYSTEM_PYTHON3}
                 ${CMAKE_CURRENT_SOURCE_DIR}/tray_test.py
                 $<TARGET_FILE:orvalo-presence-engine> ${ORVALO_APP_ID}
                 ${PROJECT_BINARY_DIR}/artifacts/tray-item.png)
set_tests_properties(engine.tray PROPERTIES TIMEOUT 120)
# The engine ends with _exit, without joining the threads of finished blocking tasks: by design,
# not a leak worth a report.
if(ORVALO_SANITIZE STREQUAL "thread")
    set_property(TEST engine.bus engine.calls engine.tray APPEND PROPERTY ENVIRONMENT
                 "TSAN_OPTIONS=suppressions='${CMAKE_CURRENT_SOURCE_DIR}/tsan.supp':report_thread_leaks=0")
endif()

# An engine that runs all day must not pay for the window's toolkit.
add_test(NAME engine.links_no_toolkit
         COMMAND ${CMAKE_COMMAND} -DENGINE=$<TARGET_FILE:orvalo-presence-engine>
                 -P ${CMAKE_CURRENT_SOURCE_DIR}/links_check.cmake)
