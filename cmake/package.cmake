# What an installed copy offers a program that embeds the library: the CMake
# package (find_package(mimeburst CONFIG), targets mimeburst::mime, ::store,
# ::mimecore, ::note, ::base, ::krt; component mimecore for the MIME library
# without the store) and the pkg-config files mimeburst.pc (with the store)
# and mimeburst-mimecore.pc (without). Both find the installation relative to
# themselves, so a copy installed with `cmake --install build --prefix DIR`
# works wherever DIR is.
include(CMakePackageConfigHelpers)

set(MIME_CMAKE_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/mimeburst)
install(EXPORT mimeburstCoreTargets NAMESPACE mimeburst:: DESTINATION ${MIME_CMAKE_PACKAGE_DIR})
install(EXPORT mimeburstStoreTargets NAMESPACE mimeburst:: DESTINATION ${MIME_CMAKE_PACKAGE_DIR})
# What the libraries need beyond themselves: SQLite and nettle (the digest of
# a message as it is read). libpq and libxml2 are not linked (the PostgreSQL
# index and the first HTML part load them when asked for), only the loader's
# library.
set(MIME_PC_DEPS "sqlite3 nettle")
set(MIME_PC_DL "")
if(CMAKE_DL_LIBS)
  set(MIME_PC_DL " -l${CMAKE_DL_LIBS}")
endif()
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/mimeburstConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/mimeburstConfig.cmake
  INSTALL_DESTINATION ${MIME_CMAKE_PACKAGE_DIR})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/mimeburstConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/mimeburstConfig.cmake
              ${CMAKE_CURRENT_BINARY_DIR}/mimeburstConfigVersion.cmake
        DESTINATION ${MIME_CMAKE_PACKAGE_DIR})

# pkg-config: the prefix is found from the .pc file's own place.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(MIME_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
else()
  file(RELATIVE_PATH MIME_PC_UP "/-/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/-")
  string(REGEX REPLACE "/$" "" MIME_PC_UP "${MIME_PC_UP}")
  set(MIME_PC_PREFIX "\${pcfiledir}/${MIME_PC_UP}")
endif()
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(MIME_PC_LIBDIR "${CMAKE_INSTALL_LIBDIR}")
else()
  set(MIME_PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
endif()
if(IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  set(MIME_PC_INCLUDEDIR "${CMAKE_INSTALL_INCLUDEDIR}")
else()
  set(MIME_PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
endif()
# Static libraries carry no record of what they need, so what they need must
# be linked by every program that links them: a plain `pkg-config --libs`
# (without --static) must then name it. Shared ones bring it along, and list
# it as private only, for `pkg-config --static`. The store's file requires the
# MIME library's in both cases: a program of the store calls into that too.
# SQLite's and nettle's own private libraries (-lm -lz) come from their .pc
# files; libpq is never linked (dlopen), so only the loader's library is
# named.
if(BUILD_SHARED_LIBS)
  set(MIME_PC_REQUIRES "Requires: mimeburst-mimecore\nRequires.private: ${MIME_PC_DEPS}")
  set(MIME_PC_LIBS_PRIVATE "Libs.private: -pthread${MIME_PC_DL}")
  set(MIME_PC_LIBS_EXTRA "")
  set(MIME_PC_CORE_LIBS_PRIVATE "Libs.private: -pthread")
  set(MIME_PC_CORE_LIBS_EXTRA "")
else()
  set(MIME_PC_REQUIRES "Requires: mimeburst-mimecore ${MIME_PC_DEPS}")
  set(MIME_PC_LIBS_PRIVATE "")
  set(MIME_PC_LIBS_EXTRA " -pthread${MIME_PC_DL}")
  set(MIME_PC_CORE_LIBS_PRIVATE "")
  set(MIME_PC_CORE_LIBS_EXTRA " -pthread")
endif()
foreach(pc mimeburst mimeburst-mimecore)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/${pc}.pc.in ${CMAKE_CURRENT_BINARY_DIR}/${pc}.pc @ONLY)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/${pc}.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endforeach()
