# lumenarch_db: the database layer plus the migration scripts, embedded at
# build time as raw string literals so the program carries its schema.
set(LUMEN_MIGRATIONS_DIR ${SRC}/db/migrations)
file(GLOB LUMEN_MIGRATION_FILES CONFIGURE_DEPENDS ${LUMEN_MIGRATIONS_DIR}/*.sql)
list(SORT LUMEN_MIGRATION_FILES)
set(LUMEN_MIGRATIONS_CPP ${CMAKE_CURRENT_BINARY_DIR}/generated/db_migration_scripts.cpp)

add_custom_command(
  OUTPUT ${LUMEN_MIGRATIONS_CPP}
  COMMAND ${CMAKE_COMMAND} -DDIR=${LUMEN_MIGRATIONS_DIR} -DOUT=${LUMEN_MIGRATIONS_CPP}
          -P ${CMAKE_CURRENT_LIST_DIR}/embed_migrations.cmake
  DEPENDS ${LUMEN_MIGRATION_FILES} ${CMAKE_CURRENT_LIST_DIR}/embed_migrations.cmake
  COMMENT "Embedding migration scripts"
  VERBATIM)

lumen_sources(LUMEN_DB_FILES ${SRC}/db)
add_library(lumenarch_db STATIC ${LUMEN_DB_FILES} ${LUMEN_MIGRATIONS_CPP})
target_include_directories(lumenarch_db PUBLIC ${SRC})
target_link_libraries(lumenarch_db PUBLIC lumenarch_base SQLite::SQLite3)
