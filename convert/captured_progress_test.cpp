// What a table converting on a thread of its own reports is held and shown
// later as if it happened then: lines with their plain-language lines,
// counts, table starts and the summary's record notes.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "convert/progress.h"

namespace {

// Keeps the counts and table starts it is shown, one per line.
class RecordingSink final : public ProgressSink {
 public:
  void AppendLogLine(std::string_view line) override { shown += "line " + std::string(line) + "\n"; }
  void ShowCount(std::int32_t n, double at) override {
    shown += "count " + std::to_string(n) + "\n";
    times.push_back(at);
  }
  void ShowErrorBox(std::string_view, std::string_view) override {}
  void ShowMessageBox(std::string_view) override {}
  void StartTable(std::string_view folder, std::string_view table, std::uint64_t total,
                  double startedAt) override {
    shown +=
        "start " + std::string(table) + " in " + std::string(folder) + " of " + std::to_string(total) + "\n";
    times.push_back(startedAt);
  }
  std::string shown;
  std::vector<double> times;  // of the table starts and counts, in order
};

TEST(CapturedProgressTest, ShowsWhatAThreadReportedInItsOrderWhenItsTurnComes) {
  RecordingSink sink;
  const ScopedProgressSink installed(&sink);
  CapturedProgress capture;
  std::thread worker([&] {
    CaptureThreadProgress(&capture);
    LogLine("Converting Bills...");
    ShowTableStart("Bill", 120);
    LogLine("Record 3 of Bill does not match its old index BillDateKey");
    for (std::int32_t n = 0; n < 120; ++n) ShowRecordCount(n);
    LogErrorLine("Record 7 not added error: 2", RefusedRecordError(2, false));
    LogLine("DONE converting Bills...");
    CaptureThreadProgress(nullptr);
    capture.Finish();
  });
  worker.join();
  // Nothing reached the front-end before the capture's turn.
  EXPECT_EQ(sink.shown, "");
  capture.ShowAll();
  // The folder of a table start is the working thread's current folder;
  // counts in a row keep the table's first and its last; the error line has
  // its plain-language line right after it.
  const std::string start = sink.shown.substr(0, sink.shown.find('\n'));
  EXPECT_EQ(sink.shown.substr(0, 26), "line Converting Bills...\ns");
  EXPECT_NE(sink.shown.find("start Bill in "), std::string::npos);
  const std::string after = sink.shown.substr(sink.shown.find(" of 120\n") + 8);
  EXPECT_EQ(after.substr(0, after.find("line Record 7")),
            "line Record 3 of Bill does not match its old index BillDateKey\ncount 0\ncount 100\n");
  EXPECT_NE(after.find("line Record 7 not added error: 2\nline   "), std::string::npos) << after;
  EXPECT_EQ(after.substr(after.size() - 30), "line DONE converting Bills...\n");
  EXPECT_EQ(LastLogLine(), "DONE converting Bills...");
}

// A capture shown after its table was done gives the table start and the
// counts the times they happened, not the time they are shown (the rates of
// the terminal's progress line come from them).
TEST(CapturedProgressTest, TableStartsAndCountsKeepTheTimeTheyHappened) {
  RecordingSink sink;
  const ScopedProgressSink installed(&sink);
  CapturedProgress capture;
  const double before = ProgressSeconds();
  std::thread worker([&] {
    CaptureThreadProgress(&capture);
    ShowTableStart("Bill", 400);
    for (std::int32_t n = 0; n < 400; ++n) ShowRecordCount(n);
    CaptureThreadProgress(nullptr);
    capture.Finish();
  });
  worker.join();
  const double done = ProgressSeconds();
  capture.ShowAll();
  // The start, the table's first count and its last (the ones between
  // merged into it, with the last one's time).
  EXPECT_NE(sink.shown.find("count 0\ncount 350\n"), std::string::npos) << sink.shown;
  ASSERT_EQ(sink.times.size(), 3u);
  EXPECT_GE(sink.times[0], before);
  EXPECT_LE(sink.times[0], sink.times[1]);
  EXPECT_LE(sink.times[1], sink.times[2]);
  EXPECT_LE(sink.times[2], done);
}

TEST(CapturedProgressTest, ADiscardedCaptureShowsNothing) {
  RecordingSink sink;
  const ScopedProgressSink installed(&sink);
  CapturedProgress capture;
  std::thread worker([&] {
    CaptureThreadProgress(&capture);
    LogLine("Converting CPTs...");
    CaptureThreadProgress(nullptr);
    capture.Finish();
  });
  capture.Discard();
  worker.join();
  EXPECT_EQ(sink.shown, "");
}

// A thread that logs more than its capture may hold waits until the capture
// is being shown, and then goes on without waiting.
TEST(CapturedProgressTest, AFullCaptureWaitsForItsTurn) {
  RecordingSink sink;
  const ScopedProgressSink installed(&sink);
  CapturedProgress capture;
  capture.SetHoldLimit(10);
  std::atomic<int> added{0};
  std::thread worker([&] {
    CaptureThreadProgress(&capture);
    for (int i = 0; i < 5; ++i) {
      LogLine("a line longer than ten bytes " + std::to_string(i));
      ++added;
    }
    CaptureThreadProgress(nullptr);
    capture.Finish();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(added.load(), 1);  // the second line waits
  capture.ShowAll();
  worker.join();
  EXPECT_EQ(added.load(), 5);
  EXPECT_NE(sink.shown.find("ten bytes 4\n"), std::string::npos);
}

}  // namespace
