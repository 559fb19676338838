# Install rules: `cmake --install <build> [--prefix <prefix>]` places
#   <prefix>/lib/ostrevan-hub/ostrevan-hub   the executable
#   <prefix>/lib/ostrevan-hub/uninstall      the script that removes this installation again
#   <prefix>/bin/ostrevan-hub                a relative symbolic link to the executable
# Login startup (Settings) is offered only when the `uninstall` file lies beside the running
# executable, i.e. for an installed copy, so a build folder never registers itself to start at login.
if(NOT TARGET ostrevan-hub)
  return()
endif()

set(HUB_EXECUTABLE_NAME ostrevan-hub)
set(HUB_AUTOSTART_ENTRY com.dadezazuz.hub.desktop)
configure_file(${PROJECT_SOURCE_DIR}/tools/uninstall/uninstall.sh.in ${PROJECT_BINARY_DIR}/generated/uninstall @ONLY)

install(TARGETS ostrevan-hub RUNTIME DESTINATION lib/ostrevan-hub)
install(PROGRAMS ${PROJECT_BINARY_DIR}/generated/uninstall DESTINATION lib/ostrevan-hub)
install(CODE "
  set(bin \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/bin\")
  file(MAKE_DIRECTORY \"\${bin}\")
  file(REMOVE \"\${bin}/${HUB_EXECUTABLE_NAME}\")
  file(CREATE_LINK ../lib/ostrevan-hub/${HUB_EXECUTABLE_NAME} \"\${bin}/${HUB_EXECUTABLE_NAME}\" SYMBOLIC)
  message(STATUS \"Installing: \${bin}/${HUB_EXECUTABLE_NAME} -> ../lib/ostrevan-hub/${HUB_EXECUTABLE_NAME}\")
")
