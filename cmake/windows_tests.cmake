# Test sources left out of the Windows build, each with the reason. Every
# other test runs on both systems.
set(DB2_WINDOWS_SKIPPED_TESTS
  # Their second processes (readers beside a writer, killed writers) are
  # started with fork().
  isam/shared_handles_test.cpp
  isam/rebuild_test.cpp
  # It runs isamrebuild with posix_spawn(), cut off by the kill library.
  tools/isamrebuild/isamrebuild_test.cpp
  # They run conversions in child processes started with fork().
  sample/cache_identity_test.cpp
  sample/side_by_side_test.cpp
  # It runs db2convert with fork() and exec() under resource limits.
  sample/sample_database_test.cpp
  # It runs isamrebuild with posix_spawn().
  tools/isamrebuild/isamrebuild_test.cpp
)

# Single tests left out of the Windows build (GoogleTest filter patterns),
# each with the reason.
set(DB2_WINDOWS_SKIPPED_CASES
  # A round trip of 100,000 records takes 3 minutes under Wine and reached its
  # 10-minute limit on a busy machine; the Linux builds run it.
  RoundTripTest.HundredThousandRecords
  # Wine makes no symbolic links.
  FoldersTest.ListSubfoldersGivesFoldersAndLinksToFoldersOnly
  FoldersTest.RenameNoReplaceNeverOverwritesAndFoldersAreOnlyRealOnes
  FoldersTest.SameFileMeansTwoNamesOfOneFile
  RunTest.JournalWhoseBackupIsNoFolderOfOursMovesNothing
  # Death tests: GoogleTest's child process under Wine does not hand back
  # the message the test looks for.
  *.*EndsTheProcess
  CorruptDeathTest.*
  # They expect POSIX errno numbers and texts, and /dev/full.
  BlockCacheTest.FailedWriteBackKeepsTheBlockDirtyAndTheFileMarked
  ErrorCauseTest.EachErrorIsExplainedWithItsFileAndCause
  LogFileTest.FileThatCannotBeWrittenIsReportedOnceAndTheLogGoesOn
  # MinGW's std::filesystem::copy_file does not overwrite an existing file.
  FixtureIndexTest.EveryMemberOfEveryIndexFileIsSound
  # Its earlier log is written in text mode, which ends lines in CRLF on
  # Windows.
  LogFileTest.EveryLineAndBoxGoesToTheFileAsOnTheTerminal
  # They expect "/" between a folder and its facility folder in the log;
  # Windows names the folder with "\\".
  RunConversionTest.WalksTheFacilityFoldersInNameOrderWithoutRegardToCase
  RunConversionTest.EveryFolderKeepsItsOldTablesUnderTheRunsOneStampAndBackupsAreNotWalked
  RunConversionTest.FailedFacilityFolderDoesNotStopTheWalkNorShowABox
  RunTest.ATableConvertedInOneFolderIsNotReplacedInTheNext
)
list(JOIN DB2_WINDOWS_SKIPPED_CASES ":" DB2_WINDOWS_SKIPPED_FILTER)
