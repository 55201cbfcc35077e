# The fuzz targets of tests/fuzz/. With TOLVANE_FUZZ (clang) each is a
# libFuzzer program, run by `make fuzz`; in every other build each links a
# small main that replays files through it, and the tests replay the seed
# corpus (and so, in the sanitizer build, under both sanitizers).
set(TOLVANE_FUZZ_DIR ${CMAKE_CURRENT_SOURCE_DIR}/fuzz)
set(TOLVANE_FUZZ_TARGETS read roundtrip tform check merge describe cuts)

add_executable(fuzz_seeds ${TOLVANE_FUZZ_DIR}/seeds.cpp
               ${CMAKE_CURRENT_SOURCE_DIR}/support/fixture.cpp)
target_include_directories(fuzz_seeds PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/support)
target_link_libraries(fuzz_seeds PRIVATE PkgConfig::CFITSIO)

add_library(fuzz_harness STATIC ${TOLVANE_FUZZ_DIR}/harness.cpp)
target_link_libraries(fuzz_harness PUBLIC tolvane_static)

foreach(name ${TOLVANE_FUZZ_TARGETS})
  add_executable(fuzz_${name} ${TOLVANE_FUZZ_DIR}/${name}.cpp)
  target_link_libraries(fuzz_${name} PRIVATE fuzz_harness)
  # The cuts' parsers are the library's own, not of its public headers.
  if(name STREQUAL "cuts")
    target_include_directories(fuzz_${name} PRIVATE ${CMAKE_SOURCE_DIR}/library
                               ${CMAKE_SOURCE_DIR}/include/tolvane)
  endif()
  if(TOLVANE_FUZZ)
    target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
  else()
    target_sources(fuzz_${name} PRIVATE ${TOLVANE_FUZZ_DIR}/replay.cpp)
  endif()
endforeach()

if(NOT TOLVANE_FUZZ)
  set(seeds ${CMAKE_CURRENT_BINARY_DIR}/fuzz-seeds)
  add_test(NAME fuzz_seeds COMMAND fuzz_seeds ${seeds})
  set_tests_properties(fuzz_seeds PROPERTIES
    FIXTURES_SETUP fuzz_seeds LABELS sanitize)
  foreach(name ${TOLVANE_FUZZ_TARGETS})
    if(name STREQUAL "tform" OR name STREQUAL "cuts")
      set(corpus ${seeds}/${name})
    else()
      set(corpus ${seeds}/files)
    endif()
    add_test(NAME fuzz_replay_${name} COMMAND fuzz_${name} ${corpus})
    set_tests_properties(fuzz_replay_${name} PROPERTIES
      FIXTURES_REQUIRED fuzz_seeds LABELS sanitize)
  endforeach()
endif()
