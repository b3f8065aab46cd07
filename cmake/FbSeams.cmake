# Seams the build enforces. Every header is included by its path from the top
# ("internal/base/error.h"), yet no target sees the whole tree: fb_headers gives a library an
# include root of its own in the build tree that holds the headers of its folder alone (a
# symbolic link to each, so a "../" leads nowhere), and a target sees only its own root and
# the roots of the libraries it links.
# So the store finds no "internal/sectors/...", the client no "internal/store/...", no library
# a header under testing/, and the fake no header of the client: such an include fails to
# build. A new library calls fb_headers for its folder; a target that needs a folder's headers
# links that folder's library.
#
# Headers named PRIVATE are the library's own: its sources see them through a second root,
# never published to what links the library (so the command cannot include the store's
# connection internals). That root is also left in <target>_PRIVATE_ROOT for the library's
# own tests, which sit beside its code.
#
#   fb_headers(<target> <folder> [PRIVATE <header>...])   <folder> relative to the source root
function(fb_headers target dir)
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "" "PRIVATE")
  set(root ${PROJECT_BINARY_DIR}/include/${target})
  set(private_root ${PROJECT_BINARY_DIR}/include-private/${target})
  # Made afresh at each configure; a header added or removed configures again.
  file(REMOVE_RECURSE ${root} ${private_root})
  file(MAKE_DIRECTORY ${root}/${dir})
  file(GLOB headers CONFIGURE_DEPENDS RELATIVE ${PROJECT_SOURCE_DIR}/${dir}
       ${PROJECT_SOURCE_DIR}/${dir}/*.h)
  foreach(header ${arg_PRIVATE})
    if(NOT header IN_LIST headers)
      message(FATAL_ERROR "fb_headers(${target}): no private header ${dir}/${header}")
    endif()
  endforeach()
  foreach(header ${headers})
    if(header IN_LIST arg_PRIVATE)
      file(MAKE_DIRECTORY ${private_root}/${dir})
      file(CREATE_LINK ${PROJECT_SOURCE_DIR}/${dir}/${header} ${private_root}/${dir}/${header}
           SYMBOLIC)
    else()
      file(CREATE_LINK ${PROJECT_SOURCE_DIR}/${dir}/${header} ${root}/${dir}/${header} SYMBOLIC)
    endif()
  endforeach()
  get_target_property(type ${target} TYPE)
  set(scope PUBLIC)
  if(type STREQUAL "INTERFACE_LIBRARY")
    set(scope INTERFACE)
  endif()
  target_include_directories(${target} ${scope} ${root})
  if(arg_PRIVATE)
    target_include_directories(${target} PRIVATE ${private_root})
    set(${target}_PRIVATE_ROOT ${private_root} PARENT_SCOPE)
  endif()
  # The objects name these headers by their path from the source root, as they do the sources.
  if(FB_REPRODUCIBLE)
    target_compile_options(${target} ${scope} -ffile-prefix-map=${root}/=)
    if(arg_PRIVATE)
      target_compile_options(${target} PRIVATE -ffile-prefix-map=${private_root}/=)
    endif()
  endif()
endfunction()

# fb_seam_test(<name> <target> ALLOWED <header> FORBIDDEN <header>...)
#
# A test that compiles a file of one line, #include "<header>", with the include path that
# <target>'s own sources are compiled with: the allowed header must compile (the path is
# sound), and each forbidden header must be a file the compiler cannot find.
function(fb_seam_test name target)
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "ALLOWED" "FORBIDDEN")
  string(REPLACE ";" "|" forbidden "${arg_FORBIDDEN}")
  add_test(NAME ${name}
           COMMAND ${CMAKE_COMMAND} -DCXX=${CMAKE_CXX_COMPILER}
                   "-DINCLUDES=$<JOIN:$<TARGET_PROPERTY:${target},INCLUDE_DIRECTORIES>,|>"
                   -DALLOWED=${arg_ALLOWED} "-DFORBIDDEN=${forbidden}"
                   -DWORK=${PROJECT_BINARY_DIR}/seam-checks/${name}
                   -P ${PROJECT_SOURCE_DIR}/cmake/SeamCheck.cmake)
  set_tests_properties(${name} PROPERTIES LABELS seams)
endfunction()
