# Helpers shared by the subsystem folders.  Each folder's sources are
# collected by glob so that adding a file needs no edit of a CMake list.

# qp_library(<target> <dirs> [EXCLUDE names...] [DEPS libs...])
# Builds a static library from every .cpp directly in <dirs> (one folder,
# or a list of them given as one argument), bar the file names EXCLUDE
# gives.  The build checks that the library's files include from no folder
# of the tree but its own and those of the libraries it links, all the way
# down (qp_check_includes).
function(qp_library target dirs)
  cmake_parse_arguments(ARG "" "" "DEPS;EXCLUDE" ${ARGN})
  set(patterns)
  foreach(dir ${dirs})
    list(APPEND patterns ${dir}/*.cpp ${dir}/*.ui)
  endforeach()
  file(GLOB srcs CONFIGURE_DEPENDS ${patterns})
  foreach(name ${ARG_EXCLUDE})
    list(FILTER srcs EXCLUDE REGEX "/${name}$")
  endforeach()
  if(NOT srcs)
    set(srcs ${CMAKE_SOURCE_DIR}/cmake/empty.cpp)
  endif()
  add_library(${target} STATIC ${srcs})
  target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR})
  target_link_libraries(${target} PUBLIC ${ARG_DEPS} Threads::Threads)
  # The check reads the library's own headers and the sources it builds.
  set(checked ${srcs})
  list(FILTER checked INCLUDE REGEX "\\.cpp$")
  foreach(dir ${dirs})
    file(GLOB headers CONFIGURE_DEPENDS ${dir}/*.h)
    list(APPEND checked ${headers})
  endforeach()
  qp_check_includes(${target} "${dirs}" "${ARG_DEPS}" FILES ${checked})
endfunction()

# qp_check_includes(<target> <dirs> <deps> [FILES files...])
# The folders <target> may include from are its own <dirs>, the own
# folders of the libraries it links directly, and every layer below: a
# room of a layer is reached only through a library that is linked for it,
# never through one that happens to link it further down.  The folders are
# recorded as the target properties QP_OWN_DIRS and QP_INCLUDE_DIRS (all
# the way down).  A step before the target's compilation reads every
# .h and .cpp of <dirs> (or the FILES given, for a program) and fails on
# an include of another folder of the tree, on one written with a relative
# path, and on one of tests/ or bench/ (cmake/CheckIncludes.cmake), so a
# room that reaches up or sideways does not build.
function(qp_check_includes target dirs deps)
  cmake_parse_arguments(ARG "" "" "FILES" ${ARGN})
  set(own)
  set(files ${ARG_FILES})
  foreach(dir ${dirs})
    file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${dir})
    list(APPEND own ${rel})
    if(NOT ARG_FILES)
      file(GLOB found CONFIGURE_DEPENDS ${dir}/*.h ${dir}/*.cpp)
      list(APPEND files ${found})
    endif()
  endforeach()
  # A layer (a folder at the top of the tree) is reached through every
  # library that stands on it; a room of a layer (comm/serial, server/host,
  # platform/gui) only through a library linked for it.
  set(allowed ${own})
  set(below ${own})
  foreach(dep ${deps})
    if(TARGET ${dep})
      get_target_property(theirs ${dep} QP_OWN_DIRS)
      get_target_property(reach ${dep} QP_INCLUDE_DIRS)
      if(theirs)
        list(APPEND allowed ${theirs})
      endif()
      if(reach)
        list(APPEND below ${reach})
      endif()
    endif()
  endforeach()
  foreach(dir ${below})
    if(NOT dir MATCHES "/")
      list(APPEND allowed ${dir})
    endif()
  endforeach()
  list(REMOVE_DUPLICATES allowed)
  list(REMOVE_DUPLICATES below)
  set_target_properties(${target} PROPERTIES QP_OWN_DIRS "${own}" QP_INCLUDE_DIRS "${below}")
  set(rules ${CMAKE_BINARY_DIR}/include-rules/${target}.cmake)
  file(GENERATE OUTPUT ${rules} CONTENT "set(TARGET ${target})\nset(ALLOWED \"${allowed}\")\nset(FILES \"${files}\")\n")
  set(stamp ${CMAKE_BINARY_DIR}/include-rules/${target}.checked)
  add_custom_command(OUTPUT ${stamp}
    COMMAND ${CMAKE_COMMAND} -DRULES=${rules} -DSOURCE_DIR=${CMAKE_SOURCE_DIR}
            -P ${CMAKE_SOURCE_DIR}/cmake/CheckIncludes.cmake
    COMMAND ${CMAKE_COMMAND} -E touch ${stamp}
    DEPENDS ${files} ${rules} ${CMAKE_SOURCE_DIR}/cmake/CheckIncludes.cmake
    COMMENT "Checking the includes of ${target}" VERBATIM)
  add_custom_target(${target}_includes DEPENDS ${stamp})
  add_dependencies(${target} ${target}_includes)
endfunction()

# qp_programs(<dir> [DEPS libs...])
# Every .cpp directly in <dir> becomes a program named after the file.  The
# includes of a product program are checked as a library's are.
function(qp_programs dir)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${dir}/*.cpp)
  foreach(src ${srcs})
    get_filename_component(name ${src} NAME_WE)
    add_executable(${name} ${src})
    target_link_libraries(${name} PRIVATE ${ARG_DEPS})
    # The product's programs are held to the rules of its libraries; the
    # tools of the tests and the benchmarks reach into what they exercise.
    if(NOT dir MATCHES "^${CMAKE_SOURCE_DIR}/(tests|bench)(/|$)")
      qp_check_includes(${name} ${dir} "${ARG_DEPS}" FILES ${src})
    endif()
  endforeach()
endfunction()

# qp_tests(<dir> [DEPS libs...])
# Every *_test.cpp in <dir> becomes one GoogleTest program, so that one
# broken test file never stops the others from building.
function(qp_tests dir)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${dir}/*_test.cpp)
  get_filename_component(group ${dir} NAME)
  foreach(src ${srcs})
    get_filename_component(name ${src} NAME_WE)
    set(target ${group}_${name})
    add_executable(${target} ${src})
    target_link_libraries(${target} PRIVATE ${ARG_DEPS} qp_testsupport
                          GTest::gtest GTest::gmock GTest::gtest_main)
    # The environment goes in through /usr/bin/env: a list given to the
    # ENVIRONMENT property is split apart by gtest_discover_tests, so only
    # its first variable would reach the tests.
    set_target_properties(${target} PROPERTIES CROSSCOMPILING_EMULATOR
      "/usr/bin/env;QP_BUILD_DIR=${CMAKE_BINARY_DIR};QP_SOURCE_DIR=${CMAKE_SOURCE_DIR};QT_QPA_PLATFORM=offscreen;ASAN_OPTIONS=detect_leaks=0")
    # Tests named DISABLED_... are helper process roles that other tests of
    # the program start: they are no tests of the list.
    gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 TEST_FILTER "-*DISABLED_*")
  endforeach()
endfunction()

# qp_fax_peer()
# The spandsp fax peer of the fax engine tests and benchmark
# (tests/tools/fax_peer.c), built when libspandsp and libtiff are installed.
function(qp_fax_peer)
  if(TARGET fax_peer)
    return()
  endif()
  find_package(PkgConfig QUIET)
  if(NOT PkgConfig_FOUND)
    return()
  endif()
  pkg_check_modules(SPANDSP QUIET IMPORTED_TARGET spandsp)
  pkg_check_modules(LIBTIFF QUIET IMPORTED_TARGET libtiff-4)
  if(SPANDSP_FOUND AND LIBTIFF_FOUND)
    add_executable(fax_peer ${CMAKE_SOURCE_DIR}/tests/tools/fax_peer.c)
    target_link_libraries(fax_peer PRIVATE PkgConfig::SPANDSP PkgConfig::LIBTIFF m)
  endif()
endfunction()

# qp_fuzz_target(<name> DEPS libs...)
# The libFuzzer program <name> from tests/fuzz/<name>.cpp, linked with the
# libraries whose code it drives (QP_FUZZ builds only).  It lands in
# <build>/fuzz/ and joins the custom target fuzz_targets, which builds the
# fuzz programs and nothing else.
function(qp_fuzz_target name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  if(NOT TARGET fuzz_targets)
    add_custom_target(fuzz_targets)
  endif()
  add_executable(${name} ${CMAKE_SOURCE_DIR}/tests/fuzz/${name}.cpp)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
  add_dependencies(fuzz_targets ${name})
endfunction()
