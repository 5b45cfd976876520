# Run by CPack on each .deb it has just built, before it copies it out (CPACK_POST_BUILD_SCRIPTS).
# A .deb is an ar archive of three members, and CPack gives each member the mode of the scratch
# file it was made from, which the builder's umask decides (0664 under umask 002): every member
# gets 0644 here, as dpkg-deb writes them, so that the package does not depend on the umask.

foreach(package IN LISTS CPACK_PACKAGE_FILES)
  if(NOT package MATCHES "\\.deb$")
    continue()
  endif()
  file(SIZE "${package}" size)
  # After the archive's signature, each member is a 60-byte header (name 16 bytes, date 12,
  # owner 6, group 6, mode 8, size 10, end marker 2), all text, then its data, padded to an even
  # length.
  set(offset 8)
  while(offset LESS size)
    file(READ "${package}" header OFFSET ${offset} LIMIT 60)
    string(SUBSTRING "${header}" 58 2 marker)
    if(NOT marker STREQUAL "`\n")
      message(FATAL_ERROR "${package}: no ar member header at byte ${offset}")
    endif()
    string(SUBSTRING "${header}" 48 10 member_size)
    string(STRIP "${member_size}" member_size)
    math(EXPR mode_offset "${offset} + 40")
    execute_process(
      COMMAND printf "%-8s" 100644
      COMMAND dd "of=${package}" bs=1 seek=${mode_offset} conv=notrunc status=none
      COMMAND_ERROR_IS_FATAL ANY)
    math(EXPR offset "${offset} + 60 + ${member_size} + ${member_size} % 2")
  endwhile()
endforeach()
