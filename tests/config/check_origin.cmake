# Configures the settings probe once per service origin and checks that plain http is refused
# for every host that is not loopback, with a message that names the setting.
#
# cmake -DWORK_DIR=<scratch dir> -DGENERATOR=<generator> -P check_origin.cmake

set(accepted
    https://ops.example.com
    https://ops.example.com:8443
    http://127.0.0.1:9000
    http://127.0.0.1:8787
    http://127.8.9.10
    http://localhost
    http://localhost:8787
    http://LocalHost:8787
    "http://[::1]"
    "http://[::1]:8787")
set(refusedAsPlainHttp
    http://203.0.113.5
    http://203.0.113.5:8787
    http://10.0.0.1
    http://ops.example.com
    http://127.0.0.1.example.com
    http://10.127.0.0.1
    http://localhost.example.com
    http://notlocalhost
    "http://[::2]"
    "http://[2001:db8::1]:8787")
set(refusedAsNoOrigin
    https://ops.example.com/
    https://ops.example.com/api/tessary
    https://user@ops.example.com
    ftp://127.0.0.1
    127.0.0.1:8787
    "<empty>")

set(failures 0)

function(configure_with origin resultVar errorVar)
    if(origin STREQUAL "<empty>")
        set(origin "")
    endif()
    set(dir "${WORK_DIR}/probe")
    file(REMOVE_RECURSE "${dir}")
    execute_process(
        COMMAND "${CMAKE_COMMAND}" -S "${CMAKE_CURRENT_LIST_DIR}/probe" -B "${dir}" -G "${GENERATOR}"
                "-DKORVEX_SERVICE_ORIGIN=${origin}"
        RESULT_VARIABLE result
        OUTPUT_QUIET
        ERROR_VARIABLE error)
    # CMake wraps its messages: compare them as one line.
    string(REGEX REPLACE "[ \t\r\n]+" " " error "${error}")
    set(${resultVar} "${result}" PARENT_SCOPE)
    set(${errorVar} "${error}" PARENT_SCOPE)
endfunction()

function(fail text)
    message(SEND_ERROR "${text}")
    math(EXPR count "${failures} + 1")
    set(failures ${count} PARENT_SCOPE)
endfunction()

foreach(origin IN LISTS accepted)
    configure_with("${origin}" result error)
    if(NOT result EQUAL 0)
        fail("'${origin}' was refused:\n${error}")
    endif()
endforeach()

foreach(origin IN LISTS refusedAsPlainHttp)
    configure_with("${origin}" result error)
    if(result EQUAL 0)
        fail("'${origin}' was accepted")
    elseif(NOT error MATCHES "KORVEX_SERVICE_ORIGIN '[^']*' uses plain http to a host that is not loopback"
           OR NOT error MATCHES "use https://")
        fail("'${origin}' was refused without saying why:\n${error}")
    endif()
endforeach()

foreach(origin IN LISTS refusedAsNoOrigin)
    configure_with("${origin}" result error)
    if(result EQUAL 0)
        fail("'${origin}' was accepted")
    elseif(NOT error MATCHES "KORVEX_SERVICE_ORIGIN '[^']*' is not an origin of the form scheme://host")
        fail("'${origin}' was refused without saying why:\n${error}")
    endif()
endforeach()

if(failures GREATER 0)
    message(FATAL_ERROR "${failures} origin check(s) failed")
endif()
