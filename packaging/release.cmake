# Release artefacts: the stripped program with its debug file, signing, the
# Windows installer, the Debian package and the benchmark floor.

# Strip after linking; the debug information goes to NAME.debug, tied to the
# program by a debug link (name and CRC), so a crash can still be analysed.
if(THISTLECOVE_SPLIT_DEBUG)
  if(NOT CMAKE_OBJCOPY)
    message(FATAL_ERROR "objcopy is needed to split the debug information")
  endif()
  # Linux: the tunnel service (root, on demand) too.
  set(_split thistlecove)
  if(NOT WIN32)
    list(APPEND _split thistlecove-tunnel)
  endif()
  foreach(_target IN LISTS _split)
    set(_out $<TARGET_FILE:${_target}>)
    add_custom_command(TARGET ${_target} POST_BUILD
      COMMAND ${CMAKE_OBJCOPY} --only-keep-debug ${_out} ${_out}.debug
      COMMAND ${CMAKE_OBJCOPY} --strip-all --remove-section=.comment ${_out}
      COMMAND ${CMAKE_COMMAND} -E chdir $<TARGET_FILE_DIR:${_target}>
              ${CMAKE_OBJCOPY} --add-gnu-debuglink=$<TARGET_FILE_NAME:${_target}>.debug
              $<TARGET_FILE_NAME:${_target}>
      VERBATIM)
  endforeach()
endif()

set(THISTLECOVE_SIGN ${CMAKE_SOURCE_DIR}/packaging/sign.sh)
if(WIN32)
  # Signing is the last step on the release exe: the signature covers the
  # debug link.
  if(THISTLECOVE_SPLIT_DEBUG)
    add_custom_command(TARGET thistlecove POST_BUILD
      COMMAND bash ${THISTLECOVE_SIGN} $<TARGET_FILE:thistlecove>
      VERBATIM)
    # The installer's custom action: stripped and signed as well.
    add_custom_command(TARGET tunnel_folder POST_BUILD
      COMMAND ${CMAKE_OBJCOPY} --strip-all --remove-section=.comment $<TARGET_FILE:tunnel_folder>
      COMMAND bash ${THISTLECOVE_SIGN} --quiet $<TARGET_FILE:tunnel_folder>
      VERBATIM)
  endif()
endif()
if(WIN32 AND THISTLECOVE_PACKAGES)
  set(THISTLECOVE_MSI ${CMAKE_BINARY_DIR}/Thistlecove-${PROJECT_VERSION}-x64.msi)
  set(_wxs ${CMAKE_SOURCE_DIR}/packaging/windows/thistlecove.wxs)
  set(_build_msi ${CMAKE_SOURCE_DIR}/packaging/windows/build_msi.sh)
  # wixl takes source files by paths relative to where it runs.
  configure_file(${THISTLECOVE_ICON} ${CMAKE_BINARY_DIR}/packaging/thistlecove.ico COPYONLY)
  add_custom_command(OUTPUT ${THISTLECOVE_MSI}
    COMMAND bash ${_build_msi} ${THISTLECOVE_MSI} ${PROJECT_VERSION} bin
            packaging/thistlecove.ico
    COMMAND bash ${THISTLECOVE_SIGN} --quiet ${THISTLECOVE_MSI}
    DEPENDS thistlecove tunnel_folder ${_wxs} ${_build_msi} ${THISTLECOVE_SIGN}
    WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
    COMMENT "Building Thistlecove-${PROJECT_VERSION}-x64.msi"
    VERBATIM)
  add_custom_target(msi DEPENDS ${THISTLECOVE_MSI})
elseif(NOT WIN32 AND THISTLECOVE_PACKAGES)
  include(${CMAKE_CURRENT_LIST_DIR}/debian.cmake)
else()
  # CMake defines "package" while CPack's configuration from an earlier
  # configure is there, and cpack would use it.
  file(REMOVE ${CMAKE_BINARY_DIR}/CPackConfig.cmake ${CMAKE_BINARY_DIR}/CPackSourceConfig.cmake)
endif()

option(THISTLECOVE_BENCH "Build the benchmark floor program" OFF)
if((THISTLECOVE_BENCH OR THISTLECOVE_TESTS) AND NOT WIN32)
  add_executable(thistlecove_floor bench/floor.cpp)
  target_link_libraries(thistlecove_floor PRIVATE imgui::imgui glfw OpenGL::GL)
  target_compile_options(thistlecove_floor PRIVATE ${_warnings})
  # bench/bench.py times the client's frames from its probe.
  if(NOT THISTLECOVE_PROBE)
    message(FATAL_ERROR "The benchmark reads the probe: THISTLECOVE_BENCH needs THISTLECOVE_PROBE")
  endif()
endif()
