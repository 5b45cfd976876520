# Run by CPack on the tree it has just installed for the Debian package, before it builds the
# package from it (CPACK_PRE_BUILD_SCRIPTS): gives that tree what Debian asks of a binary package
# and a plain `cmake --install` has no use for. install.cmake passes the CPACK_VANTOREL_* names.

# The package is the same, byte for byte, for every build of one commit: CPack dates every member
# of it at SOURCE_DATE_EPOCH, which is, unless the caller sets it, the time of the commit built
# (or, outside a git checkout, of the changelog's top entry).
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
  execute_process(COMMAND git -C "${CPACK_VANTOREL_SOURCE_DIR}" log -1 --format=%ct
    OUTPUT_VARIABLE epoch OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE failed ERROR_QUIET)
  if(failed OR NOT epoch MATCHES "^[0-9]+$")
    execute_process(
      COMMAND dpkg-parsechangelog -l "${CPACK_VANTOREL_DEBIAN_DIR}/changelog" -S Timestamp
      OUTPUT_VARIABLE epoch OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  endif()
  set(ENV{SOURCE_DATE_EPOCH} "${epoch}")
endif()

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

# The modes the package gives its files and folders are those of the staged tree, which the
# builder's umask decides (0775 folders under umask 002, say): they are set here instead.
file(GLOB_RECURSE staged LIST_DIRECTORIES true "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*")
foreach(path IN LISTS staged ITEMS "${CPACK_TEMPORARY_INSTALL_DIRECTORY}")
  cmake_path(GET path PARENT_PATH parent)
  if(IS_DIRECTORY "${path}" OR parent STREQUAL "${root}/bin")
    file(CHMOD "${path}" PERMISSIONS ${data_permissions} OWNER_EXECUTE GROUP_EXECUTE WORLD_EXECUTE)
  else()
    file(CHMOD "${path}" PERMISSIONS ${data_permissions})
  endif()
endforeach()
