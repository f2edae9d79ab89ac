# Helpers shared by every component: one library per folder under src/,
# the GoogleTest suites under tests/<component>/, the benchmarks under bench/.

# quodra_component(<name> [DEPS ...])
#   Builds src/<name>/*.cpp into the library <name>; headers are included as
#   "<name>/<file>.hpp" from the src/ root. In a sanitizer build the files
#   compile eight to a translation unit.
function(quodra_component name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(sources)
    add_library(${name} STATIC ${sources})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
    # A sanitizer build compiles a library eight files to a translation unit
    # (a unity build): the headers and the inline code the files share are
    # compiled once per batch, which halves the libraries' compile. Only there:
    # nothing reuses a sanitizer build's objects, while the Python module takes
    # the plain build's from the compiler cache. A file-local name must
    # therefore differ from those of the other files of its library.
    if(QUODRA_SANITIZE)
      set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
      # GCC takes a batched file for a header and warns of each type that
      # holds a file-local one, which is sound in a source file.
      target_compile_options(${name} PRIVATE -Wno-subobject-linkage)
    endif()
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

# quodra_tests(<component> [DEPS ...] [PCH <header> ...] [NO_SANITIZER <stem> ...])
#   Registers every tests/<component>/test_*.cpp with CTest as
#   <component>_<stem>, labelled with the component; files whose name contains
#   "concurrency" or "stress" are also labelled "concurrency" (the
#   ThreadSanitizer run picks those). support_*.cpp files are shared by the
#   component's tests. NO_SANITIZER names files that cannot run under a
#   sanitizer: labelled "no_sanitizer", they run in the plain build instead
#   (make test builds their executables there, and no other test).
#
#   Linking is the slow part of a test build (each executable pulls in
#   protobuf, gRPC and Abseil), so the files are linked into few executables:
#     <component>_tests              the ordinary files
#     <component>_concurrency_tests  the "concurrency" files (all TSan builds)
#     <component>_<stem>             a file that replaces the global allocator
#                                    (it would change every other test's)
#   and each CTest entry runs one file's tests (see cmake/test_main.cpp).
#   PCH names headers most of the component's tests include: they are parsed
#   once per build into a precompiled header the executables share.
function(quodra_tests component)
  cmake_parse_arguments(ARG "" "" "DEPS;PCH;NO_SANITIZER" ${ARGN})
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/test_*.cpp)
  file(GLOB support CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/support_*.cpp)

  set(common ${component}_test_common)
  add_library(${common} INTERFACE)
  target_include_directories(${common} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${common} INTERFACE ${component} ${ARG_DEPS} quodra_test_main)
  # test_paths.hpp is included ahead of every test source: by a forced
  # include, or as the first header of a precompiled set (a forced include
  # before it would make the set unusable).
  set(paths ${PROJECT_SOURCE_DIR}/cmake/test_paths.hpp)
  if(support)
    add_library(${component}_test_support OBJECT ${support})
    target_link_libraries(${component}_test_support PUBLIC ${common})
    target_compile_options(${component}_test_support PRIVATE "SHELL:-include ${paths}")
    set(common ${component}_test_support)
  endif()

  set(executables)
  foreach(src ${tests})
    get_filename_component(stem ${src} NAME_WE)
    file(READ ${src} text)
    if(text MATCHES "(^|\n)[ \t]*void[ \t*]+operator[ \t]+(new|delete)")
      set(exe ${component}_${stem})
    elseif(stem MATCHES "concurrency|stress")
      set(exe ${component}_concurrency_tests)
    else()
      set(exe ${component}_tests)
    endif()
    list(APPEND executables ${exe})
    list(APPEND files_${exe} ${src})
    list(APPEND stems_${exe} ${stem})

    set(labels ${component})
    set_property(GLOBAL APPEND PROPERTY QUODRA_ALL_EXECUTABLES ${exe})
    if(stem MATCHES "concurrency|stress")
      list(APPEND labels concurrency)
      set_property(GLOBAL APPEND PROPERTY QUODRA_CONCURRENCY_EXECUTABLES ${exe})
    endif()
    if(stem IN_LIST ARG_NO_SANITIZER)
      list(APPEND labels no_sanitizer)
      set_property(GLOBAL APPEND PROPERTY QUODRA_PLAIN_EXECUTABLES ${exe})
    endif()
    add_test(NAME ${component}_${stem} COMMAND ${exe} --quodra_test_file=${stem})
    set_tests_properties(${component}_${stem} PROPERTIES LABELS "${labels}" TIMEOUT 600)
    # The entry's name still builds what it runs.
    if(NOT exe STREQUAL ${component}_${stem})
      add_custom_target(${component}_${stem} DEPENDS ${exe})
    endif()
  endforeach()

  foreach(stem ${ARG_NO_SANITIZER})
    if(NOT EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${stem}.cpp)
      message(FATAL_ERROR "quodra_tests(${component} NO_SANITIZER ${stem}): no ${stem}.cpp here")
    endif()
  endforeach()

  list(REMOVE_DUPLICATES executables)
  # The first executable builds the precompiled header the others reuse, and
  # each reuser depends on it: the concurrency one first, so that a TSan build
  # (which builds only those) does not build the others along.
  if(${component}_concurrency_tests IN_LIST executables)
    list(REMOVE_ITEM executables ${component}_concurrency_tests)
    list(PREPEND executables ${component}_concurrency_tests)
  endif()
  foreach(exe ${executables})
    # The stems of the files linked in, for the test_main.cpp checks.
    list(LENGTH stems_${exe} count)
    list(JOIN stems_${exe} "\", \"" names)
    set(listing ${CMAKE_CURRENT_BINARY_DIR}/${exe}_files.cpp)
    file(CONFIGURE OUTPUT ${listing} CONTENT
"// Generated by quodra_tests(); do not edit.
extern const char* const quodra_test_files[] = {\"${names}\"};
extern const int quodra_test_file_count = ${count};
")
    add_executable(${exe} ${files_${exe}} ${listing})
    target_link_libraries(${exe} PRIVATE ${common})
    # Four test files to a compile: the inline code and templates they share
    # are generated once per batch, which cuts a third of the test build
    # (sanitizer builds included). Each file keeps its own names, as a batch
    # is one translation unit.
    set_target_properties(${exe} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 4)
    if(NOT ARG_PCH)
      target_compile_options(${exe} PRIVATE "SHELL:-include ${paths}")
    elseif(pch_from)
      target_precompile_headers(${exe} REUSE_FROM ${pch_from})
    else()
      # Parsing the shared headers is a large part of each file's compile.
      target_precompile_headers(${exe} PRIVATE ${paths} ${ARG_PCH})
      set(pch_from ${exe})
    endif()
  endforeach()
endfunction()

# quodra_bench(<name> <source> [DEPS ...])
function(quodra_bench name src)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  add_executable(${name} ${src})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark)
endfunction()
