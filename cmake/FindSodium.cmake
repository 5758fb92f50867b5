# Finds libsodium and provides the imported target Sodium::Sodium.
# A CMake package config (sodium / unofficial-sodium) wins; pkg-config is the fallback, which is
# what Debian's libsodium-dev ships.

if(TARGET Sodium::Sodium)
    set(Sodium_FOUND TRUE)
    return()
endif()

foreach(config_name sodium unofficial-sodium)
    find_package(${config_name} CONFIG QUIET)
    foreach(candidate sodium unofficial-sodium::sodium)
        if(TARGET ${candidate} AND NOT TARGET Sodium::Sodium)
            add_library(Sodium::Sodium INTERFACE IMPORTED)
            target_link_libraries(Sodium::Sodium INTERFACE ${candidate})
        endif()
    endforeach()
endforeach()

if(NOT TARGET Sodium::Sodium)
    find_package(PkgConfig QUIET)
    if(PKG_CONFIG_FOUND)
        pkg_check_modules(PC_SODIUM QUIET IMPORTED_TARGET libsodium)
        if(TARGET PkgConfig::PC_SODIUM)
            add_library(Sodium::Sodium INTERFACE IMPORTED)
            target_link_libraries(Sodium::Sodium INTERFACE PkgConfig::PC_SODIUM)
            set(Sodium_VERSION "${PC_SODIUM_VERSION}")
        endif()
    endif()
endif()

include(FindPackageHandleStandardArgs)
if(TARGET Sodium::Sodium)
    set(_sodium_target Sodium::Sodium)
endif()
find_package_handle_standard_args(Sodium REQUIRED_VARS _sodium_target VERSION_VAR Sodium_VERSION)
unset(_sodium_target)
