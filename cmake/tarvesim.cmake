# Build helpers shared by every folder.

macro(tv_find_common_dependencies)
  set(THREADS_PREFER_PTHREAD_FLAG ON)
  find_package(Threads REQUIRED)
  find_package(ZLIB REQUIRED)
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(LIBDEFLATE REQUIRED IMPORTED_TARGET libdeflate)
  find_package(GTest REQUIRED)
endmacro()

# add_subdirectory for every folder below ROOT that holds a CMakeLists.txt,
# shallow folders first so parents exist before children.
function(tv_add_folders root)
  file(GLOB_RECURSE lists CONFIGURE_DEPENDS RELATIVE ${CMAKE_SOURCE_DIR}
       ${CMAKE_SOURCE_DIR}/${root}/*/CMakeLists.txt)
  list(SORT lists)
  foreach(l ${lists})
    get_filename_component(dir ${l} DIRECTORY)
    add_subdirectory(${dir})
  endforeach()
endfunction()

# tv_library(NAME name [MODULE file] [SOURCES files...] [DEPS targets...])
# One object library from every .cpp of the calling folder (objects are
# linked in full, so registrations in static initialisers are never dropped).
# SOURCES: only those files, which the folder's other libraries then leave
# out (declare it first): a part that programs can link without the rest.
# MODULE: the objects become the loadable module build/FILE.so instead of
# part of the driver, which loads it with dlopen when it needs it; the
# module's calls into the driver's libraries resolve against the driver
# (its symbols are exported), so it carries only its own code. Sources whose
# names end in _sse41.cpp, _avx.cpp or _avx512.cpp (AVX-512 F and VL with
# VPCLMULQDQ) get only their own instruction-set flags.
function(tv_library)
  cmake_parse_arguments(A "" "NAME;MODULE" "DEPS;SOURCES" ${ARGN})
  get_directory_property(claimed TV_CLAIMED_SOURCES)
  if(A_SOURCES)
    set(srcs)
    foreach(s ${A_SOURCES})
      get_filename_component(s ${s} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
      if(NOT EXISTS ${s} OR s IN_LIST claimed)
        message(FATAL_ERROR "tv_library ${A_NAME}: ${s} is not a source of this folder or is in another library")
      endif()
      list(APPEND srcs ${s})
    endforeach()
    list(APPEND claimed ${srcs})
    set_directory_properties(PROPERTIES TV_CLAIMED_SOURCES "${claimed}")
  else()
    file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
    if(claimed)
      list(REMOVE_ITEM srcs ${claimed})
    endif()
  endif()
  add_library(${A_NAME} OBJECT ${srcs})
  target_include_directories(${A_NAME} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(${A_NAME} PUBLIC ${A_DEPS})
  foreach(s ${srcs})
    if(s MATCHES "_sse41\\.cpp$")
      set_source_files_properties(${s} PROPERTIES COMPILE_OPTIONS "-msse4.1")
    elseif(s MATCHES "_avx\\.cpp$")
      set_source_files_properties(${s} PROPERTIES COMPILE_OPTIONS "-mavx")
    elseif(s MATCHES "_avx512\\.cpp$")
      set_source_files_properties(${s} PROPERTIES COMPILE_OPTIONS "-mavx512f;-mavx512vl;-mvpclmulqdq;-mpclmul")
    endif()
  endforeach()
  if(A_MODULE)
    set_target_properties(${A_NAME} PROPERTIES POSITION_INDEPENDENT_CODE ON)
    # Libraries of one folder (SOURCES) may make one module together.
    if(NOT TARGET ${A_MODULE})
      add_library(${A_MODULE} MODULE)
      set_target_properties(${A_MODULE} PROPERTIES PREFIX "" LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
      set_property(GLOBAL APPEND PROPERTY TV_MODULES ${A_MODULE})
    endif()
    target_link_libraries(${A_MODULE} PRIVATE ${A_NAME})
    set_property(GLOBAL APPEND PROPERTY TV_MODULE_LIBRARIES ${A_NAME})
  else()
    set_property(GLOBAL APPEND PROPERTY TV_LIBRARIES ${A_NAME})
  endif()
endfunction()

# tv_separate(files...)
# Sources of the calling folder that a unity build (TV_UNITY) compiles on
# their own, not in a batch: a file-local name of theirs (anonymous
# namespace, static) clashes with a neighbour's.
function(tv_separate)
  foreach(s ${ARGN})
    if(NOT EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${s})
      message(FATAL_ERROR "tv_separate names ${s}, which is not in ${CMAKE_CURRENT_SOURCE_DIR}")
    endif()
    set_source_files_properties(${s} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  endforeach()
endfunction()

# tv_test(NAME name [DRIVER] DEPS targets...)
# One GoogleTest program from every .cpp of the calling test folder, linked
# with DEPS, every library they build on and the shared test support
# (tests/common). DRIVER: the program runs the built driver command (found
# through TV_DRIVER), so building it builds the driver first; the others
# build only their own libraries, which keeps instrumented subsets small.
# The source and build trees are compiled in (TV_SOURCE_DIR, TV_BINARY_DIR).
function(tv_test)
  cmake_parse_arguments(A "DRIVER" "NAME" "DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_executable(${A_NAME} ${srcs})
  target_include_directories(${A_NAME} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(${A_NAME} PRIVATE tv_testcommon GTest::gtest GTest::gtest_main Threads::Threads)
  target_compile_definitions(${A_NAME} PRIVATE
    TV_SOURCE_DIR="${CMAKE_SOURCE_DIR}" TV_BINARY_DIR="${CMAKE_BINARY_DIR}")
  # The code under test comes from the libraries' own optimized objects; a
  # test file's own code needs no more than -Og, which takes about a third
  # off its compile (test files are most of a clean build's compile time).
  target_compile_options(${A_NAME} PRIVATE -Og)
  # A unity build (TV_UNITY) compiles the test files in batches of its own
  # making, each file in a namespace of its own (tv_test_batches, run once
  # the folder's CMakeLists.txt is read, so tv_separate lines and added
  # sources count), not in CMake's batches, where their file-local helpers
  # and fixtures would clash. (A precompiled GoogleTest header saved nothing
  # measurable: their time goes to code generation, not to parsing.)
  set_target_properties(${A_NAME} PROPERTIES UNITY_BUILD OFF)
  if(TV_UNITY)
    # (A deferred call reads its arguments when it runs: EVAL fixes the name now.)
    cmake_language(EVAL CODE "cmake_language(DEFER CALL tv_test_batches [[${A_NAME}]])")
  endif()
  # Suites named ChildOnly* run only inside child processes their own tests
  # start (with the environment they need in place before main); ctest
  # neither lists nor counts them.
  # One variable only: the test discovery flattens a list-valued property,
  # so a second one would be lost.
  set(properties)
  if(A_DRIVER)
    set(properties PROPERTIES ENVIRONMENT "TV_DRIVER=${CMAKE_BINARY_DIR}/driver")
    add_dependencies(${A_NAME} driver)
  endif()
  gtest_discover_tests(${A_NAME} DISCOVERY_MODE PRE_TEST TEST_FILTER "-ChildOnly*" ${properties})
  set_property(GLOBAL APPEND PROPERTY TV_PROGRAMS ${A_NAME})
  set_property(GLOBAL PROPERTY TV_PROGRAM_DEPS_${A_NAME} ${A_DEPS})
endfunction()

# The unity batches of test program TARGET: its files named *_test.cpp or
# *_fuzz.cpp (support files, whose functions other files call, stay on their
# own, as do files named in tv_separate), TV_UNITY_TEST_BATCH to a batch (0: all),
# written at build time by cmake/testbatch.cmake. Each file's code is then
# in a namespace of its own; a file that must define something at global
# scope (a specialization of a header's template, a function a header
# declares) is named in tv_separate.
function(tv_test_batches target)
  get_target_property(srcs ${target} SOURCES)
  set(files)
  foreach(s ${srcs})
    get_filename_component(s ${s} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    get_source_file_property(alone ${s} SKIP_UNITY_BUILD_INCLUSION)
    if(s MATCHES "_(test|fuzz)\\.cpp$" AND NOT alone)
      list(APPEND files ${s})
    endif()
  endforeach()
  list(LENGTH files n)
  set(size ${TV_UNITY_TEST_BATCH})
  if(size LESS_EQUAL 0)
    set(size ${n})
  endif()
  set(k 0)
  while(files)
    set(batch)
    foreach(i RANGE 1 ${size})
      if(files)
        list(POP_FRONT files f)
        list(APPEND batch ${f})
      endif()
    endforeach()
    set(out ${CMAKE_CURRENT_BINARY_DIR}/${target}_batch_${k}.cpp)
    add_custom_command(OUTPUT ${out}
      COMMAND ${CMAKE_COMMAND} -DOUT=${out} "-DFILES=${batch}" -P ${CMAKE_SOURCE_DIR}/cmake/testbatch.cmake
      DEPENDS ${batch} ${CMAKE_SOURCE_DIR}/cmake/testbatch.cmake VERBATIM)
    set_source_files_properties(${batch} PROPERTIES HEADER_FILE_ONLY ON)
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      # GCC takes an included file for a header, and so warns of a fixture
      # in an anonymous namespace that a TEST_F derives from; in a test file
      # of its own it is the usual form.
      set_source_files_properties(${out} PROPERTIES COMPILE_OPTIONS -Wno-subobject-linkage)
    endif()
    target_sources(${target} PRIVATE ${out})
    math(EXPR k "${k} + 1")
  endwhile()
endfunction()

# tv_bench(NAME name SOURCES files... DEPS targets... [LIBS other...])
# One benchmark program in build/bench/, linked with DEPS and every library
# they build on (DEPS ALL: every library, as the driver is). Built only with
# -DTV_BENCH=ON; never run by the tests.
function(tv_bench)
  cmake_parse_arguments(A "" "NAME" "SOURCES;DEPS;LIBS" ${ARGN})
  add_executable(${A_NAME} ${A_SOURCES})
  target_include_directories(${A_NAME} PRIVATE ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(${A_NAME} PRIVATE Threads::Threads ${A_LIBS})
  set_target_properties(${A_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
  set_property(GLOBAL APPEND PROPERTY TV_BENCHES ${A_NAME})
  set_property(GLOBAL PROPERTY TV_PROGRAM_DEPS_${A_NAME} ${A_DEPS})
endfunction()

# The libraries TARGETS build on, themselves included, found through the
# object libraries' own link lists. A test or benchmark that names a
# module's library links its objects directly.
function(tv_closure out)
  set(todo ${ARGN})
  set(seen)
  get_property(all GLOBAL PROPERTY TV_LIBRARIES)
  get_property(modules GLOBAL PROPERTY TV_MODULE_LIBRARIES)
  list(APPEND all ${modules})
  while(todo)
    list(POP_FRONT todo t)
    if(t IN_LIST seen OR NOT t IN_LIST all)
      continue()
    endif()
    list(APPEND seen ${t})
    get_target_property(deps ${t} LINK_LIBRARIES)
    if(deps)
      list(APPEND todo ${deps})
    endif()
  endwhile()
  set(${out} ${seen} PARENT_SCOPE)
endfunction()

# Called once every folder is added: links each program with the objects of
# all libraries it needs. The driver takes all of them.
function(tv_link_programs)
  get_property(all GLOBAL PROPERTY TV_LIBRARIES)
  target_link_libraries(driver PRIVATE ${all})
  # The modules find the driver's libraries in the driver itself, and are
  # built with it.
  get_property(modules GLOBAL PROPERTY TV_MODULES)
  if(modules)
    set_target_properties(driver PROPERTIES ENABLE_EXPORTS ON)
    add_dependencies(driver ${modules})
  endif()
  get_property(progs GLOBAL PROPERTY TV_PROGRAMS)
  foreach(p ${progs})
    get_property(deps GLOBAL PROPERTY TV_PROGRAM_DEPS_${p})
    tv_closure(libs ${deps})
    target_link_libraries(${p} PRIVATE ${libs})
  endforeach()
  get_property(benches GLOBAL PROPERTY TV_BENCHES)
  foreach(p ${benches})
    get_property(deps GLOBAL PROPERTY TV_PROGRAM_DEPS_${p})
    if(deps STREQUAL "ALL")
      set(libs ${all})
    else()
      tv_closure(libs ${deps})
    endif()
    target_link_libraries(${p} PRIVATE ${libs})
  endforeach()
endfunction()
