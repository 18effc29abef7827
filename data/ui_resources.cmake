# Compiles the interface's built-in assets (data/ui_resources.gresource.xml) into a target.
find_program(GLIB_COMPILE_RESOURCES glib-compile-resources REQUIRED)

function(lumora_add_ui_resources target)
  set(data_dir ${PROJECT_SOURCE_DIR}/data)
  set(manifest ${data_dir}/ui_resources.gresource.xml)
  set(output ${CMAKE_CURRENT_BINARY_DIR}/generated/ui_resources.c)
  execute_process(
    COMMAND ${GLIB_COMPILE_RESOURCES} --sourcedir=${data_dir} --generate-dependencies ${manifest}
    OUTPUT_VARIABLE dependencies OUTPUT_STRIP_TRAILING_WHITESPACE)
  string(REPLACE "\n" ";" dependencies "${dependencies}")
  add_custom_command(OUTPUT ${output}
    COMMAND ${GLIB_COMPILE_RESOURCES} --sourcedir=${data_dir} --generate-source --c-name lumora_ui
            --target=${output} ${manifest}
    DEPENDS ${manifest} ${dependencies}
    COMMENT "Compiling interface resources" VERBATIM)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${manifest})
  target_sources(${target} PRIVATE ${output})
endfunction()
