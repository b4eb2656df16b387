# Each fuzz target, linked to a plain main that replays its committed seed corpus, as a test of
# the ordinary (GCC, sanitized) test build.
file(GLOB tervox_fuzz_targets CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*_fuzz.cpp)
foreach(src ${tervox_fuzz_targets})
  get_filename_component(name ${src} NAME_WE)
  if(EXISTS ${CMAKE_CURRENT_LIST_DIR}/corpus/${name})
    add_executable(${name}_replay ${src} ${CMAKE_CURRENT_LIST_DIR}/support/replay_main.cpp)
    target_link_libraries(${name}_replay PRIVATE tervox_io tervox_core tervox_warnings)
    add_test(NAME ${name}_replay COMMAND ${name}_replay ${CMAKE_CURRENT_LIST_DIR}/corpus/${name})
  endif()
endforeach()
