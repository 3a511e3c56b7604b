# Every third-party library of the core, found once here.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
find_package(pugixml REQUIRED)
find_package(OpenSSL 3 REQUIRED COMPONENTS Crypto SSL)
find_package(Boost REQUIRED)
if(BUILD_TESTING)
  find_package(GTest REQUIRED)
endif()

pkg_check_modules(SQLCIPHER REQUIRED IMPORTED_TARGET sqlcipher)
pkg_check_modules(MARIADB REQUIRED IMPORTED_TARGET libmariadb)
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
pkg_check_modules(XLSXWRITER REQUIRED IMPORTED_TARGET xlsxwriter)
pkg_check_modules(SERIALPORT REQUIRED IMPORTED_TARGET libserialport)
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)
# PNG images are decoded here (libharu's own PNG reader aborts the process on a damaged file).
pkg_check_modules(LIBPNG REQUIRED IMPORTED_TARGET libpng)

# libharu ships neither a .pc file nor a CMake config.
find_path(HPDF_INCLUDE_DIR hpdf.h REQUIRED)
find_library(HPDF_LIBRARY hpdf REQUIRED)
if(NOT TARGET tavrin_hpdf)
  add_library(tavrin_hpdf INTERFACE IMPORTED)
  set_target_properties(tavrin_hpdf PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${HPDF_INCLUDE_DIR}"
    INTERFACE_LINK_LIBRARIES "${HPDF_LIBRARY}")
endif()

if(TAVRIN_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()

# The desktop program: Qt 6 Widgets (C++ only). AUTOMOC is switched on per Qt target, never
# globally, so the core libraries build without moc.
set(tavrin_qt_components Core Gui Widgets Concurrent DBus Svg)
if(BUILD_TESTING)
  list(APPEND tavrin_qt_components Test)
endif()
find_package(Qt6 6.4 REQUIRED COMPONENTS ${tavrin_qt_components})

# The distribution's hardening (stack protector, _FORTIFY_SOURCE, RELRO, BIND_NOW, PIE), as a
# Debian package build gets it. Paths are kept as they are (no file-prefix map), so compile
# commands stay the same in every clone and hit ccache.
if(TAVRIN_DISTRO_FLAGS)
  foreach(kind CPPFLAGS CXXFLAGS LDFLAGS)
    execute_process(COMMAND env "DEB_BUILD_MAINT_OPTIONS=hardening=+all reproducible=-fixfilepath,-fixdebugpath"
                      dpkg-buildflags --get ${kind}
                    OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
    separate_arguments(flags UNIX_COMMAND "${flags}")
    # The build type chooses optimisation and debug info.
    list(FILTER flags EXCLUDE REGEX "^-(O[0-9s]?|g[0-9]?)$")
    set(TAVRIN_DISTRO_${kind} ${flags})
  endforeach()
  add_compile_options(${TAVRIN_DISTRO_CPPFLAGS} ${TAVRIN_DISTRO_CXXFLAGS})
  add_link_options(${TAVRIN_DISTRO_LDFLAGS})
endif()
