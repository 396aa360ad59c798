# A tool the suite needs is found at configure time or the configure fails with its name: a test
# left unregistered for want of a tool would otherwise vanish from the count without a word.
# scripts/bootstrap installs every tool named here.

# orvalo_require_tool(<var> <program> <what needs it> [<find_program options>...])
function(orvalo_require_tool var program needed_by)
    find_program(${var} ${program} ${ARGN})
    if(NOT ${var})
        message(FATAL_ERROR "${program} not found: ${needed_by} need it (scripts/bootstrap installs it)")
    endif()
endfunction()

# orvalo_require_file(<path> <tool name> <what needs it>): a tool that is not on PATH.
function(orvalo_require_file path tool needed_by)
    if(NOT EXISTS ${path})
        message(FATAL_ERROR "${tool} not found (${path}): ${needed_by} need it "
                            "(scripts/bootstrap installs it)")
    endif()
endfunction()

# orvalo_require_python_module(<python> <module> <tool name> <what needs it>)
function(orvalo_require_python_module python module tool needed_by)
    execute_process(COMMAND ${python} -c "import ${module}" RESULT_VARIABLE status
                    OUTPUT_QUIET ERROR_QUIET)
    if(NOT status EQUAL 0)
        message(FATAL_ERROR "${tool} not found (${python} cannot import ${module}): ${needed_by} "
                            "need it (scripts/bootstrap installs it)")
    endif()
endfunction()
