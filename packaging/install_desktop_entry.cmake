# Runs at install time, from an install(CODE) rule in packaging/CMakeLists.txt:
# writes the desktop entry ENTRY with the absolute folders of the prefix being
# installed to (cmake --install --prefix, or /usr when the Debian packages are
# built) and installs it in the applications folder.
# Expects ENTRY, TEMPLATE, OUTPUT_DIR and the relative or absolute folders
# BINDIR and DATADIR from GNUInstallDirs.
set(KVTRN5_BINDIR "${BINDIR}")
cmake_path(ABSOLUTE_PATH KVTRN5_BINDIR BASE_DIRECTORY "${CMAKE_INSTALL_PREFIX}" NORMALIZE)
set(KVTRN5_DATADIR "${DATADIR}")
cmake_path(ABSOLUTE_PATH KVTRN5_DATADIR BASE_DIRECTORY "${CMAKE_INSTALL_PREFIX}" NORMALIZE)
# The window looks for its icon in the working directory: start it where the
# icon is installed.
set(KVTRN5_ICON_DIR "${KVTRN5_DATADIR}/kvtrn5")

configure_file("${TEMPLATE}" "${OUTPUT_DIR}/${ENTRY}.desktop" @ONLY)
file(INSTALL DESTINATION "${KVTRN5_DATADIR}/applications" TYPE FILE FILES "${OUTPUT_DIR}/${ENTRY}.desktop")
