# Installs the build into a scratch prefix (one the dynamic linker never searches) and
# runs the installed csctl from there, then builds a small consumer against it twice:
# through find_package(cslib) and through pkg-config.
set(prefix ${BINARY_DIR}/install-check/prefix)
set(work ${BINARY_DIR}/install-check/consumer)
file(REMOVE_RECURSE ${BINARY_DIR}/install-check)

execute_process(COMMAND ${CMAKE_COMMAND} --install ${BINARY_DIR} --prefix ${prefix}
                RESULT_VARIABLE r)
if(r)
  message(FATAL_ERROR "cmake --install failed")
endif()

# The installed csctl finds the installed library by its own run path alone.
if(EXISTS ${prefix}/bin/csctl)
  execute_process(COMMAND ${CMAKE_COMMAND} -E env --unset=LD_LIBRARY_PATH
                          ${prefix}/bin/csctl --version
                  RESULT_VARIABLE r OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(r OR NOT out MATCHES "^csctl [0-9]+\\.[0-9]+\\.[0-9]+\n$")
    message(FATAL_ERROR "the installed csctl does not run: ${r} ${out} ${err}")
  endif()
  foreach(f share/man/man1/csctl.1 share/bash-completion/completions/csctl)
    if(NOT EXISTS ${prefix}/${f})
      message(FATAL_ERROR "${f} is not installed")
    endif()
  endforeach()
  # The completion offers commands, then sub-commands and options of the command.
  foreach(case "csctl st|store" "csctl store ex|export" "csctl reg import --d|--dry-run"
                "csctl printer s|show"
                "csctl store --db w|winini")
    string(REPLACE "|" ";" fields "${case}")
    list(GET fields 0 line)
    list(GET fields 1 expected)
    execute_process(
      COMMAND bash -c "source \"$1\"; COMP_WORDS=($2); COMP_CWORD=$((\${#COMP_WORDS[@]} - 1)); _csctl; echo \"\${COMPREPLY[*]}\""
              -- ${prefix}/share/bash-completion/completions/csctl "${line}"
      RESULT_VARIABLE r OUTPUT_VARIABLE out OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(r OR NOT out STREQUAL expected)
      message(FATAL_ERROR "completing '${line}' gave '${out}', not '${expected}'")
    endif()
  endforeach()
endif()

set(flags "")
if(SANITIZE)
  set(flags "-fsanitize=address,undefined")
endif()

# find_package consumer
file(MAKE_DIRECTORY ${work}/cmake-build)
execute_process(
  COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR}/tests/install/consumer -B ${work}/cmake-build
          -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_CXX_FLAGS=${flags}
  RESULT_VARIABLE r)
if(r)
  message(FATAL_ERROR "configuring the find_package consumer failed")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} --build ${work}/cmake-build RESULT_VARIABLE r)
if(r)
  message(FATAL_ERROR "building the find_package consumer failed")
endif()
execute_process(COMMAND ${work}/cmake-build/consumer RESULT_VARIABLE r OUTPUT_VARIABLE out)
if(r OR NOT out MATCHES "cslib consumer ok")
  message(FATAL_ERROR "the find_package consumer did not run: ${r} ${out}")
endif()

# pkg-config consumer: g++ app.cpp $(pkg-config --cflags --libs cslib)
find_program(PKG_CONFIG pkg-config REQUIRED)
find_program(CXX NAMES g++ c++ REQUIRED)
file(GLOB pcdirs ${prefix}/lib*/pkgconfig ${prefix}/lib/*/pkgconfig)
string(REPLACE ";" ":" pcpath "${pcdirs}")
set(ENV{PKG_CONFIG_PATH} "${pcpath}")
execute_process(COMMAND ${PKG_CONFIG} --cflags --libs cslib OUTPUT_VARIABLE pc
                RESULT_VARIABLE r OUTPUT_STRIP_TRAILING_WHITESPACE)
if(r)
  message(FATAL_ERROR "pkg-config does not know cslib")
endif()
separate_arguments(pc UNIX_COMMAND "${pc}")
separate_arguments(flags UNIX_COMMAND "${flags}")
execute_process(COMMAND ${CXX} ${flags} ${SOURCE_DIR}/tests/install/consumer/consumer.cpp ${pc}
                        -o ${work}/pc-consumer RESULT_VARIABLE r)
if(r)
  message(FATAL_ERROR "building with pkg-config flags failed")
endif()
execute_process(COMMAND ${work}/pc-consumer RESULT_VARIABLE r OUTPUT_VARIABLE out)
if(r OR NOT out MATCHES "cslib consumer ok")
  message(FATAL_ERROR "the pkg-config consumer did not run: ${r} ${out}")
endif()
