# The operating-system seam, checked on every test run: only a home (port/posix/,
# port/win32/, and port/cpu/ for the instruction set) includes system headers or uses
# compiler built-ins; no subsystem and no public header reaches into a home; and no
# file system call of the library or its tools can throw. Run as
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

# std::filesystem operations that throw unless given a std::error_code. The library
# answers with result codes from noexcept functions, where an exception ends the host
# program: every call of one of these must pass, last, a variable the same file
# declares as std::error_code (or, for the is_* tests and status types, only a
# std::filesystem::file_status variable). A directory entry or iterator declared with
# arguments is such a call too. What the check cannot follow is refused: a
# using-declaration of the namespace or of one of its functions, a range-for over a
# directory iterator or an increment of one (both throw), and a directory entry's status
# members called without an error code.
set(fs_operations
  absolute canonical copy copy_file copy_symlink create_directories create_directory
  create_directory_symlink create_hard_link create_symlink current_path equivalent exists
  file_size hard_link_count is_block_file is_character_file is_directory is_empty is_fifo
  is_other is_regular_file is_socket is_symlink last_write_time permissions proximate
  read_symlink relative remove remove_all rename resize_file space status symlink_status
  temp_directory_path weakly_canonical directory_entry directory_iterator
  recursive_directory_iterator)
list(JOIN fs_operations "|" fs_operation_regex)
# Those of them no other library function or common helper is named after: called
# unqualified, with a path, argument-dependent lookup finds them in std::filesystem.
set(fs_unqualified
  canonical copy_file copy_symlink create_directories create_directory
  create_directory_symlink create_hard_link create_symlink current_path equivalent exists
  file_size hard_link_count is_block_file is_character_file is_directory is_empty is_fifo
  is_other is_regular_file is_socket is_symlink last_write_time read_symlink remove_all
  resize_file symlink_status temp_directory_path weakly_canonical)
list(JOIN fs_unqualified "|" fs_unqualified_regex)
set(fs_entry_members
  exists file_size hard_link_count is_block_file is_character_file is_directory is_fifo
  is_other is_regular_file is_socket is_symlink last_write_time refresh status
  symlink_status)
list(JOIN fs_entry_members "|" fs_entry_member_regex)
# Blanks, line breaks included, may stand around every "::" and before a "(".
set(ws "[ \t\n]*")
set(sep "${ws}::${ws}")
set(identifier "[A-Za-z_][A-Za-z0-9_]*")

# The line number of character `offset` of `text`, into `var`.
function(line_at text offset var)
  string(SUBSTRING "${text}" 0 ${offset} before)
  string(REGEX REPLACE "[^\n]" "" breaks "${before}")
  string(LENGTH "${breaks}" count)
  math(EXPR line "${count} + 1")
  set(${var} ${line} PARENT_SCOPE)
endfunction()

# Appends to `found` (in the caller) a fault at every match of `regex` in `code`.
function(refuse_each code regex rel why)
  set(rest "${code}")
  set(offset 0)
  set(list "${found}")
  while(rest MATCHES "${regex}")
    string(FIND "${rest}" "${CMAKE_MATCH_0}" at)
    string(LENGTH "${CMAKE_MATCH_0}" length)
    math(EXPR where "${offset} + ${at} + ${length}")
    line_at("${code}" ${where} line)
    list(APPEND list "${rel}:${line}: ${why}")
    math(EXPR advance "${at} + ${length}")
    math(EXPR offset "${offset} + ${advance}")
    string(SUBSTRING "${rest}" ${advance} -1 rest)
  endwhile()
  set(found "${list}" PARENT_SCOPE)
endfunction()

function(check_filesystem path)
  file(RELATIVE_PATH rel "${SOURCE_DIR}" "${path}")
  file(READ "${path}" text)
  if(NOT text MATCHES "filesystem")
    return()
  endif()
  string(REPLACE ";" "," text "${text}")
  string(REPLACE "[" "<" text "${text}")
  string(REPLACE "]" ">" text "${text}")
  # A backslash stands for itself (a "/" would turn '\\' into a comment).
  string(REPLACE "\\" "`" text "${text}")
  string(REPLACE "\n" ";" lines "${text}")
  set(code_lines "")
  foreach(line IN LISTS lines)
    # Literals first, so that a "//" inside one does not hide the rest of its line.
    string(REGEX REPLACE "'([^'`]|`.)'" "' '" line "${line}")
    string(REGEX REPLACE "\"([^\"`]|`.)*\"" "\"\"" line "${line}")
    string(REGEX REPLACE "//.*$" "" line "${line}")
    # A list drops empty elements: a blank keeps the line count.
    list(APPEND code_lines "${line} ")
  endforeach()
  list(JOIN code_lines "\n" code)
  set(found "")

  set(std_fs "std${sep}filesystem")
  # "filesystem" alone: std reached by a using-directive.
  set(prefixes "${std_fs}" "filesystem")
  string(REGEX MATCHALL "namespace${ws}${identifier}${ws}=${ws}(::${ws})?${std_fs}${ws}," aliases "${code}")
  foreach(alias IN LISTS aliases)
    string(REGEX REPLACE "^namespace[ \t\n]*(${identifier}).*" "\\1" name "${alias}")
    list(APPEND prefixes "${name}")
  endforeach()
  list(JOIN prefixes "|" prefix_regex)
  refuse_each("${code}" "using${ws}(namespace${ws})?(::${ws})?${std_fs}(${sep}${identifier})?${ws},"
    "${rel}" "a using-declaration of std::filesystem hides its calls from this check")

  # Declarations, one or several names each ("std::error_code ec, other").
  set(name_list "[A-Za-z_][A-Za-z0-9_]*([ \t]*,[ \t]*[A-Za-z_][A-Za-z0-9_]*)*")
  string(REGEX MATCHALL "error_code[ \t&]+${name_list}" declared "${code}")
  string(REGEX REPLACE "error_code[ \t&]+" "" declared "${declared}")
  string(REGEX REPLACE "[ \t]*,[ \t]*" ";" error_codes "${declared}")
  string(REGEX MATCHALL "file_status[ \t&]+[A-Za-z_][A-Za-z0-9_]*" declared "${code}")
  string(REGEX REPLACE "file_status[ \t&]+" "" statuses "${declared}")
  # Directory iterators declared by name (constructed with arguments, or not).
  string(REGEX MATCHALL "directory_iterator[ \t\n]+${identifier}" declared "${code}")
  string(REGEX REPLACE "directory_iterator[ \t\n]+" "" iterators "${declared}")

  # A call, or a declaration of a named entry or iterator with its arguments; and an
  # unqualified call of a name only std::filesystem has, which a path argument finds
  # there. Both regular expressions give the operation in their 5th or 6th group.
  set(qualified_regex
    "(^|[^A-Za-z0-9_:])(::${ws})?(${prefix_regex})${sep}((${fs_operation_regex})${ws}\\(|((recursive_)?directory_iterator|directory_entry)[ \t\n]+${identifier}${ws}[({])")
  set(unqualified_regex "(^|[^A-Za-z0-9_:.>~])()()()(${fs_unqualified_regex})${ws}\\(()")
  # For the unqualified reading, a break after "::" is moved before it (the length and
  # the line count stay), so that a qualified name is never also read as unqualified.
  string(REGEX REPLACE "::([ \t\n]+)([A-Za-z_])" "\\1::\\2" joined "${code}")
  foreach(call_regex IN ITEMS "${qualified_regex}" "${unqualified_regex}")
    if(call_regex STREQUAL unqualified_regex)
      set(rest "${joined}")
    else()
      set(rest "${code}")
    endif()
    set(offset 0)
    while(rest MATCHES "${call_regex}")
      set(call "${CMAKE_MATCH_0}")
      set(operation "${CMAKE_MATCH_5}${CMAKE_MATCH_6}")
      string(FIND "${rest}" "${call}" at)
      string(LENGTH "${call}" call_length)
      math(EXPR open "${at} + ${call_length}")
      # The argument text up to the matching parenthesis; the start of the last argument
      # at the outermost level.
      string(LENGTH "${rest}" size)
      set(depth 1)
      set(i ${open})
      set(last_start ${open})
      while(depth GREATER 0 AND i LESS size)
        string(SUBSTRING "${rest}" ${i} 1 c)
        if(c STREQUAL "(" OR c STREQUAL "{")
          math(EXPR depth "${depth} + 1")
        elseif(c STREQUAL ")" OR c STREQUAL "}")
          math(EXPR depth "${depth} - 1")
        elseif(c STREQUAL "," AND depth EQUAL 1)
          math(EXPR last_start "${i} + 1")
        endif()
        math(EXPR i "${i} + 1")
      endwhile()
      math(EXPR last_length "${i} - 1 - ${last_start}")
      set(last "")
      if(last_length GREATER 0)
        string(SUBSTRING "${rest}" ${last_start} ${last_length} last)
      endif()
      string(STRIP "${last}" last)
      set(fine FALSE)
      if(last MATCHES "^[A-Za-z_][A-Za-z0-9_]*$")
        list(FIND error_codes "${last}" at_code)
        list(FIND statuses "${last}" at_status)
        if(NOT at_code EQUAL -1)
          set(fine TRUE)
        elseif(NOT at_status EQUAL -1 AND last_start EQUAL open AND operation MATCHES "^(is_|exists$)")
          set(fine TRUE)
        endif()
      endif()
      if(NOT fine)
        math(EXPR where "${offset} + ${at} + ${call_length}")
        line_at("${code}" ${where} line)
        list(APPEND found "${rel}:${line}: std::filesystem::${operation} without a std::error_code argument (it throws)")
      endif()
      math(EXPR advance "${at} + ${call_length}")
      math(EXPR offset "${offset} + ${advance}")
      string(SUBSTRING "${rest}" ${advance} -1 rest)
    endwhile()
  endforeach()

  refuse_each("${code}" "[^:]:${ws}(${prefix_regex})${sep}(recursive_)?directory_iterator"
    "${rel}" "a range-for over a directory iterator throws on increment")
  if(code MATCHES "directory_(entry|iterator)")
    refuse_each("${code}" "(\\.|->)${ws}(${fs_entry_member_regex})${ws}\\(${ws}\\)"
      "${rel}" "a directory entry's member without a std::error_code argument (it throws)")
  endif()
  foreach(it IN LISTS iterators)
    refuse_each("${code}"
      "(\\+\\+${ws}${it}|(^|[^A-Za-z0-9_.>])${it}${ws}\\+\\+|[^:]:${ws}${it}${ws}\\))"
      "${rel}" "the directory iterator ${it} incremented without a std::error_code (it throws)")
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

# Every file of the library (its homes included) and of its tools.
glob_in(library_files frame text csxtor printer registry csobject platform include port tools)
foreach(f ${library_files})
  check_filesystem("${f}")
endforeach()

list(REMOVE_ITEM faults "")
list(LENGTH faults count)
if(count GREATER 0)
  foreach(fault ${faults})
    message("${fault}")
  endforeach()
  message(FATAL_ERROR "check_seam: ${count} include(s), built-in(s) or throwing call(s) cross the platform seam")
endif()
message(STATUS "check_seam: the platform seam holds")
