# Embeds the workspace agent's overview page in a target: the template and the images it
# shows become one generated source, so the installed program reads no file to serve it.
# The images are drawn from SVG at build time (the favicon from the application icon).
find_package(Python3 REQUIRED COMPONENTS Interpreter)
find_program(RSVG_CONVERT rsvg-convert REQUIRED)

function(lumora_add_overview_page target)
  set(source_dir ${PROJECT_SOURCE_DIR}/data/overview)
  set(asset_dir ${CMAKE_CURRENT_BINARY_DIR}/generated/overview)
  set(output ${CMAKE_CURRENT_BINARY_DIR}/generated/remote/workspace_agent_overview_page.cpp)

  # name, SVG source, pixel size
  set(images
      "app_icon.png|${PROJECT_SOURCE_DIR}/data/icons/app_icon.svg|160"
      "os_linux.png|${source_dir}/os_linux.svg|96")
  set(rendered)
  foreach(image IN LISTS images)
    string(REPLACE "|" ";" parts "${image}")
    list(GET parts 0 name)
    list(GET parts 1 svg)
    list(GET parts 2 size)
    add_custom_command(OUTPUT ${asset_dir}/${name}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${asset_dir}
      COMMAND ${RSVG_CONVERT} -w ${size} -h ${size} -o ${asset_dir}/${name} ${svg}
      DEPENDS ${svg} VERBATIM)
    list(APPEND rendered ${asset_dir}/${name})
  endforeach()

  add_custom_command(OUTPUT ${output}
    COMMAND Python3::Interpreter ${source_dir}/embed_page.py
            --template ${source_dir}/overview.html --assets ${asset_dir} --output ${output}
    DEPENDS ${source_dir}/embed_page.py ${source_dir}/overview.html ${rendered}
    COMMENT "Embedding the overview page" VERBATIM)
  target_sources(${target} PRIVATE ${output})
endfunction()
