cmake_minimum_required(VERSION 3.25)

# The extra CA file configures only with loopback origins for both the service and Discord.
# Each case configures SOURCE_DIR into WORK_DIR (one tree, so the compilers are found once) and
# builds nothing.
set(refusal "ORVALO_EXTRA_CA_FILE is for loopback stand-ins only")
set(ca "${WORK_DIR}/ca.pem") # never read while configuring; only its name is checked
set(public_service "https://presence.orvalo.app")
set(public_discord "https://discord.com")

# name | extra CA | service origin | Discord origin | configures
set(cases
    "release defaults||${public_service}|${public_discord}|yes"
    "stand-in origins|${ca}|https://127.0.0.1:18443|https://127.0.0.1:18444|yes"
    "localhost and another loopback address|${ca}|https://localhost:1|https://127.1.2.3|yes"
    "public origins|${ca}|${public_service}|${public_discord}|no"
    "public Discord|${ca}|https://127.0.0.1:18443|${public_discord}|no"
    "public service|${ca}|${public_service}|https://127.0.0.1:18444|no"
    "a name that starts like a loopback address|${ca}|https://127.0.0.1.example.test|https://127.0.0.1|no"
    "a name under localhost|${ca}|https://localhost.example.test:8443|https://127.0.0.1|no"
    "next to loopback|${ca}|https://128.0.0.1|https://127.0.0.1|no"
    "not an address|${ca}|https://127.0.0.256|https://127.0.0.1|no")

file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}")
set(failures 0)
foreach(entry IN LISTS cases)
    string(REPLACE "|" ";" fields "${entry}")
    list(GET fields 0 name)
    list(GET fields 1 extra_ca)
    list(GET fields 2 service)
    list(GET fields 3 discord)
    list(GET fields 4 configures)
    execute_process(
        COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${WORK_DIR}/tree -G ${GENERATOR}
                -DORVALO_BUILD_TESTS=OFF -DORVALO_BUILD_SHELL=OFF
                -DORVALO_EXTRA_CA_FILE=${extra_ca} -DORVALO_SERVICE_BASE_URL=${service}
                -DORVALO_DISCORD_WEB_ORIGIN=${discord}
        RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
    string(FIND "${output}" "${refusal}" refused)
    if(configures STREQUAL "yes" AND (NOT result EQUAL 0 OR NOT refused EQUAL -1))
        message(SEND_ERROR "${name}: should configure, but:\n${output}")
        math(EXPR failures "${failures} + 1")
    elseif(configures STREQUAL "no" AND (result EQUAL 0 OR refused EQUAL -1))
        message(SEND_ERROR "${name}: should be refused for its extra CA, but:\n${output}")
        math(EXPR failures "${failures} + 1")
    else()
        message(STATUS "${name}: as expected")
    endif()
endforeach()
if(failures GREATER 0)
    message(FATAL_ERROR "${failures} configuration(s) behaved wrongly")
endif()
