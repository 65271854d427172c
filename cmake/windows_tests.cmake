# Test sources left out of the Windows build, each with the reason. Every
# other test runs on both systems.
set(DB2_WINDOWS_SKIPPED_TESTS
  # Its four processes are started with fork().
  isam/shared_stress_test.cpp
  # They run conversions in child processes started with fork().
  sample/cache_identity_test.cpp
  sample/side_by_side_test.cpp
  # It runs db2convert with fork() and exec() under resource limits.
  sample/sample_database_test.cpp
)
