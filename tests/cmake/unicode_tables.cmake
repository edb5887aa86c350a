# The committed Unicode tables must be what the generator writes from the
# pinned Unicode data package.
find_program(OMBREL_NODE node REQUIRED)
add_test(NAME unicode_tables_up_to_date
         COMMAND ${OMBREL_NODE} tools/gen_unicode_tables.mjs --check
         WORKING_DIRECTORY ${PROJECT_SOURCE_DIR})
