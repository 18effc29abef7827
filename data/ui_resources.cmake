# Compiles the interface's built-in assets into a target as GResources. The brand artwork
# is drawn from its SVG sources at build time, at the pixel heights the screens use (and
# twice that for HiDPI), so the first screen needs no SVG renderer at run time.
find_program(GLIB_COMPILE_RESOURCES glib-compile-resources REQUIRED)
find_program(RSVG_CONVERT rsvg-convert REQUIRED)

set(LUMORA_BRAND_HEIGHTS 36 72 144)

function(lumora_add_ui_resources target)
  set(data_dir ${PROJECT_SOURCE_DIR}/data)
  set(render_dir ${CMAKE_CURRENT_BINARY_DIR}/generated/ui_resources)
  set(manifest ${render_dir}/ui_resources.gresource.xml)
  set(output ${CMAKE_CURRENT_BINARY_DIR}/generated/ui_resources.c)

  set(entries "")
  set(renditions "")
  foreach(variant lumora_lockup_on_light lumora_lockup_on_dark)
    set(source ${data_dir}/branding/${variant}.svg)
    foreach(height IN LISTS LUMORA_BRAND_HEIGHTS)
      set(png ${render_dir}/assets/branding/${variant}@${height}.png)
      add_custom_command(OUTPUT ${png}
        COMMAND ${CMAKE_COMMAND} -E make_directory ${render_dir}/assets/branding
        COMMAND ${RSVG_CONVERT} -h ${height} -o ${png} ${source}
        DEPENDS ${source} VERBATIM)
      list(APPEND renditions ${png})
      string(APPEND entries "    <file>assets/branding/${variant}@${height}.png</file>\n")
    endforeach()
  endforeach()
  file(WRITE ${manifest}.in
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<gresources>\n  <gresource prefix=\"/app/lumora/Toolbox\">\n${entries}  </gresource>\n</gresources>\n")
  configure_file(${manifest}.in ${manifest} COPYONLY)

  add_custom_command(OUTPUT ${output}
    COMMAND ${GLIB_COMPILE_RESOURCES} --sourcedir=${render_dir} --generate-source --c-name lumora_ui
            --target=${output} ${manifest}
    DEPENDS ${manifest} ${renditions}
    COMMENT "Compiling interface resources" VERBATIM)
  target_sources(${target} PRIVATE ${output})
endfunction()
