# Every layer includes its headers as "core/x.hpp", "io/x.hpp", ...
set(TERVOX_SOURCE_ROOT ${CMAKE_CURRENT_LIST_DIR}/..)
cmake_path(NORMAL_PATH TERVOX_SOURCE_ROOT)

# A layer is every .cpp in its folder (and internal/) except *_test.cpp, which form its test binary.
function(tervox_layer name)
  cmake_parse_arguments(L "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(FILTER srcs EXCLUDE REGEX "_test\\.cpp$")
  list(FILTER srcs EXCLUDE REGEX "/(fuzz|bench)/")
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC ${TERVOX_SOURCE_ROOT})
  target_link_libraries(${name} PUBLIC ${L_DEPS} PRIVATE tervox_warnings)
  # Linked into the module, whose only exported symbols are PyInit_tervox and the C interface's
  # tervox_ functions (marked TERVOX_API).
  set_target_properties(${name} PROPERTIES CXX_VISIBILITY_PRESET hidden C_VISIBILITY_PRESET hidden
                                           VISIBILITY_INLINES_HIDDEN ON)
  if(TERVOX_BUILD_TESTS)
    file(GLOB_RECURSE tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
    if(tests)
      add_executable(${name}_tests ${tests})
      target_link_libraries(${name}_tests PRIVATE ${name} GTest::gtest GTest::gtest_main tervox_warnings)
      add_test(NAME ${name}_tests COMMAND ${name}_tests)
    endif()
  endif()
endfunction()

