# Build-time settings baked into the console. Nothing changes them at run time.

set(KORVEX_SERVICE_ORIGIN "http://127.0.0.1:8787" CACHE STRING
    "Origin (scheme://host[:port]) of the JSON service the console talks to")
set(KORVEX_DEMO_EMAIL "operator@korvex.example" CACHE STRING
    "Demo account pre-filled in the sign-in window (empty in a release build)")
set(KORVEX_DEMO_PASSWORD "vmopsk-wtpu" CACHE STRING
    "Demo account's password pre-filled in the sign-in window (empty in a release build)")
set(KORVEX_UPDATE_PUBLIC_KEY "" CACHE STRING
    "Base64 Ed25519 public key that signs releases; without one no update is ever offered")
option(KORVEX_SELF_UPDATE
    "Let the console replace its own file with a signed release (OFF for a package the package manager updates)" ON)
option(KORVEX_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
option(KORVEX_WERROR "Treat compiler warnings as errors" OFF)

# Passwords and session cookies must never cross a network in the clear: plain http is only
# accepted for a loopback host.
function(korvex_check_origin origin)
    if(NOT origin MATCHES "^(https?)://(\\[[0-9A-Fa-f:.]+\\]|[A-Za-z0-9.-]+)(:[0-9]+)?$")
        message(FATAL_ERROR
            "KORVEX_SERVICE_ORIGIN '${origin}' is not an origin of the form scheme://host[:port] "
            "(no path, no trailing slash).")
    endif()
    set(scheme "${CMAKE_MATCH_1}")
    set(host "${CMAKE_MATCH_2}")
    string(TOLOWER "${host}" host)
    if(scheme STREQUAL "http")
        if(NOT (host STREQUAL "localhost" OR host STREQUAL "[::1]"
                OR host MATCHES "^127\\.[0-9]+\\.[0-9]+\\.[0-9]+$"))
            message(FATAL_ERROR
                "KORVEX_SERVICE_ORIGIN '${origin}' uses plain http to a host that is not loopback. "
                "Passwords and session cookies would cross the network unencrypted: use https://, "
                "or http:// only with localhost, 127.0.0.0/8 or [::1].")
        endif()
    endif()
endfunction()

korvex_check_origin("${KORVEX_SERVICE_ORIGIN}")
