# The onboarding manifest, embedded into lumenarch_core from the committed pack.
set(LUMEN_ONBOARDING_DIR ${CMAKE_CURRENT_SOURCE_DIR}/resources/onboarding-v0917)
set(LUMEN_ONBOARDING_MANIFEST ${LUMEN_ONBOARDING_DIR}/lumenarch-onboarding.json)
set(LUMEN_ONBOARDING_CPP ${CMAKE_CURRENT_BINARY_DIR}/generated/onboarding_manifest.cpp)
add_custom_command(
  OUTPUT ${LUMEN_ONBOARDING_CPP}
  COMMAND ${CMAKE_COMMAND} -DIN=${LUMEN_ONBOARDING_MANIFEST} -DOUT=${LUMEN_ONBOARDING_CPP}
          -P ${CMAKE_CURRENT_LIST_DIR}/embed_onboarding.cmake
  DEPENDS ${LUMEN_ONBOARDING_MANIFEST} ${CMAKE_CURRENT_LIST_DIR}/embed_onboarding.cmake
  COMMENT "Embedding the onboarding manifest"
  VERBATIM)
target_sources(lumenarch_core PRIVATE ${LUMEN_ONBOARDING_CPP})
