# What keeps a cold build of a 2-core machine short (bench/build measures it).

# mold links the library and the test programs in a fraction of ld's time.
find_program(LUMORA_MOLD mold)
if(LUMORA_MOLD)
  add_link_options(-fuse-ld=mold)
endif()

# Line tables are what stack traces, sanitizer reports and gdb's backtraces need; full debug
# information (types, locals) costs about a third more compile time and is asked for explicitly.
set(LUMORA_DEBUG_LEVEL 1 CACHE STRING "Debug information level of -g (0-3) in RelWithDebInfo and Debug builds")
if(CMAKE_BUILD_TYPE MATCHES "^(RelWithDebInfo|Debug)$")
  # After CMake's own -g, so it wins.
  add_compile_options(-g${LUMORA_DEBUG_LEVEL})
endif()

include(${CMAKE_CURRENT_LIST_DIR}/Unity.cmake)
