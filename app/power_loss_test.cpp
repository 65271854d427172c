// A conversion that loses power at any point. One uninterrupted run is
// recorded by the preloaded library (testsupport/kill_shim/power_trace.h); for a cut
// point of that record the disk is rebuilt as a power loss there could have
// left it, and the converter, run again on that disk, must finish the job.
//
// What survives a power loss, in two models:
//  - strict (what POSIX promises): a file holds the data it had at its last
//    flush (nothing, for a file never flushed); a folder holds its entries as
//    at its last flush plus any subset of the changes made to them since, in
//    their order. A rename from one folder into another is one change, kept
//    or lost in both at once (file systems commit it as one), so that a move
//    is never half done. The subsets tried at each cut: none of the pending
//    changes, the newest one alone in each folder, all but the oldest one in
//    each folder, and two seeded random ones (one in the sample).
//  - ordered (a journaling file system): every folder change up to the cut
//    persists, in order; file data written after the file's last flush is
//    lost.
// A disk reached from several cuts or subsets is run once.
//
// Each disk must hold, in every folder, its complete old tables, its
// complete new tables, or a journal that finishes them; after the rerun
// every folder is converted, its files are those of the uninterrupted run
// (time fields and the creation counter aside), and no journal, temporary
// or leftover "_T" file is left.
//
// The restore of the converted tree (db2convert --restore) is recorded and
// cut the same way (RestorePowerLossTest): no file may be lost before the
// rerun, and "--restore" run again must leave the uninterrupted restore's
// tree.
//
// By default a sample of the cut points runs: every point of the replacement
// (from the journal's creation to the folder's last flush) in the data
// folder and in the last facility folder, and a seeded few after each other
// kind of change. DB2_POWERLOSS_FULL=1
// runs every point; DB2_POWERLOSS_JOBS=N runs N converters at once (3 by
// default).
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "app/converter_runs.h"
#include "testsupport/kill_shim/power_trace.h"
#include "isam/instance.h"
#include "isam/isam.h"
#include "sample/sample_database.h"

#if defined(DB2CONVERT_PATH) && defined(DB2_KILL_SHIM_PATH)

namespace fs = std::filesystem;
using converter_runs::Tree;

namespace {

// ---- the trace --------------------------------------------------------------

struct Event {
  char kind = 0;
  std::uint64_t id = 0;
  std::uint64_t offset = 0;
  std::uint64_t count = 0;  // a write's byte count, a truncation's length
  std::string path;
  std::string to;  // a rename's target
  std::string_view data;

  std::string Describe() const {
    std::string text(1, kind);
    if (id != 0) text += " #" + std::to_string(id);
    if (!path.empty()) text += " " + path;
    if (!to.empty()) text += " -> " + to;
    if (kind == power_trace::kWrite) text += " " + std::to_string(count) + "@" + std::to_string(offset);
    return text;
  }
};

std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> fields;
  for (;;) {
    const std::size_t tab = line.find('\t');
    fields.push_back(line.substr(0, tab));
    if (tab == std::string_view::npos) return fields;
    line.remove_prefix(tab + 1);
  }
}

std::optional<std::uint64_t> Number(std::string_view text) {
  if (text.empty() || text.size() > 19) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n;
}

// The events of a trace; an error text for a malformed or untraceable one.
std::vector<Event> ParseTrace(std::string_view trace, std::string& error) {
  namespace pt = power_trace;
  std::vector<Event> events;
  std::size_t at = 0;
  while (at < trace.size()) {
    const std::size_t end = trace.find('\n', at);
    if (end == std::string_view::npos) {
      error = "a trace line without its end at byte " + std::to_string(at);
      return {};
    }
    const std::vector<std::string_view> f = Fields(trace.substr(at, end - at));
    at = end + 1;
    Event e;
    e.kind = f[0].size() == 1 ? f[0][0] : '\0';
    auto need = [&](std::size_t n) {
      if (f.size() == n) return true;
      error = "a trace line of " + std::to_string(f.size()) + " fields: " + std::string(f[0]);
      return false;
    };
    auto id = [&](std::string_view text) {
      const std::optional<std::uint64_t> n = Number(text);
      if (!n || *n == 0) error = "a bad file number in the trace: " + std::string(text);
      return n.value_or(0);
    };
    switch (e.kind) {
      case pt::kFolderAtStart:
      case pt::kFlushFolder:
      case pt::kUnlink:
      case pt::kMakeFolder:
      case pt::kRemoveFolder:
        if (!need(2)) return {};
        e.path = f[1];
        break;
      case pt::kFileAtStart:
      case pt::kCreate:
        if (!need(3)) return {};
        e.id = id(f[1]);
        e.path = f[2];
        break;
      case pt::kFlushFile:
        if (!need(2)) return {};
        e.id = id(f[1]);
        break;
      case pt::kTruncate:
        if (!need(3)) return {};
        e.id = id(f[1]);
        e.count = Number(f[2]).value_or(0);
        break;
      case pt::kWrite: {
        if (!need(4)) return {};
        e.id = id(f[1]);
        const std::optional<std::uint64_t> offset = Number(f[2]);
        const std::optional<std::uint64_t> count = Number(f[3]);
        if (!offset || !count || *count > trace.size() - at) {
          error = "a write whose bytes the trace does not hold";
          return {};
        }
        e.offset = *offset;
        e.count = *count;
        e.data = trace.substr(at, *count);
        at += *count;
        break;
      }
      case pt::kRename:
        if (!need(3)) return {};
        e.path = f[1];
        e.to = f[2];
        break;
      default:
        error = "an event the model cannot follow:";
        for (std::string_view field : f) error += " " + std::string(field);
        return {};
    }
    if (!error.empty()) return {};
    events.push_back(std::move(e));
  }
  return events;
}

std::string ParentOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

std::string NameOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string Join(const std::string& folder, const std::string& name) {
  return folder == "." ? name : folder + "/" + name;
}

// ---- the disk model ---------------------------------------------------------

// Which pending folder changes a rebuilt disk keeps.
enum class Rule { kNone, kNewestEach, kAllButOldestEach, kRandomA, kRandomB, kAll };

constexpr Rule kRules[] = {Rule::kNone,    Rule::kNewestEach, Rule::kAllButOldestEach,
                           Rule::kRandomA, Rule::kRandomB,    Rule::kAll};

const char* RuleName(Rule rule) {
  switch (rule) {
    case Rule::kNone:
      return "strict, none of the pending folder changes";
    case Rule::kNewestEach:
      return "strict, the newest pending change of each folder alone";
    case Rule::kAllButOldestEach:
      return "strict, all pending changes but the oldest of each folder";
    case Rule::kRandomA:
      return "strict, seeded subset A";
    case Rule::kRandomB:
      return "strict, seeded subset B";
    case Rule::kAll:
      return "ordered, every folder change";
  }
  return "";
}

// A disk as a power loss leaves it: each file by its number and the count of
// flushes it had, each folder by its path.
struct DiskImage {
  std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> files;
  std::set<std::string> folders;

  std::string Key() const {
    std::string key;
    for (const std::string& folder : folders) key += folder + "/\n";
    for (const auto& [path, file] : files) {
      key += path + "=" + std::to_string(file.first) + "." + std::to_string(file.second) + "\n";
    }
    return key;
  }
};

// The files and folders of a run, as the run saw them (live) and as the disk
// holds them for sure (durable), with the folder changes not yet flushed.
class DiskModel {
 public:
  explicit DiskModel(fs::path original) : original_(std::move(original)) { folders_["."]; }

  // False with `error` set when the event does not fit the model's state.
  bool Apply(const Event& e, std::string& error) {
    namespace pt = power_trace;
    switch (e.kind) {
      case pt::kFolderAtStart:
        folders_[e.path];
        return SetAtStart(e.path, Target{true, 0}, error);
      case pt::kFileAtStart: {
        File& file = files_[e.id];
        file.live = converter_runs::ReadBytes(original_ / e.path);
        file.durable = file.live;
        return SetAtStart(e.path, Target{false, e.id}, error);
      }
      case pt::kCreate:
        files_[e.id] = File{};
        return Change(e.path, Target{false, e.id}, NextChange(), error);
      case pt::kWrite: {
        File* file = Find(e.id, error);
        if (file == nullptr) return false;
        if (file->live.size() < e.offset + e.count) file->live.resize(e.offset + e.count, '\0');
        file->live.replace(e.offset, e.count, e.data);
        return true;
      }
      case pt::kTruncate: {
        File* file = Find(e.id, error);
        if (file == nullptr) return false;
        file->live.resize(e.count, '\0');
        return true;
      }
      case pt::kFlushFile: {
        File* file = Find(e.id, error);
        if (file == nullptr) return false;
        file->durable = file->live;
        ++file->version;
        return true;
      }
      case pt::kFlushFolder: {
        const auto folder = folders_.find(e.path);
        if (folder == folders_.end()) {
          error = "a flush of an unknown folder " + e.path;
          return false;
        }
        folder->second.durable = folder->second.live;
        folder->second.pending.clear();
        return true;
      }
      case pt::kRename: {
        if (e.path == e.to) return true;
        const std::optional<Target> moved = LiveTarget(e.path);
        if (!moved) {
          error = "a rename of an unknown entry " + e.path;
          return false;
        }
        const std::uint64_t change = NextChange();
        return Change(e.path, std::nullopt, change, error) && Change(e.to, moved, change, error);
      }
      case pt::kUnlink:
      case pt::kRemoveFolder:
        return Change(e.path, std::nullopt, NextChange(), error);
      case pt::kMakeFolder:
        folders_[e.path] = Folder{};
        return Change(e.path, Target{true, 0}, NextChange(), error);
    }
    error = "an unknown event";
    return false;
  }

  // The disk a power loss leaves when the pending folder changes that
  // `rule` picks reach it (seeded by `seed` where the rule is random).
  DiskImage Image(Rule rule, std::uint64_t seed) const {
    const std::set<std::uint64_t> chosen = Chosen(rule, seed);
    DiskImage image;
    Collect(".", chosen, image);
    return image;
  }

  // Every file as the run left it, by relative path (the logs aside).
  Tree LiveTree() const {
    Tree tree;
    CollectLive(".", tree);
    return tree;
  }

  const std::string& Durable(std::uint64_t id) const { return files_.at(id).durable; }

  // Writes the image's folders and files below `root`.
  bool Materialize(const DiskImage& image, const fs::path& root) const {
    std::error_code ec;
    fs::create_directories(root, ec);
    if (ec) return false;
    for (const std::string& folder : image.folders) {
      fs::create_directories(root / folder, ec);
      if (ec) return false;
    }
    // A file under two names (a move between folders kept in one of them)
    // is one file with two links, as on the disk.
    std::map<std::uint64_t, fs::path> written;
    for (const auto& [path, file] : image.files) {
      const auto [first, isNew] = written.emplace(file.first, root / path);
      if (!isNew) {
        fs::create_hard_link(first->second, root / path, ec);
        if (ec) return false;
      } else if (!converter_runs::WriteBytes(root / path, Durable(file.first))) {
        return false;
      }
    }
    return true;
  }

  // The number of folder changes not yet flushed.
  std::size_t PendingCount() const {
    std::set<std::uint64_t> changes;
    for (const auto& [path, folder] : folders_) {
      for (const Pending& p : folder.pending) changes.insert(p.change);
    }
    return changes.size();
  }

 private:
  struct Target {
    bool folder = false;
    std::uint64_t id = 0;
  };
  struct Pending {
    std::uint64_t change = 0;
    std::string name;
    std::optional<Target> target;  // nullopt: the entry removed
  };
  struct Folder {
    std::map<std::string, Target> live;
    std::map<std::string, Target> durable;
    std::vector<Pending> pending;
  };
  struct File {
    std::string live;
    std::string durable;
    std::uint64_t version = 0;
  };

  std::uint64_t NextChange() { return ++changes_; }

  File* Find(std::uint64_t id, std::string& error) {
    const auto file = files_.find(id);
    if (file != files_.end()) return &file->second;
    error = "an event on an unknown file #" + std::to_string(id);
    return nullptr;
  }

  Folder* ParentFolder(const std::string& path, std::string& error) {
    const auto folder = folders_.find(ParentOf(path));
    if (folder != folders_.end()) return &folder->second;
    error = "an entry in an unknown folder: " + path;
    return nullptr;
  }

  bool SetAtStart(const std::string& path, Target target, std::string& error) {
    Folder* folder = ParentFolder(path, error);
    if (folder == nullptr) return false;
    folder->live[NameOf(path)] = target;
    folder->durable[NameOf(path)] = target;
    return true;
  }

  std::optional<Target> LiveTarget(const std::string& path) const {
    const auto folder = folders_.find(ParentOf(path));
    if (folder == folders_.end()) return std::nullopt;
    const auto entry = folder->second.live.find(NameOf(path));
    if (entry == folder->second.live.end()) return std::nullopt;
    return entry->second;
  }

  bool Change(const std::string& path, std::optional<Target> target, std::uint64_t change,
              std::string& error) {
    Folder* folder = ParentFolder(path, error);
    if (folder == nullptr) return false;
    const std::string name = NameOf(path);
    if (target) {
      folder->live[name] = *target;
    } else if (folder->live.erase(name) == 0) {
      error = "the removal of an unknown entry " + path;
      return false;
    }
    folder->pending.push_back(Pending{change, name, target});
    return true;
  }

  std::set<std::uint64_t> Chosen(Rule rule, std::uint64_t seed) const {
    std::set<std::uint64_t> chosen;
    for (const auto& [path, folder] : folders_) {
      if (folder.pending.empty()) continue;
      const std::uint64_t oldest = folder.pending.front().change;
      const std::uint64_t newest = folder.pending.back().change;
      for (const Pending& p : folder.pending) {
        bool take = false;
        switch (rule) {
          case Rule::kNone:
            break;
          case Rule::kNewestEach:
            take = p.change == newest;
            break;
          case Rule::kAllButOldestEach:
            take = p.change != oldest;
            break;
          case Rule::kRandomA:
          case Rule::kRandomB: {
            std::mt19937_64 draw(seed * 1000003u + p.change * 7919u + (rule == Rule::kRandomB ? 1u : 0u));
            take = (draw() & 1u) != 0;
            break;
          }
          case Rule::kAll:
            take = true;
            break;
        }
        if (take) chosen.insert(p.change);
      }
    }
    // A change of two folders that one folder's rule does not pick is still
    // kept whole when the other's does: the subsets stay subsets of each
    // folder's pending changes.
    return chosen;
  }

  void Collect(const std::string& path, const std::set<std::uint64_t>& chosen, DiskImage& image) const {
    const auto folder = folders_.find(path);
    if (folder == folders_.end()) return;
    std::map<std::string, Target> entries = folder->second.durable;
    for (const Pending& p : folder->second.pending) {
      if (chosen.count(p.change) == 0) continue;
      if (p.target) {
        entries[p.name] = *p.target;
      } else {
        entries.erase(p.name);
      }
    }
    for (const auto& [name, target] : entries) {
      const std::string child = Join(path, name);
      if (target.folder) {
        image.folders.insert(child);
        Collect(child, chosen, image);
      } else {
        image.files[child] = {target.id, files_.at(target.id).version};
      }
    }
  }

  void CollectLive(const std::string& path, Tree& tree) const {
    const auto folder = folders_.find(path);
    if (folder == folders_.end()) return;
    for (const auto& [name, target] : folder->second.live) {
      const std::string child = Join(path, name);
      if (target.folder) {
        CollectLive(child, tree);
      } else if (!converter_runs::IsLogFile(child)) {
        tree[child] = files_.at(target.id).live;
      }
    }
  }

  fs::path original_;
  std::map<std::string, Folder> folders_;
  std::unordered_map<std::uint64_t, File> files_;
  std::uint64_t changes_ = 0;
};

// ---- the test ---------------------------------------------------------------

bool EnvironmentFlag(const char* name) {
  const char* value = getenv(name);
  return value != nullptr && *value != '\0' && std::string_view(value) != "0";
}

int EnvironmentNumber(const char* name, int fallback) {
  const char* value = getenv(name);
  if (value == nullptr) return fallback;
  const int n = atoi(value);
  return n > 0 ? n : fallback;
}

bool EndsWith(std::string_view text, std::string_view tail) {
  return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

class PowerLossTest : public ::testing::Test {
 protected:
  ~PowerLossTest() override = default;

  static void SetUpTestSuite() {
    const fs::path folder = converter_runs::SuiteFolder("power_loss_test");
    ASSERT_FALSE(folder.empty());
    root_ = new fs::path(folder);
    WriteSample(*root_ / "original");
    fs::copy(*root_ / "original", *root_ / "reference", fs::copy_options::recursive);
    const fs::path tracePath = *root_ / "trace.bin";
    const converter_runs::RunResult run = converter_runs::WaitConverter(converter_runs::StartConverter(
        DB2CONVERT_PATH, *root_ / "reference", *root_ / "reference.out",
        {std::string(power_trace::kEnvironmentName) + "=" + tracePath.string()}, DB2_KILL_SHIM_PATH));
    ASSERT_EQ(run.exitCode, 0) << run.out;
    trace_ = new std::string(converter_runs::ReadBytes(tracePath));
    std::string error;
    events_ = new std::vector<Event>(ParseTrace(*trace_, error));
    ASSERT_EQ(error, "");
    original_ = new Tree(converter_runs::ReadTree(*root_ / "original", false));
    reference_ = new Tree(converter_runs::ReadTree(*root_ / "reference", true));
  }

  static void TearDownTestSuite() {
    std::error_code ec;
    if (root_ != nullptr) fs::remove_all(*root_, ec);
    delete root_;
    delete trace_;
    delete events_;
    delete original_;
    delete reference_;
    root_ = nullptr;
    trace_ = nullptr;
    events_ = nullptr;
    original_ = nullptr;
    reference_ = nullptr;
  }

  // A small generated database: the data folder and two facility folders.
  static void WriteSample(const fs::path& folder) {
    std::string error;
    ASSERT_TRUE(converter_runs::WriteSmallSample(folder, error)) << error;
  }

  // The folders that hold tables: the data folder and the facility folders.
  static std::set<std::string> TableFolders() {
    std::set<std::string> folders;
    for (const auto& [path, bytes] : *original_) folders.insert(ParentOf(path));
    return folders;
  }

  // The cut points (a cut keeps the first N events) of the replacement of
  // each folder, in the run's order: from the creation of its journal to
  // its last flush.
  static std::vector<std::set<std::size_t>> ReplacementCuts() {
    std::vector<std::set<std::size_t>> folders;
    const std::vector<Event>& events = *events_;
    for (std::size_t i = 0; i < events.size(); ++i) {
      if (events[i].kind != power_trace::kCreate || NameOf(events[i].path) != "DB2CONV.JN~") continue;
      const std::string folder = ParentOf(events[i].path);
      std::size_t last = i;
      for (std::size_t j = i; j < events.size(); ++j) {
        if (events[j].kind == power_trace::kFlushFolder && events[j].path == folder) last = j;
      }
      std::set<std::size_t>& cuts = folders.emplace_back();
      for (std::size_t cut = i; cut <= last + 1; ++cut) cuts.insert(cut);
    }
    return folders;
  }

  // The events that draw the starting tree: no cut falls among them.
  static std::size_t StartEvents() { return StartEventsOf(*events_); }
  static std::size_t StartEventsOf(const std::vector<Event>& events) {
    std::size_t start = 0;
    while (start < events.size() && (events[start].kind == power_trace::kFolderAtStart ||
                                     events[start].kind == power_trace::kFileAtStart)) {
      ++start;
    }
    return start;
  }

  // Every cut point, or the replacement's and a seeded few after each other
  // kind of event, and the run's start and end.
  static std::vector<std::size_t> ChosenCuts(bool full) {
    const std::size_t total = events_->size();
    const std::size_t start = StartEvents();
    std::set<std::size_t> cuts;
    if (full) {
      for (std::size_t cut = start; cut <= total; ++cut) cuts.insert(cut);
      return {cuts.begin(), cuts.end()};
    }
    // Every point of the first folder's replacement and of the last one's
    // (whose reruns only finish it); the folders between run the same code.
    const std::vector<std::set<std::size_t>> replacements = ReplacementCuts();
    if (!replacements.empty()) {
      cuts.insert(replacements.front().begin(), replacements.front().end());
      cuts.insert(replacements.back().begin(), replacements.back().end());
    }
    cuts.insert(start);
    cuts.insert(total);
    std::map<char, std::vector<std::size_t>> byKind;
    for (std::size_t cut = start + 1; cut < total; ++cut) {
      if (cuts.count(cut) == 0) byKind[(*events_)[cut - 1].kind].push_back(cut);
    }
    std::mt19937_64 draw(20261219);
    for (auto& [kind, candidates] : byKind) {
      std::shuffle(candidates.begin(), candidates.end(), draw);
      for (std::size_t k = 0; k < candidates.size() && k < kSampledPerKind; ++k) cuts.insert(candidates[k]);
    }
    return {cuts.begin(), cuts.end()};
  }

  // A table file of the image that equals the uninterrupted run's `reference`
  // file, time fields aside; one comparison per flushed version.
  bool IsConverted(const DiskModel& model, const DiskImage& image, const std::string& path,
                   const std::string& reference) {
    const auto file = image.files.find(path);
    const auto expected = reference_->find(reference);
    if (file == image.files.end() || expected == reference_->end()) return false;
    const std::string key =
        std::to_string(file->second.first) + "." + std::to_string(file->second.second) + " " + reference;
    const auto known = converted_.find(key);
    if (known != converted_.end()) return known->second;
    const bool same =
        converter_runs::WithoutTimes(reference, model.Durable(file->second.first)) == expected->second;
    converted_[key] = same;
    return same;
  }

  // A file of the image that holds the old file `original` byte for byte.
  static bool IsOld(const DiskModel& model, const DiskImage& image, const std::string& path,
                    const std::string& original) {
    const auto file = image.files.find(path);
    return file != image.files.end() && model.Durable(file->second.first) == original_->at(original);
  }

  // The backup folders of `folder` in the image.
  static std::vector<std::string> BackupsOf(const DiskImage& image, const std::string& folder) {
    std::vector<std::string> backups;
    for (const std::string& path : image.folders) {
      if (ParentOf(path) == Join(folder, "DB2BACKUP")) backups.push_back(path);
    }
    return backups;
  }

  // What is wrong with the disk before a rerun: in every table folder the
  // old tables whole; or the new ones whole with every old pair in a backup
  // folder; or a journal whose finishing gives both.
  std::string FolderProblems(const DiskModel& model, const DiskImage& image) {
    std::string problems;
    for (const std::string& folder : TableFolders()) {
      std::vector<std::string> names;
      for (const auto& [path, bytes] : *original_) {
        if (ParentOf(path) == folder) names.push_back(NameOf(path));
      }
      const auto journal = image.files.find(Join(folder, "DB2CONV.JNL"));
      if (journal == image.files.end()) {
        bool old = true;
        bool converted = true;
        for (const std::string& name : names) {
          const std::string path = Join(folder, name);
          old = old && IsOld(model, image, path, path);
          converted = converted && IsConverted(model, image, path, path);
        }
        const std::vector<std::string> backups = BackupsOf(image, folder);
        bool kept = backups.size() == 1;
        for (const std::string& name : names) {
          kept = kept && IsOld(model, image, Join(backups[0], name), Join(folder, name));
        }
        if (!old && !converted) problems += folder + ": neither the old tables whole nor the new ones; ";
        if (!old && converted && !kept) problems += folder + ": new tables without the old ones kept; ";
        continue;
      }
      std::set<std::string> listed;
      std::optional<std::string> backup;
      const std::string& text = model.Durable(journal->second.first);
      std::size_t at = 0;
      while (at < text.size()) {
        const std::size_t end = text.find('\n', at);
        if (end == std::string::npos) break;
        const std::string line = text.substr(at, end - at);
        if (at == 0 && line.rfind("DB2BACKUP/", 0) == 0) {
          backup = Join(folder, line);
        } else {
          listed.insert(line);
        }
        at = end + 1;
      }
      if (text.empty() || at != text.size()) {
        problems += folder + ": a journal that is not whole; ";
        continue;
      }
      for (const std::string& name : names) {
        const std::string table = fs::path(name).stem().string();
        const std::string path = Join(folder, name);
        const std::string waiting = Join(folder, "_" + name);
        const bool renames = listed.count(table) != 0 && image.files.count(waiting) != 0;
        // The old file is moved when its new one waits, or was moved.
        const bool oldKept = !backup || IsOld(model, image, Join(*backup, name), path) ||
                             (renames && IsOld(model, image, path, path));
        if (!IsConverted(model, image, renames ? waiting : path, path) || !oldKept) {
          problems += folder + ": the journal does not finish " + name + "; ";
        }
      }
    }
    return problems;
  }

  struct Rerun {
    converter_runs::StartedRun run;
    fs::path tree;
    std::string what;
  };

  void FinishRerun(const Rerun& rerun) {
    const converter_runs::RunResult result = converter_runs::WaitConverter(rerun.run);
    const std::string problems = RerunProblems(result, rerun.tree);
    if (!problems.empty()) {
      Fail(rerun.what + ": " + problems + "\n  rerun output:\n" + LastLines(result.out, 6));
    }
    std::error_code ec;
    fs::remove_all(rerun.tree, ec);
  }

  // What is wrong with the tree a rerun of the conversion left.
  virtual std::string RerunProblems(const converter_runs::RunResult& result, const fs::path& tree) {
    std::string problems;
    if (result.exitCode != 0) problems += "the rerun exited " + std::to_string(result.exitCode) + "; ";
    if (!EndsWith(result.out, converter_runs::kSmallSampleConverted)) {
      problems += "the rerun did not end with every folder converted; ";
    }
    const std::string differences = converter_runs::TreeDifferences(tree, *reference_);
    if (!differences.empty()) problems += "after the rerun: " + differences;
    std::set<std::string> backedUp;
    for (const std::string& backup : converter_runs::BackupFolders(tree)) {
      if (!backedUp.insert(ParentOf(ParentOf(backup))).second)
        problems += "a second backup folder " + backup + "; ";
    }
    if (backedUp != TableFolders()) problems += "not one backup folder in every folder; ";
    return problems;
  }

  // What is wrong with the disk a power loss left, before the rerun.
  virtual std::string DiskProblems(const DiskModel& model, const DiskImage& image) {
    return FolderProblems(model, image);
  }

  // The arguments of the rerun.
  virtual std::vector<std::string> RerunArguments() const { return {}; }

  static std::string LastLines(const std::string& text, int count) {
    std::size_t at = text.size();
    for (int k = 0; k <= count && at > 0; ++k) {
      at = text.rfind('\n', at - 1);
      if (at == std::string::npos) return text;
    }
    return text.substr(at + 1);
  }

  void Fail(const std::string& text) {
    if (failures_.size() < kFailuresShown) failures_.push_back(text);
    ++failureCount_;
  }

  // Rebuilds the disk at every cut of `cuts` under every rule, checks it,
  // runs the converter again on each disk not seen before and checks the
  // result.
  void RunCuts(const std::vector<std::size_t>& cuts, const std::vector<Rule>& rules) {
    RunCutsOf(*events_, *root_ / "original", cuts, rules);
  }

  // The same for the record `events` of a run that started on the tree
  // `start`.
  void RunCutsOf(const std::vector<Event>& events, const fs::path& start,
                 const std::vector<std::size_t>& cuts, const std::vector<Rule>& rules) {
    failures_.clear();
    failureCount_ = 0;
    const int jobs = EnvironmentNumber("DB2_POWERLOSS_JOBS", 3);
    DiskModel model(start);
    std::set<std::string> seen;
    std::deque<Rerun> running;
    std::size_t applied = 0;
    std::size_t disks = 0;
    const auto started = std::chrono::steady_clock::now();
    for (std::size_t cut : cuts) {
      for (; applied < cut; ++applied) {
        std::string error;
        ASSERT_TRUE(model.Apply(events[applied], error)) << error;
      }
      const std::string where = "power lost after event " + std::to_string(cut) + " of " +
                                std::to_string(events.size()) +
                                (cut == StartEventsOf(events) ? std::string(" (the start)")
                                                              : " (" + events[cut - 1].Describe() + ")");
      for (Rule rule : rules) {
        const DiskImage image = model.Image(rule, cut);
        if (!seen.insert(image.Key()).second) continue;
        const std::string what = where + ", " + RuleName(rule);
        const std::string problems = DiskProblems(model, image);
        if (!problems.empty()) Fail(what + ": before the rerun: " + problems);
        Rerun rerun;
        rerun.tree = *root_ / ("disk_" + std::to_string(disks++));
        rerun.what = what;
        ASSERT_TRUE(model.Materialize(image, rerun.tree)) << what;
        if (static_cast<int>(running.size()) >= jobs) {
          FinishRerun(running.front());
          running.pop_front();
        }
        rerun.run = converter_runs::StartConverter(DB2CONVERT_PATH, rerun.tree, rerun.tree.string() + ".out",
                                                   {}, "", RerunArguments());
        running.push_back(std::move(rerun));
      }
    }
    while (!running.empty()) {
      FinishRerun(running.front());
      running.pop_front();
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::cout << "[ power loss ] " << cuts.size() << " cut points of " << events.size() + 1 << ", " << disks
              << " distinct disks run again, " << seconds << " s\n";
    std::string shown;
    for (const std::string& f : failures_) shown += f + "\n";
    EXPECT_EQ(failureCount_, 0u) << failureCount_ << " disks failed; the first ones:\n" << shown;
  }

  static constexpr std::size_t kSampledPerKind = 4;
  static constexpr std::size_t kFailuresShown = 8;

  std::map<std::string, bool> converted_;
  std::vector<std::string> failures_;
  std::size_t failureCount_ = 0;

  static inline fs::path* root_ = nullptr;
  static inline std::string* trace_ = nullptr;
  static inline std::vector<Event>* events_ = nullptr;
  static inline Tree* original_ = nullptr;
  static inline Tree* reference_ = nullptr;
};

TEST_F(PowerLossTest, RecordReplayedGivesTheTreeTheRunLeft) {
  // Every kind of change the replacement makes is in the record, and
  // replaying it all gives the files byte for byte.
  std::map<char, int> kinds;
  for (const Event& e : *events_) ++kinds[e.kind];
  for (char kind :
       {power_trace::kFileAtStart, power_trace::kCreate, power_trace::kWrite, power_trace::kFlushFile,
        power_trace::kFlushFolder, power_trace::kRename, power_trace::kUnlink, power_trace::kMakeFolder}) {
    EXPECT_GT(kinds[kind], 0) << kind;
  }
  DiskModel model(*root_ / "original");
  for (const Event& e : *events_) {
    std::string error;
    ASSERT_TRUE(model.Apply(e, error)) << error << " at " << e.Describe();
  }
  Tree replayed;
  std::map<std::string, std::string> stamps;
  for (auto& [path, bytes] : model.LiveTree()) replayed[converter_runs::WithoutStamp(path, stamps)] = bytes;
  EXPECT_EQ(converter_runs::Differences(replayed, converter_runs::ReadTree(*root_ / "reference", false)), "");
}

TEST_F(PowerLossTest, FinishedRunIsOnTheDiskWhole) {
  // A power loss after the run takes nothing away: every folder change and
  // the data of every file but the logs (not flushed line by line) are on
  // the disk, so that no journal comes back to a folder reported converted.
  DiskModel model(*root_ / "original");
  for (const Event& e : *events_) {
    std::string error;
    ASSERT_TRUE(model.Apply(e, error)) << error;
  }
  EXPECT_EQ(model.PendingCount(), 0u);
  Tree durable;
  for (const auto& [path, file] : model.Image(Rule::kNone, 0).files) {
    if (!converter_runs::IsLogFile(path)) durable[path] = model.Durable(file.first);
  }
  EXPECT_EQ(converter_runs::Differences(durable, model.LiveTree()), "");
}

TEST_F(PowerLossTest, DiskBeforeAnyFlushIsTheOriginal) {
  // Cut before the first folder flush, with nothing pending kept: only the
  // old files, as they were.
  std::size_t firstFolderFlush = 0;
  while (firstFolderFlush < events_->size() &&
         (*events_)[firstFolderFlush].kind != power_trace::kFlushFolder) {
    ++firstFolderFlush;
  }
  ASSERT_LT(firstFolderFlush, events_->size()) << "the run never flushes a folder";
  DiskModel model(*root_ / "original");
  for (std::size_t i = 0; i < firstFolderFlush; ++i) {
    std::string error;
    ASSERT_TRUE(model.Apply((*events_)[i], error)) << error;
  }
  const DiskImage image = model.Image(Rule::kNone, 0);
  ASSERT_EQ(image.files.size(), original_->size());
  for (const auto& [path, file] : image.files)
    EXPECT_EQ(model.Durable(file.first), original_->at(path)) << path;
  // The run made folder changes before that flush, and none of them counted.
  EXPECT_GT(model.PendingCount(), 0u);
}

TEST_F(PowerLossTest, ReplacementSurvivesItsChangesReachingTheDiskOutOfOrder) {
  // The orders of the replacement's folder changes that the code must allow
  // for, each at the first place of the run where it can arise.
  namespace pt = power_trace;
  struct Case {
    const char* what;
    bool (*after)(const Event&);  // the cut follows the first such event
    Rule rule;
  };
  const Case cases[] = {
      // The pairs a journal lists must be there under their "_T" names
      // already, or the rerun takes the missing pairs for renamed ones and
      // leaves the old tables (or one old file of a pair) with the journal
      // gone.
      {"the journal's rename alone reaches the disk",
       [](const Event& e) { return e.kind == pt::kRename && e.to == "DB2CONV.JNL"; }, Rule::kNewestEach},
      // The old file must be in the backup folder on the disk before a new
      // file takes its name, or it is lost.
      {"the first new file's rename alone reaches the disk",
       [](const Event& e) { return e.kind == pt::kRename && e.path == "_Account.dat"; }, Rule::kNewestEach},
      // The backup folder's flush keeps the moves there, while this folder
      // still lists the old files: each old file under two names, which the
      // rerun must not take for a clash.
      {"the moves reach the disk in the backup folder only",
       [](const Event& e) { return e.kind == pt::kFlushFolder && ParentOf(e.path) == "DB2BACKUP"; },
       Rule::kNone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::size_t at = 0;
    while (at < events_->size() && !c.after((*events_)[at])) ++at;
    ASSERT_LT(at, events_->size());
    RunCuts({at + 1}, {c.rule});
  }
}

TEST_F(PowerLossTest, EveryCutUnderBothModelsEndsConverted) {
  // The sample tries one seeded subset per cut, the full set two.
  const bool full = EnvironmentFlag("DB2_POWERLOSS_FULL");
  std::vector<Rule> rules;
  for (Rule rule : kRules) {
    if (full || rule != Rule::kRandomB) rules.push_back(rule);
  }
  RunCuts(ChosenCuts(full), rules);
}

// The restore of the converted tree (db2convert --restore) losing power at
// any point of its record, as the conversion does above: before the rerun
// no file is lost (each table file of the converted tree is at one of the
// places the restore moves it between), and "--restore" run again leaves
// the tree of the uninterrupted restore byte for byte: the old tables in
// place, the converted ones in "converted/", no journal.
class RestorePowerLossTest : public PowerLossTest {
 protected:
  static void SetUpTestSuite() {
    PowerLossTest::SetUpTestSuite();
    if (root_ == nullptr || reference_ == nullptr) return;
    const fs::path& root = *root_;
    fs::copy(root / "reference", root / "converted", fs::copy_options::recursive);
    fs::copy(root / "converted", root / "restored", fs::copy_options::recursive);
    const fs::path tracePath = root / "restore_trace.bin";
    const converter_runs::RunResult run = converter_runs::WaitConverter(converter_runs::StartConverter(
        DB2CONVERT_PATH, root / "restored", root / "restored.out",
        {std::string(power_trace::kEnvironmentName) + "=" + tracePath.string()}, DB2_KILL_SHIM_PATH,
        {"--restore"}));
    ASSERT_EQ(run.exitCode, 0) << run.out;
    restoreTrace_ = new std::string(converter_runs::ReadBytes(tracePath));
    std::string error;
    restoreEvents_ = new std::vector<Event>(ParseTrace(*restoreTrace_, error));
    ASSERT_EQ(error, "");
    // By their real paths (the backup folders' stamps not masked).
    before_ = new Tree;
    for (const auto& entry : fs::recursive_directory_iterator(root / "converted")) {
      if (entry.is_regular_file() && !converter_runs::IsLogFile(entry.path())) {
        (*before_)[fs::relative(entry.path(), root / "converted").string()] =
            converter_runs::ReadBytes(entry.path());
      }
    }
    restored_ = new Tree(converter_runs::ReadTree(root / "restored", false));
  }

  static void TearDownTestSuite() {
    delete restoreTrace_;
    delete restoreEvents_;
    delete before_;
    delete restored_;
    restoreTrace_ = nullptr;
    restoreEvents_ = nullptr;
    before_ = nullptr;
    restored_ = nullptr;
    PowerLossTest::TearDownTestSuite();
  }

  // The places a table file of the converted tree may be at while a
  // restore goes: a file in place there or in "converted/" of its backup
  // folder, a kept file in its backup folder or in place.
  static std::vector<std::string> PlacesOf(const std::string& path) {
    const std::string folder = ParentOf(path);
    const std::string name = NameOf(path);
    if (ParentOf(folder) == "DB2BACKUP" || NameOf(ParentOf(folder)) == "DB2BACKUP") {
      return {path, Join(ParentOf(ParentOf(folder)), name)};
    }
    std::vector<std::string> places = {path};
    for (const auto& [other, bytes] : *before_) {
      const std::string backup = ParentOf(other);
      if (NameOf(ParentOf(backup)) == "DB2BACKUP" && ParentOf(ParentOf(backup)) == folder &&
          NameOf(other) == name) {
        places.push_back(Join(Join(backup, "converted"), name));
      }
    }
    return places;
  }

  std::string DiskProblems(const DiskModel& model, const DiskImage& image) override {
    std::string problems;
    for (const auto& [path, bytes] : *before_) {
      const std::string name = NameOf(path);
      if (!EndsWith(name, ".dat") && !EndsWith(name, ".idx")) continue;
      bool found = false;
      for (const std::string& place : PlacesOf(path)) {
        const auto file = image.files.find(place);
        found = found || (file != image.files.end() && model.Durable(file->second.first) == bytes);
      }
      if (!found) problems += path + " is lost; ";
    }
    return problems;
  }

  std::string RerunProblems(const converter_runs::RunResult& result, const fs::path& tree) override {
    std::string problems;
    if (result.exitCode != 0) problems += "the rerun exited " + std::to_string(result.exitCode) + "; ";
    const std::string differences =
        converter_runs::Differences(converter_runs::ReadTree(tree, false), *restored_);
    if (!differences.empty()) problems += "after the rerun: " + differences;
    return problems;
  }

  std::vector<std::string> RerunArguments() const override { return {"--restore"}; }

  static inline std::string* restoreTrace_ = nullptr;
  static inline std::vector<Event>* restoreEvents_ = nullptr;
  static inline Tree* before_ = nullptr;
  static inline Tree* restored_ = nullptr;
};

TEST_F(RestorePowerLossTest, EveryCutOfTheRestoreUnderBothModelsEndsRestored) {
  const std::vector<Event>& events = *restoreEvents_;
  // The record holds the restore's moves and flushes.
  std::map<char, int> kinds;
  for (const Event& e : events) ++kinds[e.kind];
  for (char kind : {power_trace::kCreate, power_trace::kFlushFile, power_trace::kFlushFolder,
                    power_trace::kRename, power_trace::kUnlink, power_trace::kMakeFolder}) {
    EXPECT_GT(kinds[kind], 0) << kind;
  }
  // Every cut point of the data folder's restore (the facility folders run
  // the same code), a seeded few after each other kind of change, the start
  // and the end; DB2_POWERLOSS_FULL=1: every cut point. The sample tries one
  // seeded subset per cut, the full set two.
  const bool full = EnvironmentFlag("DB2_POWERLOSS_FULL");
  const std::size_t start = StartEventsOf(events);
  std::set<std::size_t> chosen = {start, events.size()};
  std::map<char, std::vector<std::size_t>> byKind;
  for (std::size_t cut = start + 1; cut <= events.size(); ++cut) {
    const Event& last = events[cut - 1];
    if (full || last.path.find(".FAC/") == std::string::npos) {
      chosen.insert(cut);
    } else {
      byKind[last.kind].push_back(cut);
    }
  }
  std::mt19937_64 draw(20270105);
  for (auto& [kind, candidates] : byKind) {
    std::shuffle(candidates.begin(), candidates.end(), draw);
    for (std::size_t k = 0; k < candidates.size() && k < kSampledPerKind; ++k) chosen.insert(candidates[k]);
  }
  const std::vector<std::size_t> cuts(chosen.begin(), chosen.end());
  std::vector<Rule> rules;
  for (Rule rule : kRules) {
    if (full || rule != Rule::kRandomB) rules.push_back(rule);
  }
  RunCutsOf(events, *root_ / "converted", cuts, rules);
}

}  // namespace

#endif
