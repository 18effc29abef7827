# Our own targets build warning-free; third-party headers are included as system headers.
function(lumora_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror -Wno-missing-field-initializers)
  if(LUMORA_SANITIZE)
    # The sanitizers' instrumentation makes g++ 12 report maybe-uninitialized inside the standard
    # library (std::optional<std::string>, std::regex); the plain build keeps the warning.
    target_compile_options(${target} PRIVATE -Wno-maybe-uninitialized)
  endif()
endfunction()
