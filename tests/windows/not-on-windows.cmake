# Test programs of the Linux build that the Windows build does not make, each
# with the reason; ctest shows each as a skipped test with its reason. Read by
# pavro_add_tests (tests/CMakeLists.txt) in the Windows build.
set(PAVRO_FORK_REASON "forks child processes and kills them (fork, SIGKILL): Windows has no fork")
set(PAVRO_NOT_ON_WINDOWS
  platform_test_secret_protection
    "the Linux half of the platform layer (libsodium key file, POSIX modes, fork); the Windows half runs as platform_windows_under_wine"
  platform_test_single_instance
    "the Linux half of the platform layer (flock lock files, fork); the Windows half runs as platform_windows_under_wine and windows_program_smoke"
  backend_test_relay_catalog_killed "${PAVRO_FORK_REASON}"
  store_test_store_kill "${PAVRO_FORK_REASON}"
  tools_test_writers_killed "${PAVRO_FORK_REASON}"
  backend_test_file_io
    "POSIX file modes (chmod) and kill trials by fork; the Windows file faults run in windows_file_faults"
  backend_test_file_reading "makes files unreadable with POSIX file modes (chmod), which Windows does not have"
  backend_test_relay_catalog "makes the catalog unreadable with POSIX file modes (chmod), which Windows does not have"
  shell_test_package "examines the Debian package (dpkg-deb)"
  shell_test_program
    "drives the real program through an LD_PRELOAD module, which Windows does not have; windows_program_smoke runs the real PavroAI.exe instead"
)
