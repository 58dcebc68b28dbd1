# The page scripts of the source browser, embedded into lumenarch_app.
foreach(name IN ITEMS candidate_finder drag_out dim_overlay)
  set(in ${CMAKE_CURRENT_SOURCE_DIR}/src/commands/capture/${name}.js)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/generated/${name}_script.cpp)
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DIN=${in} -DOUT=${out} -DNAMESPACE=lumenarch::commands::source_browser
            -DFUNCTION=${name}_script -P ${CMAKE_CURRENT_LIST_DIR}/embed_text.cmake
    DEPENDS ${in} ${CMAKE_CURRENT_LIST_DIR}/embed_text.cmake
    COMMENT "Embedding the page script ${name}.js"
    VERBATIM)
  target_sources(lumenarch_app PRIVATE ${out})
endforeach()
