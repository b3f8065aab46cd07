# fb_test: one GoogleTest executable and the CTest tests discovered in it.
#
#   fb_test(<name> <source>...
#           [LIBS <library>...]         linked privately, with GTest::gtest_main
#           [INCLUDES <dir>...]         extra include directories
#           [DEFINITIONS <def>...]      compile definitions, e.g. FB_COMMAND_PATH="..."
#           [DEPENDS <target>...]       targets built first (programs the tests run)
#           [PROPERTIES <prop> <value>...])  set on every discovered test
#
# The tests are listed at build time by running the executable (gtest_discover_tests) with a
# discovery limit of 30 s, which leaves room for a sanitized build on a busy machine.
function(fb_test name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "LIBS;INCLUDES;DEFINITIONS;DEPENDS;PROPERTIES")
  add_executable(${name} ${arg_UNPARSED_ARGUMENTS})
  target_link_libraries(${name} PRIVATE ${arg_LIBS} GTest::gtest_main)
  if(arg_INCLUDES)
    target_include_directories(${name} PRIVATE ${arg_INCLUDES})
  endif()
  if(arg_DEFINITIONS)
    target_compile_definitions(${name} PRIVATE ${arg_DEFINITIONS})
  endif()
  if(arg_DEPENDS)
    add_dependencies(${name} ${arg_DEPENDS})
  endif()
  if(arg_PROPERTIES)
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 30 PROPERTIES ${arg_PROPERTIES})
  else()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 30)
  endif()
endfunction()
