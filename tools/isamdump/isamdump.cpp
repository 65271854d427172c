/*
 * Writes a read-only text report of a file set: header summary, stored definition, schema,
 * resources, then the records. The free function Run parses the arguments and hands a set name and
 * an index number to a Dump, whose own Run starts the engine and opens the data file alone; only
 * an index walk closes that and reopens the whole set. The order of the sections matters: Summary
 * supplies the live count and record length, Definition fills the stored_ that OpenIndexes needs,
 * and Schema fills the types_ and fields_ that Records decodes with. Troubles met after the open
 * go through Warn, which fixes the exit status at kExitTrouble.
 */
#include "tools/isamdump/isamdump.h"

#include <charconv>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "isam/isam.h"
#include "platform/le.h"
#include "tools/tool_args.h"

#ifndef DB2_VERSION
#define DB2_VERSION "unknown"
#endif

namespace isamdump {
namespace {

// Largest node size the engine reads (512 sectors of 128 bytes), so that
// any index file opens.
constexpr std::int16_t kSectorCount = 512;
// Serves the data-only open as it stands and is OR-ed into both file modes of the full set, so the
// two ways of opening ask for the same restrictions. Summary still reports a nonzero update
// marker.
constexpr std::uint16_t kReadOnlyMode = kFileModeReadOnly | kFileModeIgnoreMarker;

// Returns nullptr for a code without a phrase, which Describe relies on to leave out the
// parentheses. The phrases speak of "it" and "its" because they are printed behind a file or set
// name.
const char* Meaning(int err) {
  switch (err) {
    case 12:
      return "the file does not exist";
    case 13:
      return "its header is damaged";
    case 14:
      return "it was not closed cleanly";
    case 15:
      return "its header is marked unusable";
    case 23:
      return "its member count is damaged";
    case 36:
      return "the file is shorter than its header says";
    case 40:
      return "its node size is larger than this tool reads";
    case 43:
    case 672:
      return "its header layout is unknown";
    case 45:
      return "its key length is damaged";
    case 48:
      return "it is not a fixed-length data file";
    case 52:
      return "its key type is not supported";
    case 101:
      return "no more records";
    case 124:
      return "the index file holds another number of indexes than the definition";
    case 401:
      return "it has no resource anchor";
    case 407:
      return "its resource chain is damaged";
    case 527:
      return "the index is damaged";
    case 608:
      return "an index differs from the stored definition";
    case 673:
      return "its extended header mark is missing";
    case 689:
      return "its header copies disagree";
    case 728:
    case 744:
      return "its header asks for features this engine lacks";
    case 812:
      return "its node size is 0";
    case 920:
      return "the file cannot be opened";
    default:
      return nullptr;
  }
}

// Code 12 gives "error 12 (the file does not exist)"; a code that Meaning does not list gives the
// number alone.
std::string Describe(int err) {
  std::string s = "error " + std::to_string(err);
  if (const char* m = Meaning(err)) s.append(" (").append(m).append(")");
  return s;
}

// Ties the engine's life to a scope: Dump::Run holds one as its first local, so each of its
// returns, early or late, stops the engine. The destructor stops only what this object started,
// hence the test of `started`.
struct Engine {
  IsamError started = 0;
  Engine() {
    // The result is ignored, so a registry that already exists does not stop the tool; only the
    // result of StartIsam decides.
    InitInstanceRegistry(0, 3);  // 125 when it is already set up
    started = StartIsam(6, 250, kSectorCount);
  }
  ~Engine() {
    if (started == 0) isam::StopAndUnregister();
  }
};

// Inside the quotes only the quote itself needs care and is doubled: O"Hara becomes "O""Hara".
// Commas and line breaks pass unchanged, so a text holding a line break spreads its row over two
// lines.
std::string Csv(std::string_view text) {
  std::string s = "\"";
  for (const char c : text) {
    if (c == '"') s += '"';
    s += c;
  }
  s += '"';
  return s;
}

// Bytes appear in stored order, not as a number: 300 in four little-endian bytes prints as
// 2c010000.
std::string Hex(std::span<const std::uint8_t> bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  s.reserve(bytes.size() * 2);
  for (const std::uint8_t b : bytes) {
    s += digits[b >> 4];
    s += digits[b & 15];
  }
  return s;
}

template <class T>
std::string Number(T v) {
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, res.ptr);
}

// The width comes from the size of the span alone. Any size but 1, 2, 4 or 8 returns false and
// leaves v untouched; Cell then falls back to hex.
bool ReadUnsigned(std::span<const std::uint8_t> b, std::uint64_t& v) {
  switch (b.size()) {
    case 1:
      v = b[0];
      return true;
    case 2:
      v = le::Load16(b.data());
      return true;
    case 4:
      v = le::Load32(b.data());
      return true;
    case 8:
      v = le::Load64(b.data());
      return true;
    default:
      return false;
  }
}

bool ReadSigned(std::span<const std::uint8_t> b, std::int64_t& v) {
  std::uint64_t u = 0;
  if (!ReadUnsigned(b, u)) return false;
  const unsigned bits = static_cast<unsigned>(b.size()) * 8;
  // Sign extension: the single byte 0xFF has bit 7 set, so bits 8 to 63 are filled and the result
  // is -1. The test for 64 bits must stay, because shifting a 64-bit value by 64 is undefined.
  if (bits < 64 && (u >> (bits - 1)) != 0) u |= ~std::uint64_t{0} << bits;
  v = static_cast<std::int64_t>(u);
  return true;
}

// One field as a CSV cell: numbers as numbers, texts quoted, dates and times
// as their stored numbers, anything else in hex.
std::string Cell(std::uint8_t code, std::span<const std::uint8_t> record, const isam::FieldLocation& at,
                 std::uint8_t delimiter) {
  // An absent field gives an empty cell without quotes, which keeps it apart from a present but
  // empty text, printed as "".
  if (!at.present) return {};
  // The location must come from a successful LocateFields on this same record; subspan gives no
  // error to catch when offset and length do not fit.
  const auto field = record.subspan(at.offset, at.length);
  // A cut-off field does not hold its whole value, so its bytes are shown rather than decoded as a
  // number or text.
  if (at.truncated) return Hex(field);
  // The low three bits of the code are dropped: 51 gives family 6, a signed integer, 59 gives 7
  // and 75 gives 9, both unsigned, and 103 gives 12, a double.
  const int family = code / 8;
  if (code < 88 && family >= 1) {
    const bool isSigned = family == 2 || family == 4 || family == 6 || family == 8;
    if (isSigned) {
      std::int64_t v = 0;
      if (ReadSigned(field, v)) return Number(v);
    } else {
      std::uint64_t v = 0;
      if (ReadUnsigned(field, v)) return Number(v);
    }
    // An integer code with a width that ReadUnsigned does not know ends here, in hex.
    return Hex(field);
  }
  // The load settles the byte order and the memcpy reinterprets the bits without breaking the
  // aliasing rules. A field of another size drops through to the hex at the end.
  if (family == 11 && field.size() == 4) {
    float f;
    const std::uint32_t bits = le::Load32(field.data());
    std::memcpy(&f, &bits, 4);
    return Number(f);
  }
  if ((family == 12 || code == 124) && field.size() == 8) {
    double d;
    const std::uint64_t bits = le::Load64(field.data());
    std::memcpy(&d, &bits, 8);
    return Number(d);
  }
  // This case and the next also drop through to hex when the width is not 1, 2, 4 or 8.
  if (code == 143 || code == 231) {
    std::int64_t v = 0;
    if (ReadSigned(field, v)) return Number(v);
  }
  if (code >= 232) {
    std::uint64_t v = 0;
    if (ReadUnsigned(field, v)) return Number(v);
  }
  // Texts stored in place end at the delimiter, at a zero byte or at the end of the field,
  // whichever comes first.
  if (code == 144 || code == 145) {
    std::size_t n = 0;
    while (n < field.size() && field[n] != delimiter && field[n] != 0) ++n;
    return Csv(std::string_view(reinterpret_cast<const char*>(field.data()), n));
  }
  // These texts are read through dataOffset and dataLength, not the offset and length used above,
  // and end at the first zero byte or at the end of the data.
  if (code >= 146 && code <= 175) {
    const auto text = record.subspan(at.dataOffset, at.dataLength);
    std::size_t n = 0;
    while (n < text.size() && text[n] != 0) ++n;
    return Csv(std::string_view(reinterpret_cast<const char*>(text.data()), n));
  }
  return Hex(field);
}

// One report on one set, meant for a single Run: trouble_, hasDefinition_ and hasSchema_ are set
// along the way and not reset. It keeps references to both streams, which must outlive it. An
// index_ of 0 asks for physical order.
class Dump {
 public:
  Dump(std::string name, int index, std::ostream& out, std::ostream& err)
      : name_(std::move(name)), index_(index), out_(out), err_(err) {}

  int Run() {
    Engine engine;
    if (engine.started != 0) {
      err_ << "isamdump: the engine could not start: " << Describe(engine.started) << "\n";
      return kExitTrouble;
    }
    // The pointer leads into name_, so name_ must not change while the spec is in use.
    dataOnly_.fileName = name_.c_str();
    dataOnly_.dataFileMode = kReadOnlyMode;
    if (const IsamError e = OpenIFile(&dataOnly_)) {
      err_ << "isamdump: " << name_ << ".dat: cannot open: " << Describe(e) << "\n";
      return kExitTrouble;
    }
    const auto d = dataOnly_.openFileNumber;
    Summary(d);
    Definition(d);
    Schema(d);
    Resources(d);
    // The file number chooses the order of the walk: the data file's own number reads physically,
    // an index member's number reads by key.
    std::int16_t walkFile = d;
    if (index_ > 0) {
      walkFile = OpenIndexes();
      // OpenIndexes has already written the reason.
      if (walkFile < 0) return kExitTrouble;
    }
    Records(walkFile);
    if (full_.openFileNumber >= 0) CloseIsamFiles(&full_);
    if (dataOnly_.openFileNumber >= 0) CloseIsamFiles(&dataOnly_);
    return trouble_ ? kExitTrouble : kExitOk;
  }

 private:
  // Does not end the run by itself: later sections still print, and trouble_ turns the final
  // status into kExitTrouble.
  void Warn(const std::string& text) {
    err_ << "isamdump: " << name_ << ": " << text << "\n";
    trouble_ = true;
  }

  // Has to run before Records, which sizes its buffer by recordLength_ and checks its count
  // against liveRecords_.
  void Summary(std::int16_t d) {
    IsamFileInfo info;
    GetIsamFileInfo(d, &info);
    out_ << "file: " << info.fileName << "\n";
    out_ << "record length: " << info.recordLength << "\n";
    out_ << "header: " << info.headerSize << " bytes, " << (info.hugeFile ? "8" : "4") << "-byte positions\n";
    liveRecords_ = info.liveCount;
    out_ << "live records: " << liveRecords_ << "\n";
    out_ << "serial counter: " << info.serialCounter << "\n";
    out_ << "logical end: " << info.logicalEnd << "\n";
    out_ << "physical end: " << info.physicalEnd << "\n";
    out_ << "delete stack: " << info.deleteStack << "\n";
    recordLength_ = info.recordLength;
    if (info.updateMarker != 0) {
      Warn("the file was not closed cleanly (update marker " + std::to_string(info.updateMarker) +
           "); its header may be behind its contents");
    }
  }

  // A missing definition is a normal outcome and a damaged one is trouble. Both leave
  // hasDefinition_ false, which makes OpenIndexes refuse an index walk.
  void Definition(std::int16_t d) {
    const IsamError e = isam::ReadStoredFileSet(d, stored_);
    if (e == kErrResourceNotFound) {
      out_ << "file-set definition: none stored\n";
      return;
    }
    if (e != kErrNone) {
      Warn("its file-set definition (\"FC!DEF\" slot 0) is damaged: " + Describe(e));
      return;
    }
    hasDefinition_ = true;
    const IsamFileSpec& s = stored_.spec;
    out_ << "file-set definition: " << s.fileName << ", record length " << s.recordLength << ", "
         << s.indexCount << " indexes\n";
    for (int i = 0; i < s.indexCount; ++i) {
      const IsamIndexSpec& ix = s.indexes[i];
      // Indexes are numbered from 1 here, as --index counts them, although the array starts at 0.
      out_ << "  index " << i + 1 << ": " << (ix.indexName != nullptr ? ix.indexName : "(no name)")
           << ", key length " << ix.keyLength << (ix.duplicates == 1 ? ", duplicates" : ", unique")
           << ", segments";
      for (int k = 0; k < ix.segmentCount; ++k) {
        out_ << (k == 0 ? " " : "; ") << ix.segments[k].offset << "," << ix.segments[k].length << ","
             << ix.segments[k].mode;
      }
      out_ << "\n";
    }
  }

  // Ends with hasSchema_ true only when both the raw image and the field list were read. In every
  // other case Records falls back to hex; no stored schema is normal, a damaged one is trouble.
  void Schema(std::int16_t d) {
    if (const IsamError e = isam::LoadRecordSchema(d)) {
      Warn("its record schema (\"FC!DEF\" slot 1) is damaged: " + Describe(e));
      return;
    }
    isam::ReadSchemaImage(d, types_);
    if (types_.empty()) {
      out_ << "record schema: none stored (records in hex)\n";
      return;
    }
    if (const IsamError e = isam::ReadFieldList(d, fields_)) {
      Warn("its record schema is damaged: " + Describe(e));
      types_.clear();
      return;
    }
    hasSchema_ = true;
    out_ << "record schema: " << fields_.fields().size() << " fields\n";
  }

  // Walks the chain by key: each call asks for the resource after the type and number held in
  // `key`, and the loop then copies those of the resource just found into it.
  void Resources(std::int16_t d) {
    out_ << "resources:\n";
    std::uint8_t key[kResourceKeySize] = {};
    std::vector<std::uint8_t> head(80);
    // The bound ends the loop even if a damaged chain leads round in a circle.
    for (int n = 0; n < 100000; ++n) {
      std::uint32_t length = 0;
      const std::uint64_t pos =
          GetResource(d, key, head.data(), static_cast<std::int32_t>(head.size()), kResourceAfter, &length);
      const IsamError e = isam::CallerErrorCode();
      if (pos == 0) {
        // Reaching the end of the chain, or finding no anchor at all, is the normal way out; other
        // codes are reported.
        if (e != kErrResourceNotFound && e != kErrNoAnchor)
          Warn("its resource chain is damaged: " + Describe(e));
        return;
      }
      const std::uint32_t type = le::Load32(head.data());
      const std::uint32_t number = le::Load32(head.data() + 4);
      out_ << "  type " << type << " number " << number;
      // The resource may be longer or shorter than the buffer. One of 256 bytes leaves 80 to look
      // at; one of 40 leaves 40, and the bytes behind them may still belong to the resource
      // before.
      const std::size_t avail = std::min<std::size_t>(length, head.size());
      std::size_t nameLen = 0;
      while (8 + nameLen < avail && nameLen < 64 && head[8 + nameLen] >= 0x21 && head[8 + nameLen] < 0x7F)
        ++nameLen;
      // A name counts only when a zero byte ends it within the available bytes, so binary data
      // that happens to start with printable characters is mostly not taken for one.
      if (nameLen > 0 && 8 + nameLen < avail && head[8 + nameLen] == 0) {
        out_ << " name " << Csv(std::string_view(reinterpret_cast<const char*>(head.data() + 8), nameLen));
      }
      out_ << " length " << length << " at " << pos << "\n";
      std::memcpy(key, head.data(), 8);
    }
  }

  // Returns the file number to walk, or -1 after a warning. It needs Definition to have succeeded.
  std::int16_t OpenIndexes() {
    if (!hasDefinition_) {
      Warn("no stored file-set definition: the records cannot be read in index order");
      return -1;
    }
    if (index_ > stored_.spec.indexCount) {
      Warn("the set has " + std::to_string(stored_.spec.indexCount) + " indexes, not " +
           std::to_string(index_));
      return -1;
    }
    CloseIsamFiles(&dataOnly_);
    full_ = stored_.spec;
    // The name from the command line replaces the stored one, so a set that was copied to another
    // name opens its own files.
    full_.fileName = name_.c_str();
    full_.fileNumber = -1;
    full_.openFileNumber = -1;
    // Clears two flags that the stored mode may carry, keeps its other bits and adds the read-only
    // ones. The arithmetic is done in int, hence the cast back.
    full_.dataFileMode = static_cast<std::uint16_t>(
        (full_.dataFileMode & ~kFileModeShared & ~kModeNoDefinitionResource) | kReadOnlyMode);
    full_.indexFileMode =
        static_cast<std::uint16_t>((full_.indexFileMode & ~kFileModeShared) | kReadOnlyMode);
    if (const IsamError e = OpenIFile(&full_)) {
      Warn("cannot open the set with its indexes: " + Describe(e) + " at file " +
           std::to_string(isam::CallerIsamErrorFile()));
      return -1;
    }
    isam::LoadRecordSchema(full_.openFileNumber);
    // Index members follow the data file in numbering: with the data file at 0, index 2 is file 2.
    return static_cast<std::int16_t>(full_.openFileNumber + index_);
  }

  void Records(std::int16_t file) {
    const std::size_t length = recordLength_;
    out_ << "records" << (index_ > 0 ? " in the order of index " + std::to_string(index_) : std::string{})
         << ":\n";
    const auto fields = fields_.fields();
    // One slot for each field, filled anew by LocateFields for each record.
    std::vector<isam::FieldLocation> at(fields.size());
    if (hasSchema_) {
      for (std::size_t i = 0; i < fields.size(); ++i) {
        out_ << (i ? "," : "") << Csv(fields[i].fieldName != nullptr ? fields[i].fieldName : "");
      }
      out_ << "\n";
    }
    const std::uint8_t delimiter = hasSchema_ ? fields_.header().delimiter : 0;
    std::vector<std::uint8_t> record(length);
    std::uint64_t count = 0;
    IsamError e = FirstIsamRecord(file, record.data());
    for (; e == 0; e = NextIsamRecord(file, record.data())) {
      ++count;
      if (!hasSchema_) {
        out_ << Hex(record) << "\n";
        continue;
      }
      // A record that does not fit the schema is printed in hex as one line, and the listing goes
      // on without a warning.
      if (isam::LocateFields(types_, record, at) != kErrNone) {
        out_ << Hex(record) << "\n";
        continue;
      }
      for (std::size_t i = 0; i < fields.size(); ++i) {
        out_ << (i ? "," : "")
             << Cell(static_cast<std::uint8_t>(fields[i].fieldType), record, at[i], delimiter);
      }
      out_ << "\n";
    }
    // Only "no more records" is a proper end; any other code means the walk broke off. The counts
    // are compared only after a proper end.
    if (e != kErrNoMoreRecords) {
      Warn("reading stopped after " + std::to_string(count) + " records: " + Describe(e));
    } else if (index_ == 0 && count != liveRecords_) {
      // The physical walk meets every live record.
      const char* what =
          count < liveRecords_ ? "the records end early" : "there are more records than the header counts";
      Warn(std::string(what) + ": the header counts " + std::to_string(liveRecords_) + " live records, " +
           std::to_string(count) + " were read");
    } else if (index_ > 0) {
      CompareIndexCount(file, count);
    }
  }

  // An index walk that ends early (a damaged link ends it as if the tree
  // ended there) reads like a short listing: it must meet every key the
  // index counts, and, when the index admits every record (no condition, no
  // null-key mode), every live record of the data file; a conditional index
  // admits at most those.
  void CompareIndexCount(std::int16_t indexFile, std::uint64_t count) {
    IsamFileInfo index;
    GetIsamFileInfo(indexFile, &index);
    const std::uint64_t keys = index.liveCount;
    // index_ counts from 1 and the specs from 0; OpenIndexes has checked it against indexCount.
    const IsamIndexSpec& spec = stored_.spec.indexes[index_ - 1];
    bool hasCondition = false;
    isam::HasIndexConditionOf(static_cast<std::int16_t>(full_.openFileNumber), index_ - 1, &hasCondition);
    const bool admitsAll = spec.nullKeyMode == 0 && !hasCondition;
    // With 303 live records, a plain index must list 303, while a conditional one that lists 200
    // passes if it also counts 200 keys.
    const bool recordsAgree = admitsAll ? count == liveRecords_ : count <= liveRecords_;
    if (count == keys && recordsAgree) return;
    Warn("index " + std::to_string(index_) + " listed " + std::to_string(count) + " records, but it counts " +
         std::to_string(keys) + " keys and the data file " + std::to_string(liveRecords_) +
         " live records: the index is damaged (isamcheck " + name_ + " shows where)");
  }

  std::string name_;
  int index_;
  std::ostream& out_;
  std::ostream& err_;
  bool trouble_ = false;
  std::uint64_t liveRecords_ = 0;
  std::size_t recordLength_ = 0;
  // dataOnly_ is the data file by itself, used for the summary sections and the physical walk;
  // full_ is the set with its indexes, filled only by OpenIndexes.
  IsamFileSpec dataOnly_;
  IsamFileSpec full_;
  isam::StoredFileSet stored_;
  bool hasDefinition_ = false;
  // The raw schema image, which LocateFields needs for each record; fields_ holds the names and
  // type codes of the same schema.
  std::vector<std::uint8_t> types_;
  isam::FieldList fields_;
  bool hasSchema_ = false;
};

void Usage(std::ostream& err) {
  err << "usage: isamdump NAME [--index N] | -h | --help | -V | --version\n"
         "  prints the file set NAME (NAME.dat, NAME.idx; NAME.dat or NAME.idx name\n"
         "  the same set): its header summary, its\n"
         "  resources and its records as CSV; --index N reads them in the order of\n"
         "  index N (counted from 1), and a listing that holds another number of\n"
         "  records than the index and the data file count is trouble (exit 1)\n";
}

}  // namespace

int Run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  constexpr tools::ToolInfo kTool{"isamdump", DB2_VERSION, Usage, kExitOk, kExitUsage};
  std::string name;
  // 0 means that no index was asked for, which is why the option itself refuses 0.
  int index = 0;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--index") {
      if (i + 1 >= args.size()) {
        Usage(err);
        return kExitUsage;
      }
      const std::string& v = args[++i];
      const auto res = std::from_chars(v.data(), v.data() + v.size(), index);
      // from_chars stops at the first character that is no digit and reports success, so "2x" is
      // caught only by the pointer test. An empty or overflowing number is caught by res.ec.
      if (res.ec != std::errc{} || res.ptr != v.data() + v.size() || index < 1 || index > 32) {
        err << "isamdump: --index needs a number from 1 to 32, not \"" << v << "\"\n";
        return kExitUsage;
      }
    } else if (const std::optional<int> answered = tools::AnswerCommonOption(a, kTool, out, err)) {
      // Arguments are handled from left to right, so an answered option ends the run at once, even
      // behind a set name.
      return *answered;
    } else if (name.empty()) {
      name = a;
    } else {
      Usage(err);
      return kExitUsage;
    }
  }
  if (name.empty()) {
    Usage(err);
    return kExitUsage;
  }
  // "Account.dat" and "Account.idx" name the set "Account".
  name = isam::FileSetNameOf(name);
  return Dump(name, index, out, err).Run();
}

}  // namespace isamdump
