# cmake -DOUT=batch.cpp -DFILES=a_test.cpp;b_test.cpp -P testbatch.cmake
#
# Writes one unity batch of test files (TV_UNITY builds, see tv_test): each
# file is included inside a namespace of its own, so the helpers, fixtures
# and `using` lines that test files keep file-local by the dozen never meet
# a neighbour's. The headers a file includes (outside #if blocks) come first,
# at global scope, which leaves its own #include lines nothing to do inside
# the namespace; a file's #define names are undefined after it.
cmake_minimum_required(VERSION 3.24)
set(text "// Generated from the test files below at build time; edit those.\n")
set(k 0)
foreach(f ${FILES})
  get_filename_component(dir ${f} DIRECTORY)
  file(STRINGS ${f} lines REGEX "^[ \t]*#[ \t]*(if|endif|include|define)")
  set(depth 0)
  set(hoisted "")
  set(defined "")
  foreach(l IN LISTS lines)
    if(l MATCHES "^[ \t]*#[ \t]*if")
      math(EXPR depth "${depth} + 1")
    elseif(l MATCHES "^[ \t]*#[ \t]*endif")
      math(EXPR depth "${depth} - 1")
    elseif(l MATCHES "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\"" AND depth EQUAL 0)
      # A header beside the file is named by its full path: the batch lives
      # in the build tree.
      if(EXISTS ${dir}/${CMAKE_MATCH_1})
        string(APPEND hoisted "#include \"${dir}/${CMAKE_MATCH_1}\"\n")
      else()
        string(APPEND hoisted "#include \"${CMAKE_MATCH_1}\"\n")
      endif()
    elseif(l MATCHES "^[ \t]*#[ \t]*include[ \t]*<([^>]+)>" AND depth EQUAL 0)
      string(APPEND hoisted "#include <${CMAKE_MATCH_1}>\n")
    elseif(l MATCHES "^[ \t]*#[ \t]*define[ \t]+([A-Za-z_][A-Za-z0-9_]*)")
      string(APPEND defined "#undef ${CMAKE_MATCH_1}\n")
    endif()
  endforeach()
  get_filename_component(stem ${f} NAME_WE)
  string(MAKE_C_IDENTIFIER "${stem}" stem)
  string(APPEND text "\n${hoisted}namespace tv_unity_${k}_${stem} {\n#include \"${f}\"\n}\n${defined}")
  math(EXPR k "${k} + 1")
endforeach()
file(WRITE ${OUT} "${text}")
