# The Windows program, cross-built with MinGW-w64 (make windows):
#  - PavroAI.exe with its icon, version information and manifest, and no
#    console window;
#  - target windows_dist: the folder dist/PavroAI with everything the program
#    loads beside it;
#  - target windows_package: the NSIS installer PavroAI-<version>-setup.exe and
#    the portable PavroAI-<version>-portable.zip (make windows-package).
# Included by the top-level CMakeLists.txt when the target is Windows.
set(PAVRO_WINDOWS_DIR ${PROJECT_SOURCE_DIR}/packaging/windows)
set(PAVRO_WINDOWS_OUT ${CMAKE_BINARY_DIR}/packaging)
set(PAVRO_VERSION_TEXT "${PROJECT_VERSION} Commercial Desktop")

enable_language(RC)
find_program(PAVRO_RSVG_CONVERT rsvg-convert REQUIRED)
find_program(PAVRO_MAGICK_CONVERT convert REQUIRED)
find_program(PAVRO_MINGW_OBJDUMP x86_64-w64-mingw32-objdump REQUIRED)
find_program(PAVRO_MAKENSIS makensis)
find_program(PAVRO_ZIP zip)

set(PAVRO_WINDOWS_ICON ${PAVRO_WINDOWS_OUT}/pavroai.ico)
set(PAVRO_WINDOWS_MANIFEST ${PAVRO_WINDOWS_DIR}/pavroai.manifest)
add_custom_command(OUTPUT ${PAVRO_WINDOWS_ICON}
  COMMAND bash ${PAVRO_WINDOWS_DIR}/make-icon ${PROJECT_SOURCE_DIR}/packaging/pavroai.svg
    ${PAVRO_WINDOWS_ICON}
  DEPENDS ${PROJECT_SOURCE_DIR}/packaging/pavroai.svg ${PAVRO_WINDOWS_DIR}/make-icon
  COMMENT "Making the Windows icon from pavroai.svg"
  VERBATIM)
add_custom_target(windows_icon DEPENDS ${PAVRO_WINDOWS_ICON})
add_dependencies(PavroAI windows_icon)
configure_file(${PAVRO_WINDOWS_DIR}/pavroai.rc.in ${PAVRO_WINDOWS_OUT}/pavroai.rc @ONLY)
target_sources(PavroAI PRIVATE ${PAVRO_WINDOWS_OUT}/pavroai.rc)
# Source properties belong to a folder: the program's, where it is compiled.
set_source_files_properties(${PAVRO_WINDOWS_OUT}/pavroai.rc TARGET_DIRECTORY PavroAI PROPERTIES
  OBJECT_DEPENDS "${PAVRO_WINDOWS_ICON};${PAVRO_WINDOWS_MANIFEST}")
set_target_properties(PavroAI PROPERTIES WIN32_EXECUTABLE ON)

# Qt's Chinese texts are the same files on every platform: the host's serve.
find_path(PAVRO_QT_TRANSLATIONS qtbase_zh_CN.qm PATHS /usr/share/qt6/translations
  NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH REQUIRED)

set(PAVRO_WINDOWS_DIST ${CMAKE_BINARY_DIR}/dist/PavroAI)
add_custom_target(windows_dist
  COMMAND bash ${PAVRO_WINDOWS_DIR}/make-dist $<TARGET_FILE:PavroAI> ${PAVRO_WINDOWS_DIST}
    ${PAVRO_WINDOWS_PREFIX} ${PAVRO_QT_TRANSLATIONS}
  DEPENDS PavroAI ${PAVRO_WINDOWS_DIR}/make-dist
  COMMENT "Laying out dist/PavroAI: the program with its DLLs and plugins"
  VERBATIM)

set(PAVRO_WINDOWS_SETUP ${CMAKE_BINARY_DIR}/PavroAI-${PROJECT_VERSION}-setup.exe)
set(PAVRO_WINDOWS_ZIP ${CMAKE_BINARY_DIR}/PavroAI-${PROJECT_VERSION}-portable.zip)
if(PAVRO_MAKENSIS AND PAVRO_ZIP)
  add_custom_target(windows_package
    COMMAND ${PAVRO_MAKENSIS} -V2 -INPUTCHARSET UTF8 -DVERSION=${PROJECT_VERSION}
      -DVERSION_TEXT=${PAVRO_VERSION_TEXT} -DDIST=${PAVRO_WINDOWS_DIST}
      -DMARKER=${PAVRO_WINDOWS_DIR}/PavroAI.installed -DICON=${PAVRO_WINDOWS_ICON}
      -DOUTFILE=${PAVRO_WINDOWS_SETUP} ${PAVRO_WINDOWS_DIR}/pavroai.nsi
    COMMAND ${CMAKE_COMMAND} -E rm -f ${PAVRO_WINDOWS_ZIP}
    COMMAND ${PAVRO_ZIP} -qr9 ${PAVRO_WINDOWS_ZIP} PavroAI
    COMMAND ${CMAKE_COMMAND} -E echo "Installer: ${PAVRO_WINDOWS_SETUP}"
    COMMAND ${CMAKE_COMMAND} -E echo "Portable:  ${PAVRO_WINDOWS_ZIP}"
    WORKING_DIRECTORY ${CMAKE_BINARY_DIR}/dist
    DEPENDS windows_dist ${PAVRO_WINDOWS_DIR}/pavroai.nsi ${PAVRO_WINDOWS_DIR}/PavroAI.installed
    VERBATIM)
  add_dependencies(windows_package windows_dist)
endif()

# The real program as a Windows program, under Wine in Xvfb
# (tests/windows/program-smoke-test), in a Wine prefix of its own: it ends
# every Wine process of its prefix when it is done.
if(TARGET pavro_test_fixtures AND BUILD_TESTING)
  add_executable(windows_window_probe ${PROJECT_SOURCE_DIR}/tests/windows/window_probe.cpp)
  target_link_libraries(windows_window_probe PRIVATE pavro_common user32)
  target_link_options(windows_window_probe PRIVATE -municode -static)
  # The test driver as a Qt generic plugin: the smoke test's hands inside the
  # program's own window, whose widgets have no Windows handles to reach.
  add_library(windows_program_driver MODULE ${PROJECT_SOURCE_DIR}/tests/shell/program_driver.cpp
    ${PROJECT_SOURCE_DIR}/tests/windows/program_driver_plugin.cpp)
  target_link_libraries(windows_program_driver PRIVATE pavro_common Qt6::Widgets)
  target_compile_definitions(windows_program_driver PRIVATE PAVRO_DRIVER_PLUGIN)
  add_dependencies(pavro_test_fixtures windows_dist windows_program_driver)

  # Qt's Chinese texts beside the test programs, where the program finds them
  # beside itself (its own Qt's translations folder is not in the toolchain).
  set(PAVRO_TEST_TRANSLATIONS ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/translations)
  add_custom_target(windows_test_translations
    COMMAND ${CMAKE_COMMAND} -E make_directory ${PAVRO_TEST_TRANSLATIONS}
    COMMAND ${CMAKE_COMMAND} -E copy_if_different ${PAVRO_QT_TRANSLATIONS}/qtbase_zh_CN.qm
      ${PAVRO_TEST_TRANSLATIONS}
    VERBATIM)
  add_dependencies(pavro_test_fixtures windows_test_translations)
  add_test(NAME windows_program_smoke
    COMMAND bash ${PROJECT_SOURCE_DIR}/tests/windows/program-smoke-test ${PAVRO_WINDOWS_DIST}
      $<TARGET_FILE:windows_window_probe> ${PAVRO_WINDOWS_PREFIX} ${CMAKE_BINARY_DIR}/wine-smoke
      $<TARGET_FILE:windows_program_driver>)
  set_tests_properties(windows_program_smoke PROPERTIES LABELS windows TIMEOUT 600 COST 100)

  # The installer and uninstaller, silently under Wine (tests/windows/installer-test).
  if(TARGET windows_package)
    add_dependencies(pavro_test_fixtures windows_package)
    add_test(NAME windows_installer
      COMMAND bash ${PROJECT_SOURCE_DIR}/tests/windows/installer-test ${PAVRO_WINDOWS_SETUP}
        ${CMAKE_BINARY_DIR}/wine-installer)
    set_tests_properties(windows_installer PROPERTIES LABELS windows TIMEOUT 600 COST 50)
  endif()

  # File faults only Windows has (tests/windows/test_file_faults.cpp).
  add_executable(windows_file_faults ${PROJECT_SOURCE_DIR}/tests/windows/test_file_faults.cpp)
  target_link_libraries(windows_file_faults PRIVATE pavro_backend GTest::gtest GTest::gtest_main)
  add_test(NAME windows_file_faults COMMAND windows_file_faults)
  set_tests_properties(windows_file_faults PROPERTIES LABELS windows)
  # Its read-only folder case once more, where the folder's mode binds.
  add_test(NAME windows_read_only_folder
    COMMAND bash ${PROJECT_SOURCE_DIR}/tests/windows/wine-run-unprivileged ${PAVRO_WINDOWS_PREFIX}
      ${CMAKE_BINARY_DIR}/wine-unprivileged $<TARGET_FILE:windows_file_faults>
      --gtest_filter=*ReadOnly*)
  set_tests_properties(windows_read_only_folder PROPERTIES LABELS windows TIMEOUT 300
    FAIL_REGULAR_EXPRESSION "\\[  SKIPPED \\]|Running 0 tests")
endif()
