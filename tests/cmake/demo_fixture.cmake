# The committed demo fixture is what tools/gen_demo_fixture.mjs writes.
find_program(OMBREL_NODE node REQUIRED)
add_test(NAME demo_fixture_up_to_date
         COMMAND ${OMBREL_NODE} tools/gen_demo_fixture.mjs --check
         WORKING_DIRECTORY ${PROJECT_SOURCE_DIR})
