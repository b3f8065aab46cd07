# Read by cpack before it builds a package (CPACK_PROJECT_CONFIG_FILE). Two builds of one
# commit give the same .deb: every time stamp in the package is SOURCE_DATE_EPOCH, which
# cpack's DEB generator reads from the environment. When the caller has not set it, it is the
# time of the source tree's last commit, or, outside a git checkout, the date of the latest
# entry of packaging/changelog.
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
  set(fb_epoch "")
  find_program(fb_git git)
  if(fb_git)
    execute_process(COMMAND "${fb_git}" -C "${CPACK_FB_SOURCE_DIR}" log -1 --format=%ct
                    OUTPUT_VARIABLE fb_epoch OUTPUT_STRIP_TRAILING_WHITESPACE
                    RESULT_VARIABLE fb_status ERROR_QUIET)
    if(NOT fb_status EQUAL 0)
      set(fb_epoch "")
    endif()
  endif()
  if(NOT fb_epoch MATCHES "^[0-9]+$")
    file(STRINGS "${CPACK_FB_PACKAGING_DIR}/changelog" fb_trailer REGEX "^ -- .*  ")
    list(GET fb_trailer 0 fb_trailer)
    string(REGEX REPLACE "^ -- .*  " "" fb_date "${fb_trailer}")
    execute_process(COMMAND date -d "${fb_date}" +%s OUTPUT_VARIABLE fb_epoch
                    OUTPUT_STRIP_TRAILING_WHITESPACE)
  endif()
  if(NOT fb_epoch MATCHES "^[0-9]+$")
    message(FATAL_ERROR "No time for SOURCE_DATE_EPOCH: set it, or build from a git checkout")
  endif()
  set(ENV{SOURCE_DATE_EPOCH} "${fb_epoch}")
endif()
