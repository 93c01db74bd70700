# Run by CPack on the staged files, before they become the Debian package.
set(root "${CPACK_TEMPORARY_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX}")

# CPack stripped the symbols; the compiler's notes go too, as Debian's own
# packaging tools do.
execute_process(COMMAND strip --remove-section=.comment --remove-section=.note
                        "${root}/bin/corvane" RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "deb-staging: strip ${root}/bin/corvane failed")
endif()

# Debian keeps manual pages and changelogs gzip-compressed, with -9 and with
# -n, so that the archive holds no file name or time stamp.
function(gzip_into_place file)
  execute_process(COMMAND gzip -9nf "${file}" RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "deb-staging: gzip ${file} failed")
  endif()
endfunction()

gzip_into_place("${root}/share/man/man1/corvane.1")
file(COPY_FILE "${CPACK_CORVANE_CHANGELOG}" "${root}/share/doc/corvane/changelog")
file(CHMOD "${root}/share/doc/corvane/changelog"
     PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
gzip_into_place("${root}/share/doc/corvane/changelog")
