# Runs as a CTest script: installs into a scratch prefix, moves the installed
# tree elsewhere, then builds hosts against the moved tree through the CMake
# package and through pkg-config and runs them: nothing installed may point at
# the prefix the tree was installed to or the one the build was configured for.
# A folder of this run's own under WORK_DIR, so that runs at once (several
# copies of the suite) do not share one; removed once the run passed, kept
# for a look when it failed.
file(MAKE_DIRECTORY ${WORK_DIR})
execute_process(COMMAND mktemp -d ${WORK_DIR}/run-XXXXXX OUTPUT_VARIABLE WORK_DIR
  OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE made)
if(NOT made EQUAL 0)
  message(FATAL_ERROR "no scratch folder could be made under ${WORK_DIR}")
endif()
set(staged ${WORK_DIR}/staged)
set(prefix ${WORK_DIR}/moved/tree)

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "failed (${rc}): ${ARGN}\n${out}\n${err}")
  endif()
  set(last_output "${out}" PARENT_SCOPE)
endfunction()

run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${staged})
file(MAKE_DIRECTORY ${WORK_DIR}/moved)
file(RENAME ${staged} ${prefix})

# README.md's host, the fenced block of its section on using the libraries.
file(READ ${README} readme)
string(FIND "${readme}" "## Using the libraries from a program" at)
if(at LESS 0)
  message(FATAL_ERROR "README.md has no section on using the libraries")
endif()
string(SUBSTRING "${readme}" ${at} -1 readme)
string(FIND "${readme}" "```cpp\n" begin)
if(begin LESS 0)
  message(FATAL_ERROR "README.md's section on using the libraries has no C++ block")
endif()
math(EXPR begin "${begin} + 7")
string(SUBSTRING "${readme}" ${begin} -1 readme)
string(FIND "${readme}" "```" end)
string(SUBSTRING "${readme}" 0 ${end} readme)
set(readme_host ${WORK_DIR}/readme_host.cpp)
file(WRITE ${readme_host} "${readme}")

set(flags "")
if(SANITIZE)
  # A sanitized library needs its runtime in the program that loads it.
  set(flags "-fsanitize=${SANITIZE}")
endif()

# The CMake package.
run(${CMAKE_COMMAND} -S ${HOST_SOURCE} -B ${WORK_DIR}/host -DCMAKE_PREFIX_PATH=${prefix}
    -DCMAKE_BUILD_TYPE=${CONFIG} "-DCMAKE_CXX_FLAGS=${flags}" -DREADME_HOST_SOURCE=${readme_host})
run(${CMAKE_COMMAND} --build ${WORK_DIR}/host)
execute_process(COMMAND ${WORK_DIR}/host/tiny_host WORKING_DIRECTORY ${WORK_DIR}
  RESULT_VARIABLE rc OUTPUT_VARIABLE last_output ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the installed host failed (${rc}):\n${last_output}\n${err}")
endif()
if(NOT last_output MATCHES "Download link can not be empty\nNew Task\n1.5KB\nexample.test 8080 file.zip")
  message(FATAL_ERROR "unexpected output of the installed host: ${last_output}")
endif()
run(${PYTHON} ${FETCH_CHECK} ${WORK_DIR}/host/readme_host)

# pkg-config, with the run-time path to the libraries given by LD_LIBRARY_PATH.
find_program(PKG_CONFIG pkg-config REQUIRED)
file(GLOB pcdirs ${prefix}/lib*/pkgconfig ${prefix}/lib/*/pkgconfig)
list(LENGTH pcdirs count)
if(NOT count EQUAL 1)
  message(FATAL_ERROR "expected one pkgconfig folder in ${prefix}, found: ${pcdirs}")
endif()
set(ENV{PKG_CONFIG_PATH} ${pcdirs})
run(${PKG_CONFIG} --cflags --libs tarnel)
string(STRIP "${last_output}" pc_flags)
string(FIND "${pc_flags}" "-I${prefix}/" include_at)
string(FIND "${pc_flags}" "-L${prefix}/" lib_at)
if(include_at LESS 0 OR lib_at LESS 0)
  message(FATAL_ERROR "pkg-config points outside ${prefix}: ${pc_flags}")
endif()
separate_arguments(pc_flags UNIX_COMMAND "${pc_flags}")
run(${CXX} -std=c++17 ${flags} ${readme_host} -o ${WORK_DIR}/readme_host_pc ${pc_flags})
get_filename_component(libdir ${pcdirs} DIRECTORY)
set(ENV{LD_LIBRARY_PATH} ${libdir})
run(${PYTHON} ${FETCH_CHECK} ${WORK_DIR}/readme_host_pc)
file(REMOVE_RECURSE ${WORK_DIR})
