# Run by CPack on the tree it has just installed for the Debian package, before it builds the
# package from it (CPACK_PRE_BUILD_SCRIPTS): gives that tree what Debian asks of a binary package
# and a plain `cmake --install` has no use for. install.cmake passes the CPACK_VANTOREL_* names.

set(root "${CPACK_TEMPORARY_INSTALL_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX}")
set(doc "${root}/share/doc/${CPACK_PACKAGE_NAME}")
set(data_permissions OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

# Compressed at the highest level, without the file name or a time stamp, so that two builds of
# the same sources give the same package.
function(vantorel_gzip path)
  execute_process(COMMAND gzip -9nf "${path}" COMMAND_ERROR_IS_FATAL ANY)
endfunction()

# Manual pages are installed compressed.
file(GLOB pages "${root}/share/man/man*/*")
foreach(page IN LISTS pages)
  if(NOT page MATCHES "\\.gz$")
    vantorel_gzip("${page}")
  endif()
endforeach()

# Every package carries its copyright file, and a native package its changelog, in its doc folder.
file(COPY "${CPACK_VANTOREL_DEBIAN_DIR}/copyright" "${CPACK_VANTOREL_DEBIAN_DIR}/changelog"
  DESTINATION "${doc}" FILE_PERMISSIONS ${data_permissions})
vantorel_gzip("${doc}/changelog")

# Tags lintian gets wrong for this package, each with its reason.
set(overrides "${root}/share/lintian/overrides")
file(MAKE_DIRECTORY "${overrides}")
file(COPY_FILE "${CPACK_VANTOREL_DEBIAN_DIR}/lintian-overrides" "${overrides}/${CPACK_PACKAGE_NAME}")
file(CHMOD "${overrides}/${CPACK_PACKAGE_NAME}" PERMISSIONS ${data_permissions})

# Debian's zsh looks for packaged completions in vendor-completions; site-functions, where
# `cmake --install` puts the function, is the local administrator's (/usr/local/share/zsh/...).
file(MAKE_DIRECTORY "${root}/share/zsh/vendor-completions")
file(RENAME "${root}/share/zsh/site-functions/_${CPACK_PACKAGE_NAME}"
  "${root}/share/zsh/vendor-completions/_${CPACK_PACKAGE_NAME}")
file(REMOVE_RECURSE "${root}/share/zsh/site-functions")

# CPack's strip keeps the compilers' identification strings, which Debian's tools remove too.
file(GLOB executables "${root}/bin/*")
foreach(executable IN LISTS executables)
  execute_process(
    COMMAND "${CPACK_VANTOREL_STRIP}" --remove-section=.comment --remove-section=.note "${executable}"
    COMMAND_ERROR_IS_FATAL ANY)
endforeach()

