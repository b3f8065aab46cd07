# fb_test: one GoogleTest executable, named after its file, and the CTest tests discovered in
# it.
#
#   fb_test(<source>                    foo_test.cpp gives the executable foo_test
#           [LIBS <library>...]         linked privately, with GTest::gtest_main
#           [INCLUDES <dir>...]         extra include directories
#           [DEFINITIONS <def>...]      compile definitions, e.g. FB_COMMAND_PATH="..."
#           [DEPENDS <target>...]       targets built first (programs the tests run)
#           [PROPERTIES <prop> <value>...])  set on every discovered test
#
# The tests are listed at build time by running the executable (gtest_discover_tests) with a
# discovery limit of 30 s, which leaves room for a sanitized build on a busy machine.
function(fb_test source)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "LIBS;INCLUDES;DEFINITIONS;DEPENDS;PROPERTIES")
  if(arg_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "fb_test(${source}): one source per test executable, not "
                        "${arg_UNPARSED_ARGUMENTS}")
  endif()
  get_filename_component(name ${source} NAME_WE)
  add_executable(${name} ${source})
  target_link_libraries(${name} PRIVATE ${arg_LIBS} GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${arg_INCLUDES})
  target_compile_definitions(${name} PRIVATE ${arg_DEFINITIONS})
  if(arg_DEPENDS)
    add_dependencies(${name} ${arg_DEPENDS})
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 30 PROPERTIES ${arg_PROPERTIES})
endfunction()
