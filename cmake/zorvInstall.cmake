# Install rules shared by every zorv library.
#
#   zorv_install_library(<target> [DRIVER] [PACKAGES <find_package names>...]
#                                 [PKGCONFIG <pkg-config modules>...])
#
# Call it after add_library in the library's own CMakeLists.txt. It gives the
# library its version and SONAME, the alias zorv::<name> (the target's name
# without its "zorv" prefix: zorvsqlite -> zorv::sqlite, zorv -> zorv::zorv),
# the include root src/ (include/ once installed), and, when ZORV_INSTALL is
# on, installs it with its public headers (zorv_public_headers, below) under
# include/<target>/. PACKAGES are the
# CMake packages its public link needs (found again by find_package(zorv));
# PKGCONFIG the matching pkg-config modules. A DRIVER is a database driver:
# it is a component of the CMake package (find_package(zorv COMPONENTS
# sqlite) looks for SQLite's package only) and has a pkg-config package of
# its own, zorv-<name>.pc, with the libraries below it and its own client
# only, so a program on one database links no other database's client. It
# also sets the code generation every zorv library shares (below). A new
# library (a driver, say) needs nothing else to be built, installed and
# exported.
#
#   zorv_install_package()
#
# Called once, last, by the top-level CMakeLists.txt: writes the CMake
# package (zorvConfig.cmake, its version file, zorvTargets.cmake), one
# pkg-config package per driver and zorv.pc, which requires them all (every
# library and every driver's client, as it always did).
include_guard(GLOBAL)
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# What an application includes: each driver's one include, zorv/zorvApi.h,
# and the headers the README and docs/guide.md name (the descriptor macros,
# the exceptions) or whose objects they hand to the application (the cursor
# a connection's sql returns). Rooted at src/.
set(ZORV_PUBLIC_HEADER_ROOTS
    zorv/zorvApi.h zorvsqlite/zorvSqlite.h zorvpg/zorvPg.h
    zorvmeta/metaSupport.h zorvcommon/exceptionBase.h zorvdb/cursor.h)

#   zorv_public_headers(<out>)
#
# The public headers: ZORV_PUBLIC_HEADER_ROOTS and every zorv header they
# include, followed to the end (paths rooted at src/). Only these are
# installed; the rest are the libraries' own, included by their sources and
# the tests alone. Walked once per configuration; a change to any header
# walked configures again, so a new include is installed with the rest.
function(zorv_public_headers out)
  get_property(walked GLOBAL PROPERTY ZORV_PUBLIC_HEADERS SET)
  if(NOT walked)
    set(seen "")
    set(todo ${ZORV_PUBLIC_HEADER_ROOTS})
    while(todo)
      list(POP_FRONT todo header)
      set(file ${PROJECT_SOURCE_DIR}/src/${header})
      if(header IN_LIST seen OR NOT EXISTS ${file})
        continue()
      endif()
      list(APPEND seen ${header})
      set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${file})
      file(STRINGS ${file} includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"[^\"]+\"")
      foreach(line IN LISTS includes)
        string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\".*$" "\\1" included "${line}")
        list(APPEND todo ${included})
      endforeach()
    endwhile()
    list(SORT seen)
    set_property(GLOBAL PROPERTY ZORV_PUBLIC_HEADERS ${seen})
  endif()
  get_property(headers GLOBAL PROPERTY ZORV_PUBLIC_HEADERS)
  set(${out} ${headers} PARENT_SCOPE)
endfunction()

function(zorv_install_library target)
  cmake_parse_arguments(L "DRIVER" "" "PACKAGES;PKGCONFIG" ${ARGN})
  string(REGEX REPLACE "^zorv" "" name "${target}")
  if(name STREQUAL "")
    set(name zorv)
  endif()
  add_library(zorv::${name} ALIAS ${target})
  # While the major version is 0 every minor version may break the ABI.
  set_target_properties(${target} PROPERTIES
      EXPORT_NAME ${name}
      VERSION ${PROJECT_VERSION}
      SOVERSION ${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}
      # Installed libraries find each other beside themselves.
      INSTALL_RPATH "\$ORIGIN")
  # The hot paths are many small calls, inside a library and from one
  # library into the next: without semantic interposition a call inside
  # the library is direct and may inline; without the PLT a call into
  # another library jumps through its GOT entry, with no stub between
  # (the stubs cost about a fifth of an insert's instruction-cache misses).
  target_compile_options(${target} PRIVATE -fno-semantic-interposition -fno-plt)
  target_include_directories(${target} PUBLIC
      $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/src>
      $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
  if(L_DRIVER)
    set_property(GLOBAL APPEND PROPERTY ZORV_DRIVERS ${target})
    set_property(GLOBAL PROPERTY ZORV_PACKAGES_${target} ${L_PACKAGES})
    set_property(GLOBAL PROPERTY ZORV_PKGCONFIG_${target} ${L_PKGCONFIG})
  else()
    set_property(GLOBAL APPEND PROPERTY ZORV_LIBRARIES ${target})
    set_property(GLOBAL APPEND PROPERTY ZORV_PACKAGES ${L_PACKAGES})
  endif()
  if(ZORV_INSTALL)
    install(TARGETS ${target} EXPORT zorvTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
    zorv_public_headers(headers)
    foreach(header IN LISTS headers)
      if(header MATCHES "^${target}/(.+)$")
        get_filename_component(dir ${CMAKE_MATCH_1} DIRECTORY)
        install(FILES ${PROJECT_SOURCE_DIR}/src/${header} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/${target}/${dir})
      endif()
    endforeach()
  endif()
endfunction()

function(zorv_install_package)
  if(NOT ZORV_INSTALL)
    return()
  endif()
  get_property(libraries GLOBAL PROPERTY ZORV_LIBRARIES)
  get_property(drivers GLOBAL PROPERTY ZORV_DRIVERS)
  get_property(packages GLOBAL PROPERTY ZORV_PACKAGES)
  list(REMOVE_DUPLICATES packages)

  # What every driver needs is found whatever the components; each driver's
  # own packages only when it is asked for (all of them when none is named).
  set(ZORV_FIND_DEPENDENCIES "")
  foreach(p IN LISTS packages)
    string(APPEND ZORV_FIND_DEPENDENCIES "find_dependency(${p})\n")
  endforeach()
  set(ZORV_DRIVER_COMPONENTS "")
  foreach(d IN LISTS drivers)
    string(REGEX REPLACE "^zorv" "" name "${d}")
    get_property(driverPackages GLOBAL PROPERTY ZORV_PACKAGES_${d})
    list(APPEND ZORV_DRIVER_COMPONENTS ${name})
    string(APPEND ZORV_FIND_DEPENDENCIES "set(_zorv_${name}_packages ${driverPackages})\n")
  endforeach()
  set(cmakeDir ${CMAKE_INSTALL_LIBDIR}/cmake/zorv)
  install(EXPORT zorvTargets NAMESPACE zorv:: DESTINATION ${cmakeDir})
  configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/zorvConfig.cmake.in
      ${PROJECT_BINARY_DIR}/zorvConfig.cmake INSTALL_DESTINATION ${cmakeDir})
  write_basic_package_version_file(${PROJECT_BINARY_DIR}/zorvConfigVersion.cmake
      COMPATIBILITY SameMinorVersion)
  install(FILES ${PROJECT_BINARY_DIR}/zorvConfig.cmake ${PROJECT_BINARY_DIR}/zorvConfigVersion.cmake
      DESTINATION ${cmakeDir})

  # Later layers first, so a static link would resolve too.
  set(coreLibs "")
  list(REVERSE libraries)
  foreach(l IN LISTS libraries)
    string(APPEND coreLibs " -l${l}")
  endforeach()
  # Relative to the file itself, so the package works wherever the prefix
  # is copied or installed with --prefix.
  file(RELATIVE_PATH toPrefix /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
  string(REGEX REPLACE "/$" "" toPrefix "${toPrefix}")
  set(ZORV_PC_PREFIX "\${pcfiledir}/${toPrefix}")
  set(pcDir ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
  set(driverModules "")
  foreach(d IN LISTS drivers)
    string(REGEX REPLACE "^zorv" "" name "${d}")
    get_property(modules GLOBAL PROPERTY ZORV_PKGCONFIG_${d})
    set(ZORV_PC_NAME zorv-${name})
    set(ZORV_PC_DESCRIPTION "zorv with its ${name} driver")
    set(ZORV_PC_REQUIRES "")
    list(JOIN modules " " ZORV_PC_REQUIRES_PRIVATE)
    string(STRIP "-l${d}${coreLibs}" ZORV_PC_LIBS)
    configure_file(${PROJECT_SOURCE_DIR}/cmake/zorv.pc.in ${PROJECT_BINARY_DIR}/zorv-${name}.pc @ONLY)
    install(FILES ${PROJECT_BINARY_DIR}/zorv-${name}.pc DESTINATION ${pcDir})
    list(APPEND driverModules zorv-${name})
  endforeach()
  # zorv.pc: every driver, as before the drivers had packages of their own.
  set(ZORV_PC_NAME zorv)
  set(ZORV_PC_DESCRIPTION "zorv with every driver")
  list(JOIN driverModules " " ZORV_PC_REQUIRES)
  set(ZORV_PC_REQUIRES_PRIVATE "")
  set(ZORV_PC_LIBS "")
  configure_file(${PROJECT_SOURCE_DIR}/cmake/zorv.pc.in ${PROJECT_BINARY_DIR}/zorv.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/zorv.pc DESTINATION ${pcDir})
endfunction()
