# test_records also proves that the copies, make_tform and the merge survive
# an exhausted heap. It is linked with a heap that fails on demand: --wrap
# sends every malloc, calloc, realloc and free of the static library and of
# the test through tests/alloc/failing_heap.cpp, which also replaces
# operator new. Only a static link can be wrapped this way, which is why the
# program uses tolvane_static like every other test.
if(TARGET test_records)
  target_sources(test_records PRIVATE
    ${CMAKE_CURRENT_SOURCE_DIR}/alloc/failing_heap.cpp)
  target_include_directories(test_records PRIVATE
    ${CMAKE_CURRENT_SOURCE_DIR}/alloc)
  target_link_options(test_records PRIVATE
    -Wl,--wrap=malloc,--wrap=calloc,--wrap=realloc,--wrap=free)
endif()
