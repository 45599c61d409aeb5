# Finds an EPICS base the way EPICS sites lay one out, and defines the imported
# targets EPICS::Com and EPICS::ca.
#
# Input:  EPICS_BASE (cache variable, or the environment variable of that name),
#         EPICS_HOST_ARCH (optional; otherwise asked of the base itself).
# Output: EPICS::Com, EPICS::ca, EPICS_BASE_BIN_DIR, EPICS_HOST_ARCH,
#         EPICS_HAS_PVA (and then EPICS::pvData, EPICS::pvAccess),
#         EPICS_OS_CLASS (Linux, Darwin, ...), EPICS_COMPILER_INCLUDE_DIR (the
#         compiler's header folder, relative to EPICS_BASE).
include_guard(GLOBAL)

if(NOT EPICS_BASE AND DEFINED ENV{EPICS_BASE})
  set(EPICS_BASE "$ENV{EPICS_BASE}")
endif()
set(EPICS_BASE "${EPICS_BASE}" CACHE PATH "EPICS base directory")
if(NOT EPICS_BASE)
  message(FATAL_ERROR
    "EPICS_BASE is not set. Run 'make' (it builds an EPICS base once and caches it), "
    "or pass -DEPICS_BASE=/path/to/base (or set the environment variable EPICS_BASE).")
endif()
if(NOT IS_DIRECTORY "${EPICS_BASE}")
  message(FATAL_ERROR "EPICS_BASE=${EPICS_BASE}: no such directory")
endif()

if(NOT EPICS_HOST_ARCH AND DEFINED ENV{EPICS_HOST_ARCH})
  set(EPICS_HOST_ARCH "$ENV{EPICS_HOST_ARCH}")
endif()
if(NOT EPICS_HOST_ARCH)
  # The base's own answer: its EpicsHostArch script, as EPICS' build uses it.
  find_program(_epics_perl perl)
  if(EXISTS "${EPICS_BASE}/startup/EpicsHostArch")
    execute_process(COMMAND sh "${EPICS_BASE}/startup/EpicsHostArch"
      OUTPUT_VARIABLE EPICS_HOST_ARCH OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE _rc)
  elseif(_epics_perl AND EXISTS "${EPICS_BASE}/lib/perl/EpicsHostArch.pl")
    execute_process(COMMAND "${_epics_perl}" "${EPICS_BASE}/lib/perl/EpicsHostArch.pl"
      OUTPUT_VARIABLE EPICS_HOST_ARCH OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE _rc)
  else()
    set(_rc 1)
  endif()
  if(NOT _rc EQUAL 0 OR NOT EPICS_HOST_ARCH)
    message(FATAL_ERROR
      "EPICS_BASE=${EPICS_BASE}: cannot tell the host architecture "
      "(no startup/EpicsHostArch or lib/perl/EpicsHostArch.pl that runs); set EPICS_HOST_ARCH")
  endif()
endif()
set(EPICS_HOST_ARCH "${EPICS_HOST_ARCH}" CACHE STRING "EPICS host architecture")

# The operating-system class, as the base itself states it in its pkg-config
# file (EPICS 7 installs one per architecture); else from the architecture's name.
set(EPICS_OS_CLASS "")
set(_epics_pc "${EPICS_BASE}/lib/pkgconfig/epics-base-${EPICS_HOST_ARCH}.pc")
if(EXISTS "${_epics_pc}")
  file(STRINGS "${_epics_pc}" _epics_os REGEX "^OS_CLASS=")
  string(REGEX REPLACE "^OS_CLASS=" "" EPICS_OS_CLASS "${_epics_os}")
endif()
if(NOT EPICS_OS_CLASS)
  if(EPICS_HOST_ARCH MATCHES "^darwin")
    set(EPICS_OS_CLASS Darwin)
  elseif(EPICS_HOST_ARCH MATCHES "^win")
    set(EPICS_OS_CLASS WIN32)
  else()
    set(EPICS_OS_CLASS Linux)
  endif()
endif()

# The base's compiler-specific headers.  A base built with gcc installs only
# gcc's; clang's are taken from its source tree when it was built in place.
set(_epics_compiler_dir "include/compiler/gcc")
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  set(_epics_compiler_dir "include/compiler/clang")
  if(NOT IS_DIRECTORY "${EPICS_BASE}/${_epics_compiler_dir}"
     AND IS_DIRECTORY "${EPICS_BASE}/modules/libcom/src/osi/compiler/clang")
    set(_epics_compiler_dir "modules/libcom/src/osi/compiler/clang")
  endif()
endif()

set(_epics_lib_dir "${EPICS_BASE}/lib/${EPICS_HOST_ARCH}")
set(_epics_missing)
foreach(_p IN ITEMS
    "include/cadef.h"
    "include/os/${EPICS_OS_CLASS}/osdThread.h"
    "${_epics_compiler_dir}/compilerSpecific.h"
    "lib/${EPICS_HOST_ARCH}/libca${CMAKE_SHARED_LIBRARY_SUFFIX}"
    "lib/${EPICS_HOST_ARCH}/libCom${CMAKE_SHARED_LIBRARY_SUFFIX}")
  if(NOT EXISTS "${EPICS_BASE}/${_p}")
    list(APPEND _epics_missing "${_p}")
  endif()
endforeach()
if(_epics_missing)
  list(JOIN _epics_missing ", " _epics_missing)
  message(FATAL_ERROR "EPICS_BASE=${EPICS_BASE} is incomplete for ${EPICS_HOST_ARCH}: missing ${_epics_missing}")
endif()

set(EPICS_BASE_BIN_DIR "${EPICS_BASE}/bin/${EPICS_HOST_ARCH}")
set(EPICS_COMPILER_INCLUDE_DIR "${_epics_compiler_dir}")

if(NOT TARGET EPICS::Com)
  add_library(EPICS::Com SHARED IMPORTED)
  set_target_properties(EPICS::Com PROPERTIES
    IMPORTED_LOCATION "${_epics_lib_dir}/libCom${CMAKE_SHARED_LIBRARY_SUFFIX}"
    INTERFACE_INCLUDE_DIRECTORIES
      "${EPICS_BASE}/include;${EPICS_BASE}/include/os/${EPICS_OS_CLASS};${EPICS_BASE}/${_epics_compiler_dir}")
  add_library(EPICS::ca SHARED IMPORTED)
  set_target_properties(EPICS::ca PROPERTIES
    IMPORTED_LOCATION "${_epics_lib_dir}/libca${CMAKE_SHARED_LIBRARY_SUFFIX}"
    INTERFACE_LINK_LIBRARIES EPICS::Com)
endif()

# pvAccess, where the base has its modules (EPICS 7 built with them): the
# imported targets EPICS::pvData and EPICS::pvAccess, and EPICS_HAS_PVA.
set(EPICS_HAS_PVA OFF)
if(EXISTS "${EPICS_BASE}/include/pva/client.h"
   AND EXISTS "${_epics_lib_dir}/libpvAccess${CMAKE_SHARED_LIBRARY_SUFFIX}"
   AND EXISTS "${_epics_lib_dir}/libpvData${CMAKE_SHARED_LIBRARY_SUFFIX}")
  set(EPICS_HAS_PVA ON)
  if(NOT TARGET EPICS::pvData)
    add_library(EPICS::pvData SHARED IMPORTED)
    set_target_properties(EPICS::pvData PROPERTIES
      IMPORTED_LOCATION "${_epics_lib_dir}/libpvData${CMAKE_SHARED_LIBRARY_SUFFIX}"
      INTERFACE_LINK_LIBRARIES EPICS::Com)
    add_library(EPICS::pvAccess SHARED IMPORTED)
    set_target_properties(EPICS::pvAccess PROPERTIES
      IMPORTED_LOCATION "${_epics_lib_dir}/libpvAccess${CMAKE_SHARED_LIBRARY_SUFFIX}"
      INTERFACE_LINK_LIBRARIES "EPICS::pvData;EPICS::ca")
  endif()
endif()
