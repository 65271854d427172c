// db2sample DIR [--records N] [--facilities K] [--seed S] [--no-archives]
// db2sample -h | --help | -V | --version
// Writes a synthetic practice data folder in the old table layouts.
#include <cstdio>
#include <string>
#include <vector>

#include "isam/isam.h"
#include "platform/console.h"
#include "sample/sample_database.h"

#ifndef DB2_VERSION
#define DB2_VERSION "unknown"
#endif

namespace {

// Redraws one line in place: the carriage return goes back to its start and the fixed width
// overwrites the old text. 50 of 200 gives 25% and 10 of 40 cells filled; a total of 0 counts as
// 100%. `done` must stay within 0..`total`, or one of the two repeat counts turns negative before
// its cast to size_t.
void ShowBar(std::int64_t done, std::int64_t total) {
  constexpr int kWidth = 40;
  const int percent = total > 0 ? static_cast<int>(done * 100 / total) : 100;
  const int filled = percent * kWidth / 100;
  std::fprintf(stderr, "\r[%s%s] %3d%%", std::string(static_cast<std::size_t>(filled), '#').c_str(),
               std::string(static_cast<std::size_t>(kWidth - filled), ' ').c_str(), percent);
  std::fflush(stderr);
}

}  // namespace

int main(int argc, char** argv) {
  sample::Options options;
  std::string error;
  if (!sample::ParseArguments(std::vector<std::string>(argv + 1, argv + argc), options, error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 2;
  }
  if (options.help) {
    std::fputs(sample::UsageText(), stdout);
    return 0;
  }
  if (options.version) {
    std::fputs("db2sample " DB2_VERSION "\n", stdout);
    return 0;
  }
  if (InitInstanceRegistry(0, 3) != 0 || StartIsam(6, 250, 8) != 0) {
    std::fprintf(stderr, "The ISAM engine could not be started\n");
    return 1;
  }
  const bool bar = platform::StandardErrorIsConsole();
  int lastPercent = -1;
  const bool written = sample::WriteSampleDatabase(
      options,
      [&](std::int64_t done, std::int64_t total) {
        const int percent = total > 0 ? static_cast<int>(done * 100 / total) : 100;
        // Draws only when the whole percentage has changed; -1 as the start value lets 0% be drawn
        // too. Off a console nothing is drawn, so a redirected stderr collects no carriage
        // returns.
        if (!bar || percent == lastPercent) return;
        lastPercent = percent;
        ShowBar(done, total);
      },
      error);
  StopIsam();
  // Ends the bar's line, so that an error message starts on its own.
  if (bar) std::fprintf(stderr, "\n");
  if (!written) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  std::printf("Sample practice database written to %s (%d records per table, %d facility folders)\n",
              options.folder.c_str(), options.records, options.facilities);
  return 0;
}
