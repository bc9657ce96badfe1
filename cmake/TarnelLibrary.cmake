# tarnel_add_library(NAME SOURCES ... [PUBLIC_DEPS ...] [PRIVATE_DEPS ...])
#
# Builds the sources once as NAME_objects, an object library that tests link to
# reach internals, and wraps them in the shared library NAME. Public headers
# live in <folder>/include and install to include/tarnel; NAME_internal gives
# the internal headers of <folder>/src to the tests and benchmarks that link
# NAME_objects, and to nothing else. The generated export
# header is <name>_export.h (lower case) with the macro NAME_API (upper case).
function(tarnel_add_library NAME)
  cmake_parse_arguments(ARG "" "" "SOURCES;PUBLIC_DEPS;PRIVATE_DEPS" ${ARGN})
  string(TOUPPER ${NAME} upper)
  string(TOLOWER ${NAME} lower)

  add_library(${NAME}_objects OBJECT ${ARG_SOURCES})
  target_include_directories(${NAME}_objects PUBLIC
    $<BUILD_INTERFACE:${CMAKE_CURRENT_SOURCE_DIR}/include>
    $<BUILD_INTERFACE:${CMAKE_CURRENT_BINARY_DIR}/include>
    PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_compile_definitions(${NAME}_objects PRIVATE ${NAME}_EXPORTS)
  target_link_libraries(${NAME}_objects PUBLIC ${ARG_PUBLIC_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})

  add_library(${NAME}_internal INTERFACE)
  target_include_directories(${NAME}_internal INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/src)

  add_library(${NAME} SHARED)
  target_link_libraries(${NAME} PRIVATE ${NAME}_objects ${ARG_PRIVATE_DEPS}
    PUBLIC ${ARG_PUBLIC_DEPS})
  target_include_directories(${NAME} PUBLIC
    $<BUILD_INTERFACE:${CMAKE_CURRENT_SOURCE_DIR}/include>
    $<BUILD_INTERFACE:${CMAKE_CURRENT_BINARY_DIR}/include>
    $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}/tarnel>)
  # Installed, the libraries find each other in their own folder, whatever
  # the library folder is (lib, lib64, lib/x86_64-linux-gnu).
  set_target_properties(${NAME} PROPERTIES VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR}
    INSTALL_RPATH "$ORIGIN" BUILD_WITH_INSTALL_RPATH ON)
  generate_export_header(${NAME}
    EXPORT_FILE_NAME ${CMAKE_CURRENT_BINARY_DIR}/include/${lower}_export.h
    EXPORT_MACRO_NAME ${upper}_API)

  file(GLOB headers ${CMAKE_CURRENT_SOURCE_DIR}/include/*.h)
  install(TARGETS ${NAME} EXPORT TarnelTargets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES ${headers} ${CMAKE_CURRENT_BINARY_DIR}/include/${lower}_export.h
    DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/tarnel)
endfunction()
