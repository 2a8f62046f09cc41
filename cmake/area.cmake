# lp_area(<target> DEPS <targets or libraries>...)
#
# Called from the CMakeLists.txt of one code folder (an "area"): builds a static library from the
# folder's *.cpp (and detail/*.cpp), linked PUBLIC to DEPS. The area's tests, the *_test.cpp files
# under tests/<the same relative path>, join the unit_tests executable; they also build alone as
# test_<target> (not part of ALL) for quick work on one area:
#   ninja -C build test_ormund_db && ./build/test_ormund_db
# An area's CMakeLists.txt never adds subdirectories: the top level finds every area itself.
function(lp_area target)
  cmake_parse_arguments(A "" "" "DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS
       ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/detail/*.cpp)
  if(srcs)
    add_library(${target} STATIC ${srcs})
    target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${target} PUBLIC ${A_DEPS})
  else()
    # An area with headers only (or not written yet).
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${target} INTERFACE ${A_DEPS})
  endif()
  set_property(GLOBAL APPEND PROPERTY LP_AREAS ${target})

  file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  file(GLOB tests CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tests/${rel}/*_test.cpp)
  if(tests)
    set_property(GLOBAL APPEND PROPERTY LP_UNIT_TEST_SOURCES ${tests})
    add_executable(test_${target} EXCLUDE_FROM_ALL ${tests})
    target_link_libraries(test_${target} PRIVATE ${target} lp_testing)
  endif()
endfunction()
