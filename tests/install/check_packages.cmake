# Builds the three Debian packages with cpack, checks with dpkg-deb what each holds and
# what it depends on, extracts them into a scratch root and runs the csctl found there.
set(work ${BINARY_DIR}/package-check)
file(REMOVE_RECURSE ${work})
file(MAKE_DIRECTORY ${work})

execute_process(COMMAND ${CPACK} -G DEB -B ${work}/out --config ${BINARY_DIR}/CPackConfig.cmake
                WORKING_DIRECTORY ${BINARY_DIR} RESULT_VARIABLE r OUTPUT_VARIABLE out
                ERROR_VARIABLE err)
if(r)
  message(FATAL_ERROR "cpack failed: ${out} ${err}")
endif()

function(find_deb name var)
  file(GLOB deb ${work}/out/${name}_*.deb)
  list(LENGTH deb n)
  if(NOT n EQUAL 1)
    message(FATAL_ERROR "expected one ${name} package, found: ${deb}")
  endif()
  set(${var} ${deb} PARENT_SCOPE)
endfunction()

function(deb_query deb what var)
  execute_process(COMMAND dpkg-deb ${what} ${deb} RESULT_VARIABLE r OUTPUT_VARIABLE out)
  if(r)
    message(FATAL_ERROR "dpkg-deb ${what} ${deb} failed")
  endif()
  set(${var} "${out}" PARENT_SCOPE)
endfunction()

# Each package holds what it should and nothing that belongs to another one.
set(lib_holds "/libcslib\\.so\\.1\\.")
set(lib_lacks "\\.h\n;/bin/csctl;cslib\\.pc;libcslib\\.so\n")
set(dev_holds "/include/cslib\\.h\n;/include/cslib/store\\.h\n;/pkgconfig/cslib\\.pc\n;cmake/cslib/cslibConfig\\.cmake\n;cmake/cslib/cslibResources\\.cmake\n;/libcslib\\.so ->")
set(dev_lacks "/bin/csctl;libcslib\\.so\\.1\\.[0-9]+\\.[0-9]+\n")
set(tools_holds "/usr/bin/csctl\n;/man1/csctl\\.1;completions/csctl\n")
set(tools_lacks "\\.h\n;libcslib\\.so")
foreach(pkg lib dev tools)
  if(pkg STREQUAL lib)
    find_deb(libcslib1 deb)
  elseif(pkg STREQUAL dev)
    find_deb(libcslib-dev deb)
  else()
    find_deb(cslib-tools deb)
  endif()
  set(deb_${pkg} ${deb})
  deb_query(${deb} -c contents)
  foreach(re IN LISTS ${pkg}_holds)
    if(NOT contents MATCHES "${re}")
      message(FATAL_ERROR "${deb} lacks ${re}:\n${contents}")
    endif()
  endforeach()
  foreach(re IN LISTS ${pkg}_lacks)
    if(contents MATCHES "${re}")
      message(FATAL_ERROR "${deb} holds ${re}:\n${contents}")
    endif()
  endforeach()
endforeach()

# Dependencies come from dpkg-shlibdeps (the C++ runtime, SQLite) and from the package
# links, versioned alike.
deb_query(${deb_lib} -I info)
if(NOT info MATCHES "Depends:[^\n]*libc6" OR NOT info MATCHES "Depends:[^\n]*libsqlite3-0"
   OR NOT info MATCHES "Version: ${VERSION}\n")
  message(FATAL_ERROR "libcslib1's control data is wrong:\n${info}")
endif()
deb_query(${deb_tools} -I info)
if(NOT info MATCHES "Depends:[^\n]*libcslib1 \\(= ${VERSION}\\)"
   OR NOT info MATCHES "Depends:[^\n]*libstdc\\+\\+6")
  message(FATAL_ERROR "cslib-tools' control data is wrong:\n${info}")
endif()
deb_query(${deb_dev} -I info)
if(NOT info MATCHES "Depends:[^\n]*libcslib1 \\(= ${VERSION}\\)")
  message(FATAL_ERROR "libcslib-dev's control data is wrong:\n${info}")
endif()

# Installed into a scratch root, the tool runs and finds the packaged library.
set(root ${work}/root)
foreach(deb ${deb_lib} ${deb_dev} ${deb_tools})
  execute_process(COMMAND dpkg-deb -x ${deb} ${root} RESULT_VARIABLE r)
  if(r)
    message(FATAL_ERROR "dpkg-deb -x ${deb} failed")
  endif()
endforeach()
file(GLOB_RECURSE libs ${root}/usr/lib*/libcslib.so.1)
list(GET libs 0 lib)
get_filename_component(libdir ${lib} DIRECTORY)
execute_process(COMMAND ${CMAKE_COMMAND} -E env LD_LIBRARY_PATH=${libdir}
                        ${root}/usr/bin/csctl --version
                RESULT_VARIABLE r OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(r OR NOT out STREQUAL "csctl ${VERSION}\n")
  message(FATAL_ERROR "the packaged csctl does not run: ${r} ${out} ${err}")
endif()
# The library it loaded is the packaged one, not one from the build tree.
execute_process(COMMAND ${CMAKE_COMMAND} -E env LD_LIBRARY_PATH=${libdir} LD_TRACE_LOADED_OBJECTS=1
                        ${root}/usr/bin/csctl OUTPUT_VARIABLE out)
if(NOT out MATCHES "libcslib\\.so\\.1 => ${root}/")
  message(FATAL_ERROR "the packaged csctl loads another library:\n${out}")
endif()
