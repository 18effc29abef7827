# Unity batches: several sources of one folder compiled as one translation unit, so the heavy
# headers (gtkmm, giomm, libsoup, nlohmann-json, GoogleTest) are parsed once per batch instead of
# once per file.
#
# CMake's own UNITY_BUILD writes absolute paths into its batch files. ccache hashes a file's
# contents, so those batches would never hit the cache from a clone in another folder (CI, a
# second worktree). Our batch files name their sources relative to an include directory of the
# target instead, which keeps the cache shared between clones.
#
# A source that cannot share a unit (a helper name clashing with a neighbour's) is listed in
# LUMORA_UNITY_EXCLUDE by its file name and compiled on its own.
option(LUMORA_UNITY "Compile sources in unity batches" ON)
set(LUMORA_UNITY_BATCH_SIZE 6 CACHE STRING "Sources per unity batch")

# lumora_unity_sources(<out-var> <batch-prefix> <include-root> <sources...>)
# Returns the batch files plus every source that stays on its own (not C++, outside the include
# root, or excluded).
function(lumora_unity_sources out prefix root)
  if(NOT LUMORA_UNITY)
    set(${out} ${ARGN} PARENT_SCOPE)
    return()
  endif()
  set(result "")
  set(by_folder "")
  foreach(source IN LISTS ARGN)
    get_filename_component(name ${source} NAME)
    file(RELATIVE_PATH rel ${root} ${source})
    if(NOT source MATCHES "\\.cpp$" OR rel MATCHES "^\\.\\./" OR name IN_LIST LUMORA_UNITY_EXCLUDE)
      list(APPEND result ${source})
      continue()
    endif()
    get_filename_component(folder ${rel} DIRECTORY)
    string(MAKE_C_IDENTIFIER "${folder}" key)
    if(NOT key IN_LIST by_folder)
      list(APPEND by_folder ${key})
      set(files_${key} "")
    endif()
    list(APPEND files_${key} ${rel})
  endforeach()

  set(batch_dir ${CMAKE_CURRENT_BINARY_DIR}/unity)
  foreach(key IN LISTS by_folder)
    list(SORT files_${key})
    set(index 0)
    set(count 0)
    set(content "")
    list(LENGTH files_${key} total)
    foreach(rel IN LISTS files_${key})
      string(APPEND content "#include \"${rel}\"\n")
      math(EXPR count "${count} + 1")
      math(EXPR total "${total} - 1")
      if(count EQUAL LUMORA_UNITY_BATCH_SIZE OR total EQUAL 0)
        set(batch ${batch_dir}/${prefix}_${key}_${index}.cpp)
        # Rewritten only when its list changed, so a re-configure rebuilds nothing.
        file(WRITE ${batch}.in "${content}")
        configure_file(${batch}.in ${batch} COPYONLY)
        # g++ takes types of an included source for a header's and warns about coroutine frames
        # holding anonymous-namespace types; in a batch that is every source.
        set_source_files_properties(${batch} PROPERTIES COMPILE_OPTIONS -Wno-subobject-linkage)
        list(APPEND result ${batch})
        math(EXPR index "${index} + 1")
        set(count 0)
        set(content "")
      endif()
    endforeach()
  endforeach()
  set(${out} ${result} PARENT_SCOPE)
endfunction()
