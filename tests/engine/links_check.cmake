# The engine executable's NEEDED entries: GIO, libcurl, OpenSSL and libsecret, never GTK, GDK,
# WebKit, JavaScriptCore or libsoup.
execute_process(COMMAND readelf --dynamic ${ENGINE} OUTPUT_VARIABLE dynamic
                RESULT_VARIABLE result COMMAND_ERROR_IS_FATAL ANY)
string(REGEX MATCHALL "\\(NEEDED\\)[^\n]*\\[([^]\n]+)\\]" needed "${dynamic}")
set(names)
foreach(entry IN LISTS needed)
    string(REGEX REPLACE ".*\\[([^]]+)\\]" "\\1" name "${entry}")
    list(APPEND names ${name})
endforeach()
message(STATUS "the engine needs: ${names}")
foreach(wanted libgio-2.0 libcurl libcrypto libsecret-1)
    if(NOT names MATCHES "${wanted}\\.so")
        message(FATAL_ERROR "the engine does not link ${wanted}: ${names}")
    endif()
endforeach()
foreach(name IN LISTS names)
    if(name MATCHES "gtk|gdk|webkit|javascriptcore|soup|atk|cairo|pango")
        message(FATAL_ERROR "the engine links ${name}")
    endif()
endforeach()

# GnuTLS, which libcurl brings in unused, looks for the hook that keeps it asleep among the
# executable's exported symbols only.
execute_process(COMMAND readelf --dyn-syms --wide ${ENGINE} OUTPUT_VARIABLE symbols
                COMMAND_ERROR_IS_FATAL ANY)
if(NOT symbols MATCHES "FUNC +GLOBAL +DEFAULT +[0-9]+ _gnutls_global_init_skip\n")
    message(FATAL_ERROR "the engine does not export _gnutls_global_init_skip")
endif()
