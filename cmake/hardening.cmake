# Hardening, as Debian builds its own packages, and the paths a build writes into its output.
# Included from the top-level CMakeLists.txt.
#
# - The checked variants of the C library's buffer functions (_FORTIFY_SOURCE; they need an
#   optimised build), a canary in every function with a local array or address-taken local
#   (-fstack-protector-strong), a probe of every page of a large stack frame so that the stack
#   cannot jump over its guard page (-fstack-clash-protection), and the marking of every indirect
#   branch target for the processor's control-flow checks (-fcf-protection on x86,
#   -mbranch-protection=standard on arm64).
# - Every imported function bound at start, so that the relocation table is read-only from then
#   on (RELRO and BIND_NOW; ELF linkers only). Binding the few dozen imports at start costs
#   nothing measurable in a run. Debian's compiler makes position-independent executables by
#   itself.
#
# Where Debian's dpkg-buildflags is at hand it names the flags of each kind (and so the
# fortification level of the release); a kind it leaves out (Debian 12 knows no stack clash or
# control-flow flags) and a system without it get the fixed flag below. A flag the compiler
# refuses is left out rather than failing the build. Left out under the sanitizers, which
# intercept the same calls, and in the fuzz build.

include(CheckCXXCompilerFlag)
include(CheckLinkerFlag)

option(VANTOREL_HARDENING "Build with Debian's hardening flags" ON)

# Two checkouts of the same commit in different folders give the same executable, build ID
# included: the folders are written into the debugging information and into __FILE__ as `.`
# (the source tree) and `build` (a build folder outside it). The sanitizer and fuzz builds keep
# the full paths, which their reports point at, and so does a Debug build, for the debugger.
if(NOT VANTOREL_SANITIZE AND NOT VANTOREL_FUZZ)
  check_cxx_compiler_flag(-ffile-prefix-map=a=b vantorel_has_file_prefix_map)
  if(vantorel_has_file_prefix_map)
    cmake_path(IS_PREFIX CMAKE_SOURCE_DIR "${CMAKE_BINARY_DIR}" NORMALIZE binary_dir_inside)
    if(NOT binary_dir_inside)
      add_compile_options("$<$<NOT:$<CONFIG:Debug>>:-ffile-prefix-map=${CMAKE_BINARY_DIR}=build>")
    endif()
    add_compile_options("$<$<NOT:$<CONFIG:Debug>>:-ffile-prefix-map=${CMAKE_SOURCE_DIR}=.>")
  endif()
endif()

if(NOT VANTOREL_HARDENING OR VANTOREL_SANITIZE OR VANTOREL_FUZZ)
  return()
endif()

if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64|i[3-6]86)$")
  set(control_flow_flag -fcf-protection)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64|ARM64)$")
  set(control_flow_flag -mbranch-protection=standard)
else()
  set(control_flow_flag "")
endif()

# Each kind: the pattern of its flags in dpkg-buildflags' output, and the fixed flag.
set(kinds fortify stack_protector stack_clash control_flow)
set(fortify_pattern "^-D_FORTIFY_SOURCE=")
set(fortify_fixed -D_FORTIFY_SOURCE=2)
set(stack_protector_pattern "^-fstack-protector")
set(stack_protector_fixed -fstack-protector-strong)
set(stack_clash_pattern "^-fstack-clash-protection$")
set(stack_clash_fixed -fstack-clash-protection)
set(control_flow_pattern "^(-fcf-protection|-mbranch-protection=)")
set(control_flow_fixed ${control_flow_flag})

set(debian_flags "")
find_program(DPKG_BUILDFLAGS dpkg-buildflags)
mark_as_advanced(DPKG_BUILDFLAGS)
if(DPKG_BUILDFLAGS AND NOT CMAKE_CROSSCOMPILING AND CMAKE_SYSTEM_NAME STREQUAL "Linux")
  foreach(variable CPPFLAGS CXXFLAGS)
    execute_process(
      COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=hardening=+all
        ${DPKG_BUILDFLAGS} --get ${variable}
      OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE failed)
    if(NOT failed)
      separate_arguments(flags UNIX_COMMAND "${flags}")
      list(APPEND debian_flags ${flags})
    endif()
  endforeach()
endif()

set(hardening_flags "")
foreach(kind IN LISTS kinds)
  set(chosen "")
  foreach(flag IN LISTS debian_flags)
    if(flag MATCHES "${${kind}_pattern}")
      set(chosen ${flag})  # the last one wins, as on the compiler's command line
    endif()
  endforeach()
  if(NOT chosen)
    set(chosen ${${kind}_fixed})
  endif()
  if(chosen)
    string(MAKE_C_IDENTIFIER "vantorel_has${chosen}" result)
    # A flag the compiler takes but ignores for its target (stack clash probes for macOS) only
    # warns, which -Werror would make an error in every compile: it is left out too.
    set(CMAKE_REQUIRED_FLAGS -Werror)
    check_cxx_compiler_flag(${chosen} ${result})
    unset(CMAKE_REQUIRED_FLAGS)
    if(${result})
      list(APPEND hardening_flags ${chosen})
    endif()
  endif()
endforeach()

# Fortification warns (an error under -Werror) without optimisation, and a toolchain may define
# its own level already.
foreach(flag IN LISTS hardening_flags)
  if(flag MATCHES "^-D_FORTIFY_SOURCE=")
    add_compile_options("$<$<NOT:$<CONFIG:Debug>>:-U_FORTIFY_SOURCE;${flag}>")
  else()
    add_compile_options(${flag})
  endif()
endforeach()
message(STATUS "Hardening flags: ${hardening_flags}")

if(NOT APPLE)
  check_linker_flag(CXX -Wl,-z,relro,-z,now vantorel_has_relro_now)
  if(vantorel_has_relro_now)
    add_link_options(-Wl,-z,relro,-z,now)
  endif()
endif()
