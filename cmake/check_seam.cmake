# The operating-system seam, checked on every test run: only a home (port/posix/,
# port/win32/, and port/cpu/ for the instruction set) includes system headers or uses
# compiler built-ins; no subsystem and no public header reaches into a home. Run as
#   cmake -DSOURCE_DIR=<source tree> -P check_seam.cmake
# and fails naming each offending file and line.
cmake_minimum_required(VERSION 3.20)
if(NOT SOURCE_DIR)
  message(FATAL_ERROR "check_seam: SOURCE_DIR is not set")
endif()

# The C and C++ standard libraries (C++17, C11), allowed everywhere.
set(standard_headers
  algorithm any array atomic bitset cassert ccomplex cctype cerrno cfenv cfloat charconv
  chrono cinttypes ciso646 climits clocale cmath codecvt complex condition_variable
  csetjmp csignal cstdalign cstdarg cstdbool cstddef cstdint cstdio cstdlib cstring ctgmath
  ctime cuchar cwchar cwctype deque exception execution filesystem forward_list fstream
  functional future initializer_list iomanip ios iosfwd iostream istream iterator limits
  list locale map memory memory_resource mutex new numeric optional ostream queue random
  ratio regex scoped_allocator set shared_mutex sstream stack stdexcept streambuf string
  string_view strstream system_error thread tuple type_traits typeindex typeinfo
  unordered_map unordered_set utility valarray variant vector
  assert.h complex.h ctype.h errno.h fenv.h float.h inttypes.h iso646.h limits.h locale.h
  math.h setjmp.h signal.h stdalign.h stdarg.h stdatomic.h stdbool.h stddef.h stdint.h
  stdio.h stdlib.h stdnoreturn.h string.h tgmath.h threads.h time.h uchar.h wchar.h
  wctype.h)
# The library's own public headers, which its parts may name with angle brackets.
set(project_header_regex "^cslib(\\.h|/.*)$")
# Third-party libraries a command-line tool is built with (not operating-system headers).
set(tool_header_regex "^(CLI/.*|nlohmann/.*|sqlite3\\.h)$")
# A home's folder; only an interface header may include a home's inline part.
set(home_regex "^port/(posix|win32|cpu)/")
set(home_inline_regex "^port/(posix|win32)/[A-Za-z0-9_]+_inline\\.h$")
# Compiler built-ins, attributes, extended types and assembly in the compilers' own
# spellings. Attributes in the standard [[vendor::name]] form are allowed: a compiler
# that does not know one ignores it.
set(builtin_regex "__builtin_|__attribute__|__thread|__declspec|__asm|__int128")

set(faults "")

# Checks one file. kind: "part" (a subsystem or a public header), "seam" (port/'s top or
# port/common/), "tool".
function(check_file path kind)
  file(RELATIVE_PATH rel "${SOURCE_DIR}" "${path}")
  file(READ "${path}" text)
  # One list element per line: protect CMake's list and bracket characters first.
  string(REPLACE ";" "," text "${text}")
  string(REPLACE "[" "<" text "${text}")
  string(REPLACE "]" ">" text "${text}")
  string(REPLACE "\\" "/" text "${text}")
  string(REPLACE "\n" ";" lines "${text}")
  set(number 0)
  set(found "")
  foreach(line IN LISTS lines)
    math(EXPR number "${number} + 1")
    string(REGEX REPLACE "//.*$" "" code "${line}")
    if(code MATCHES "^[ \t]*#[ \t]*include[ \t]*([<\"])([^>\"]+)[>\"]")
      set(bracket "${CMAKE_MATCH_1}")
      set(header "${CMAKE_MATCH_2}")
      set(why "")
      if(bracket STREQUAL "<")
        list(FIND standard_headers "${header}" at)
        if(at EQUAL -1 AND NOT header MATCHES "${project_header_regex}")
          if(NOT (kind STREQUAL "tool" AND header MATCHES "${tool_header_regex}"))
            set(why "system header <${header}> outside a home")
          endif()
        endif()
      elseif(header MATCHES "${home_regex}")
        if(NOT (kind STREQUAL "interface" AND header MATCHES "${home_inline_regex}"))
          set(why "\"${header}\" is inside a home")
        endif()
      endif()
      if(why)
        list(APPEND found "${rel}:${number}: ${why}")
      endif()
    elseif(code MATCHES "${builtin_regex}")
      if(NOT rel STREQUAL "include/cslib/export.h")
        list(APPEND found "${rel}:${number}: compiler built-in outside a home: ${CMAKE_MATCH_0}")
      endif()
    endif()
  endforeach()
  set(faults "${faults};${found}" PARENT_SCOPE)
endfunction()

set(patterns *.h *.hpp *.c *.cc *.cpp)
macro(glob_in var)
  set(${var} "")
  foreach(dir ${ARGN})
    foreach(p ${patterns})
      file(GLOB_RECURSE more "${SOURCE_DIR}/${dir}/${p}")
      list(APPEND ${var} ${more})
    endforeach()
  endforeach()
endmacro()

glob_in(part_files frame text csxtor printer registry csobject platform include)
foreach(f ${part_files})
  check_file("${f}" part)
endforeach()
foreach(p ${patterns})
  file(GLOB top "${SOURCE_DIR}/port/${p}")
  foreach(f ${top})
    if(f MATCHES "\\.h$")
      check_file("${f}" interface)
    else()
      check_file("${f}" seam)
    endif()
  endforeach()
endforeach()
glob_in(common_files port/common)
foreach(f ${common_files})
  check_file("${f}" seam)
endforeach()
glob_in(tool_files tools)
foreach(f ${tool_files})
  check_file("${f}" tool)
endforeach()

list(REMOVE_ITEM faults "")
list(LENGTH faults count)
if(count GREATER 0)
  foreach(fault ${faults})
    message("${fault}")
  endforeach()
  message(FATAL_ERROR "check_seam: ${count} include(s) or built-in(s) cross the platform seam")
endif()
message(STATUS "check_seam: the platform seam holds")
