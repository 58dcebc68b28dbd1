# The captions of the sample project's pictures, embedded into lumenarch_app.
foreach(n IN ITEMS 01 02)
  set(in ${CMAKE_CURRENT_SOURCE_DIR}/src/commands/preset/captions/preset-${n}.json)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/generated/preset_${n}_caption.cpp)
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DIN=${in} -DOUT=${out} -DNAMESPACE=lumenarch::commands::preset
            -DFUNCTION=preset_${n}_caption -P ${CMAKE_CURRENT_LIST_DIR}/embed_text.cmake
    DEPENDS ${in} ${CMAKE_CURRENT_LIST_DIR}/embed_text.cmake
    COMMENT "Embedding the caption of sample ${n}"
    VERBATIM)
  target_sources(lumenarch_app PRIVATE ${out})
endforeach()
