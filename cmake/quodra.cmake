# Helpers shared by every component: one library per folder under src/,
# one test executable per test_*.cpp under tests/<component>/.

# quodra_component(<name> [DEPS ...])
#   Builds src/<name>/*.cpp into the library <name>; headers are included as
#   "<name>/<file>.hpp" from the src/ root.
function(quodra_component name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(sources)
    add_library(${name} STATIC ${sources})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

# quodra_tests(<component> [DEPS ...])
#   One GoogleTest executable per test_*.cpp, registered with CTest and
#   labelled with the component. Files whose name contains "concurrency" or
#   "stress" are also labelled "concurrency" (the ThreadSanitizer run picks
#   those).
function(quodra_tests component)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/test_*.cpp)
  file(GLOB support CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/support_*.cpp)
  foreach(src ${tests})
    get_filename_component(stem ${src} NAME_WE)
    set(target ${component}_${stem})
    add_executable(${target} ${src} ${support})
    target_include_directories(${target} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/tests)
    target_link_libraries(${target} PRIVATE ${component} ${ARG_DEPS} GTest::gtest GTest::gtest_main GTest::gmock)
    target_compile_definitions(${target} PRIVATE
      QUODRA_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
      QUODRA_BINARY_DIR="${PROJECT_BINARY_DIR}")
    set(labels ${component})
    if(stem MATCHES "concurrency|stress")
      list(APPEND labels concurrency)
    endif()
    add_test(NAME ${target} COMMAND ${target})
    set_tests_properties(${target} PROPERTIES LABELS "${labels}" TIMEOUT 600)
  endforeach()
endfunction()

# quodra_bench(<name> <source> [DEPS ...])
function(quodra_bench name src)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  add_executable(${name} ${src})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark)
endfunction()
