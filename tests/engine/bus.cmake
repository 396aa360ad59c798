# The engine process on a private session bus, in every configuration (the sanitizer builds run
# it too): one engine per session, its properties and sentences, its end with the window it
# serves; and what it links.
find_program(DBUS_RUN_SESSION dbus-run-session REQUIRED)
find_program(ORVALO_SYSTEM_PYTHON3 python3 PATHS /usr/bin NO_DEFAULT_PATH)

add_test(NAME engine.bus
         COMMAND ${DBUS_RUN_SESSION} -- ${ORVALO_SYSTEM_PYTHON3}
                 ${CMAKE_CURRENT_SOURCE_DIR}/engine_bus_test.py
                 $<TARGET_FILE:orvalo-presence-engine> ${ORVALO_APP_ID} ${ORVALO_DISCORD_CLIENT_ID})
# What the bus starts (a keyring) keeps its files in the test's own home.
set(home ${CMAKE_CURRENT_BINARY_DIR}/home)
file(MAKE_DIRECTORY ${home}/cache ${home}/data ${home}/config)
set_tests_properties(engine.bus PROPERTIES TIMEOUT 120 ENVIRONMENT
    "HOME=${home};XDG_CACHE_HOME=${home}/cache;XDG_DATA_HOME=${home}/data;XDG_CONFIG_HOME=${home}/config")
if(ORVALO_SANITIZE)
    set_property(TEST engine.bus APPEND PROPERTY ENVIRONMENT ENGINE_SANITIZED=1)
endif()
# The engine ends with _exit, without joining the threads of finished blocking tasks: by design,
# not a leak worth a report.
if(ORVALO_SANITIZE STREQUAL "thread")
    set_property(TEST engine.bus APPEND PROPERTY ENVIRONMENT
                 "TSAN_OPTIONS=suppressions='${CMAKE_CURRENT_SOURCE_DIR}/tsan.supp':report_thread_leaks=0")
endif()

# An engine that runs all day must not pay for the window's toolkit.
add_test(NAME engine.links_no_toolkit
         COMMAND ${CMAKE_COMMAND} -DENGINE=$<TARGET_FILE:orvalo-presence-engine>
                 -P ${CMAKE_CURRENT_SOURCE_DIR}/links_check.cmake)
