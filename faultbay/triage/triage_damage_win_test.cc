// Damaged dumps and module files: the triage code and the database tool read them to a
// shorter stack and a note, or say why there is nothing to read, and never crash or
// hang. The seed is a real crash dump of a test client, written by the handler.
#include <gtest/gtest.h>
#include <string.h>

#include <chrono>
#include <iostream>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>

#include "base/strings/utf_convert.h"
#include "faultbay/client/crash_report_database_win.h"
#include "faultbay/handler/test/persistent_handler_win.h"
#include "faultbay/snapshot/minidump/test/minidump_test_builder.h"
#include "faultbay/triage/dump_triage.h"
#include "faultbay/triage/test/triage_crash_client_win.h"
#include "faultbay/util/file_writer_win.h"
#include "test/child_process.h"
#include "test/log_capture.h"
#include "tools/database_tool.h"

namespace faultbay {
namespace {

// A reader over bytes it does not own, counting what it hands out.
class BytesReader final : public FileReaderInterface {
 public:
  explicit BytesReader(const std::string* bytes) : bytes_(bytes) {}
  FileOperationResult Read(void* data, size_t size) override {
    const size_t n = position_ >= bytes_->size() ? 0 : std::min(size, bytes_->size() - position_);
    if (n) memcpy(data, bytes_->data() + position_, n);
    position_ += n;
    read_ += n;
    ++reads_;
    return static_cast<FileOperationResult>(n);
  }
  FileOffset Seek(FileOffset offset, FileSeekOrigin origin) override {
    const FileOffset base = origin == FileSeekOrigin::kBegin     ? 0
                            : origin == FileSeekOrigin::kCurrent ? static_cast<FileOffset>(position_)
                                                                 : static_cast<FileOffset>(bytes_->size());
    if (base + offset < 0) return -1;
    position_ = static_cast<size_t>(base + offset);
    return base + offset;
  }
  uint64_t bytes_read() const { return read_; }
  uint64_t reads() const { return reads_; }

 private:
  const std::string* bytes_;
  size_t position_ = 0;
  uint64_t read_ = 0;
  uint64_t reads_ = 0;
};

// The dump of one crash four calls deep, and every module file it names, in memory.
struct Seed {
  std::string dump;
  std::map<std::string, std::string> files;  // by the module path in the dump
  std::string executable_path;
};

const Seed& CrashSeed() {
  static Seed* seed = [] {
    auto* s = new Seed;
    kestrel_test::ScopedTempDir temp;
    EXPECT_TRUE(temp.ok());
    const std::wstring database = temp.path() + L"\\db";
    test::PersistentHandler handler(database);
    EXPECT_TRUE(handler.serving());
    std::optional<ReportRecord> report = test::CrashAt(handler, database, test::CrashPlace::kDeep);
    EXPECT_TRUE(report);
    if (!report) return s;
    s->dump = kestrel_test::ReadFileBytes(report->file_path).value_or("");
    BytesReader reader(&s->dump);
    MinidumpProcessReader dump;
    EXPECT_TRUE(dump.Initialize(&reader));
    for (const MinidumpModuleReader& module : dump.Modules()) {
      std::optional<std::string> bytes = kestrel_test::ReadFileBytes(UTF8ToWide(module.name()));
      if (bytes) s->files[module.name()] = std::move(*bytes);
      if (module.name().find("triage_crash_tests.exe") != std::string::npos) {
        s->executable_path = module.name();
      }
    }
    return s;
  }();
  return *seed;
}

// Serves the seed's module files, with `replace` standing in for one of them.
DumpTriage::FileOpener Opener(const std::map<std::string, std::string>* files,
                              const std::string* replaced_path = nullptr,
                              const std::string* replacement = nullptr) {
  return [=](const std::string& path) -> std::unique_ptr<FileReaderInterface> {
    if (replaced_path && path == *replaced_path) return std::make_unique<BytesReader>(replacement);
    auto it = files->find(path);
    if (it == files->end()) return nullptr;
    return std::make_unique<BytesReader>(&it->second);
  };
}

// `structured_end`: where the records end and the captured memory begins; half of the
// damage goes before it.
std::string Mutate(const std::string& seed, size_t structured_end, std::mt19937* random) {
  std::string bytes = seed;
  auto pick = [&](size_t limit) {
    return std::uniform_int_distribution<size_t>(0, limit - 1)(*random);
  };
  auto where = [&]() {
    return pick(2) ? pick(std::min(bytes.size(), structured_end)) : pick(bytes.size());
  };
  const uint64_t interesting[] = {0, 1, 8, 0x7F, 0x80, 0xFFFF, 0x7FFFFFFF, 0x80000000,
                                  0xFFFFFFFF, 0xFFFFFFFFFFFFFFFF, 0x140000000, seed.size()};
  switch (pick(5)) {
    case 0:
      for (size_t i = 1 + pick(16); i > 0; --i) bytes[where()] ^= static_cast<char>(1u << pick(8));
      break;
    case 1: {
      const uint64_t value = interesting[pick(std::size(interesting))];
      const size_t at = where() & ~size_t{3};
      if (at + 8 <= bytes.size()) memcpy(&bytes[at], &value, pick(2) ? 4 : 8);
      break;
    }
    case 2:
      bytes.resize(pick(bytes.size()));
      break;
    case 3: {  // a run of random bytes
      const size_t at = where();
      const size_t length = std::min<size_t>(1 + pick(256), bytes.size() - at);
      for (size_t i = 0; i < length; ++i) bytes[at + i] = static_cast<char>((*random)());
      break;
    }
    default: {  // a stack word that points back into the stack or into a module
      const size_t at = where() & ~size_t{7};
      const uint64_t value = pick(2) ? 0x140000000 + pick(0x100000) : at;
      if (at + 8 <= bytes.size()) memcpy(&bytes[at], &value, 8);
      break;
    }
  }
  return bytes;
}

// Reads everything the tool would show of a dump: signature and every thread's stack.
struct Outcome {
  bool readable = false;
  size_t frames = 0;
  size_t notes = 0;
  uint64_t bytes_read = 0;
};
Outcome ReadAll(const std::string& bytes, const DumpTriage::FileOpener& opener) {
  Outcome outcome;
  BytesReader reader(&bytes);
  DumpTriage triage(opener);
  outcome.readable = triage.Initialize(&reader);
  (void)triage.SignatureOrReason();
  std::vector<DumpTriage::ThreadStack> stacks = triage.Stacks(true);
  std::ostringstream text;
  triage.PrintStacks(stacks, text);
  for (const auto& stack : stacks) {
    outcome.frames += stack.frames.size();
    outcome.notes += stack.note.empty() ? 0 : 1;
  }
  outcome.bytes_read = reader.bytes_read();
  return outcome;
}

TEST(TriageDamageTest, DamagedCopiesOfACrashDump) {
  const Seed& seed = CrashSeed();
  ASSERT_FALSE(seed.dump.empty());
  const DumpTriage::FileOpener opener = Opener(&seed.files);
  const Outcome undamaged = ReadAll(seed.dump, opener);
  ASSERT_TRUE(undamaged.readable);
  ASSERT_GT(undamaged.frames, 8u);
  size_t structured_end = seed.dump.size();
  {
    BytesReader reader(&seed.dump);
    MinidumpProcessReader dump;
    ASSERT_TRUE(dump.Initialize(&reader));
    for (const auto& range : dump.MemoryRanges()) {
      structured_end = std::min<size_t>(structured_end, range.Memory.Rva);
    }
  }
  kestrel_test::LogCapture log;  // thousands of refusals
  std::mt19937 random(20270105);
  constexpr int kCopies = 1500;
  int readable = 0, with_notes = 0;
  double slowest = 0;
  for (int i = 0; i < kCopies; ++i) {
    const std::string bytes = Mutate(seed.dump, structured_end, &random);
    const auto start = std::chrono::steady_clock::now();
    const Outcome outcome = ReadAll(bytes, opener);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    slowest = std::max(slowest, seconds);
    readable += outcome.readable;
    with_notes += outcome.notes > 0;
    // Stacks are cached per captured range: the walk reads each range once, and the
    // reader's own tables at most twice the file.
    ASSERT_LE(outcome.bytes_read, 3 * bytes.size() + 65536) << "copy " << i;
    ASSERT_LT(seconds, 10.0) << "copy " << i;
  }
  std::cout << "records end at " << structured_end << " of " << seed.dump.size() << "; "
            << readable << " of " << kCopies << " damaged copies readable, " << with_notes
            << " with a stack that ended early; slowest " << slowest << " s\n";
  EXPECT_GT(readable, 0);
  EXPECT_LT(readable, kCopies);
}

// The minidump reader's own robustness seed: a dump built by hand with every stream the
// reader knows (threads, memory, modules, an exception), damaged the same ways.
TEST(TriageDamageTest, DamagedCopiesOfTheReadersHandBuiltDump) {
  const std::string seed = test::MinidumpTestBuilder::CompleteDump();
  const std::map<std::string, std::string> no_files;
  const DumpTriage::FileOpener opener = Opener(&no_files);
  ASSERT_TRUE(ReadAll(seed, opener).readable);
  kestrel_test::LogCapture log;
  std::mt19937 random(20240601);
  int readable = 0;
  for (int i = 0; i < 3000; ++i) {
    const std::string bytes = Mutate(seed, seed.size(), &random);
    const Outcome outcome = ReadAll(bytes, opener);
    readable += outcome.readable;
    ASSERT_LE(outcome.bytes_read, 3 * bytes.size() + 65536) << "copy " << i;
  }
  std::cout << readable << " of 3000 damaged copies readable\n";
  EXPECT_LT(readable, 3000);
}

TEST(TriageDamageTest, TruncatedAndDamagedModuleFiles) {
  const Seed& seed = CrashSeed();
  ASSERT_FALSE(seed.executable_path.empty());
  const std::string& original = seed.files.at(seed.executable_path);
  BytesReader reader(&seed.dump);
  DumpTriage whole(Opener(&seed.files));
  ASSERT_TRUE(whole.Initialize(&reader));
  const std::vector<DumpTriage::ThreadStack> expected = whole.Stacks(false);
  ASSERT_GT(expected[0].frames.size(), 4u);

  // Where the last section's bytes end: a file cut anywhere before is cut short.
  PeHeaderFacts facts;
  std::string why;
  ASSERT_TRUE(ReadPeHeaderFacts(
      [](void* context, uint32_t offset, void* data, size_t size) {
        const std::string& file = *static_cast<const std::string*>(context);
        if (offset > file.size() || size > file.size() - offset) return false;
        memcpy(data, file.data() + offset, size);
        return true;
      },
      const_cast<std::string*>(&original), &facts, &why))
      << why;
  uint64_t sections_end = 0;
  for (const auto& section : facts.sections) {
    sections_end = std::max<uint64_t>(sections_end, uint64_t{section.raw_offset} + section.raw_size);
  }
  ASSERT_LE(sections_end, original.size());
  std::vector<std::string> copies;
  for (size_t length : {size_t{0}, size_t{1}, size_t{0x3C}, size_t{0x40}, size_t{0x100},
                        size_t{0x400}, size_t{0x1000}, original.size() / 2,
                        static_cast<size_t>(sections_end - 1)}) {
    copies.push_back(original.substr(0, length));
  }
  std::mt19937 random(42);
  for (int i = 0; i < 200; ++i) copies.push_back(Mutate(original, 0x1000, &random));
  int same = 0, shorter = 0;
  for (size_t i = 0; i < copies.size(); ++i) {
    SCOPED_TRACE("copy " + std::to_string(i));
    BytesReader dump(&seed.dump);
    DumpTriage triage(Opener(&seed.files, &seed.executable_path, &copies[i]));
    ASSERT_TRUE(triage.Initialize(&dump));
    const std::vector<DumpTriage::ThreadStack> stacks = triage.Stacks(true);
    ASSERT_FALSE(stacks.empty());
    ASSERT_FALSE(stacks[0].frames.empty());
    // The faulting frame comes from the registers, whatever the file holds.
    EXPECT_EQ(stacks[0].frames[0].instruction, expected[0].frames[0].instruction);
    bool identical = stacks[0].frames.size() == expected[0].frames.size();
    for (size_t f = 0; identical && f < stacks[0].frames.size(); ++f) {
      identical = stacks[0].frames[f].instruction == expected[0].frames[f].instruction;
    }
    same += identical;
    shorter += stacks[0].frames.size() < expected[0].frames.size();
    if (i < 9) {
      // A truncated file is refused (its headers or its size don't match the module
      // record), and the dump holds no image of the executable: no unwind data for it.
      EXPECT_EQ(triage.unwind_sources()[0].rfind("none", 0), 0u) << triage.unwind_sources()[0];
    }
  }
  std::cout << same << " of " << copies.size() << " damaged module files gave the same stack, "
            << shorter << " a shorter one\n";
}

// `dump` with one more captured range: `image` at `base`. The bytes go at the end of the
// file, with a new memory list after them that the directory then names.
std::string WithCapturedRange(const std::string& dump, uint64_t base, const std::string& image) {
  std::string bytes = dump;
  MinidumpHeader header;
  memcpy(&header, bytes.data(), sizeof(header));
  for (uint32_t i = 0; i < header.NumberOfStreams; ++i) {
    const size_t at = header.StreamDirectoryRva + i * sizeof(MinidumpDirectory);
    MinidumpDirectory entry;
    memcpy(&entry, &bytes[at], sizeof(entry));
    if (entry.StreamType != kMinidumpStreamTypeMemoryList) continue;
    uint32_t count;
    memcpy(&count, &bytes[entry.Location.Rva], 4);
    std::string descriptors = bytes.substr(entry.Location.Rva + 4, count * 16);
    bytes.resize((bytes.size() + 15) & ~size_t{15});
    const uint32_t image_rva = static_cast<uint32_t>(bytes.size());
    bytes += image;
    MinidumpMemoryDescriptor added{base, {static_cast<uint32_t>(image.size()), image_rva}};
    descriptors.append(reinterpret_cast<const char*>(&added), sizeof(added));
    ++count;
    entry.Location = {static_cast<uint32_t>(4 + descriptors.size()),
                      static_cast<uint32_t>(bytes.size())};
    bytes.append(reinterpret_cast<const char*>(&count), 4);
    bytes += descriptors;
    memcpy(&bytes[at], &entry, sizeof(entry));
  }
  return bytes;
}

// The image a loader makes of `file`: headers and each section's bytes at its RVA.
std::string LoadedImage(const std::string& file, const PeHeaderFacts& facts) {
  std::string image(facts.size_of_image, '\0');
  memcpy(image.data(), file.data(), std::min<size_t>(facts.size_of_headers, file.size()));
  for (const auto& section : facts.sections) {
    const size_t size = std::min<size_t>(section.raw_size, section.virtual_size);
    if (section.virtual_address + size > image.size() || section.raw_offset + size > file.size()) {
      continue;
    }
    memcpy(&image[section.virtual_address], file.data() + section.raw_offset, size);
  }
  return image;
}

bool ReadFromString(void* context, uint32_t offset, void* data, size_t size) {
  const std::string& file = *static_cast<const std::string*>(context);
  if (offset > file.size() || size > file.size() - offset) return false;
  memcpy(data, file.data() + offset, size);
  return true;
}

// A module whose file is gone, but whose image the dump captured: its unwind data comes
// from the dump, and the stack is the same as from the file.
TEST(TriageDamageTest, UnwindDataFromTheImageInTheDump) {
  const Seed& seed = CrashSeed();
  ASSERT_FALSE(seed.executable_path.empty());
  const std::string& file = seed.files.at(seed.executable_path);
  PeHeaderFacts facts;
  std::string why;
  ASSERT_TRUE(ReadPeHeaderFacts(&ReadFromString, const_cast<std::string*>(&file), &facts, &why))
      << why;
  BytesReader reader(&seed.dump);
  DumpTriage from_file(Opener(&seed.files));
  ASSERT_TRUE(from_file.Initialize(&reader));
  uint64_t base = 0;
  size_t index = 0;
  for (size_t i = 0; i < from_file.dump().Modules().size(); ++i) {
    if (from_file.dump().Modules()[i].name() == seed.executable_path) {
      base = from_file.dump().Modules()[i].base_address();
      index = i;
    }
  }
  ASSERT_NE(base, 0u);
  const std::vector<DumpTriage::ThreadStack> expected = from_file.Stacks(false);

  const std::string dump = WithCapturedRange(seed.dump, base, LoadedImage(file, facts));
  std::map<std::string, std::string> without_executable = seed.files;
  without_executable.erase(seed.executable_path);
  BytesReader dump_reader(&dump);
  DumpTriage from_dump(Opener(&without_executable));
  ASSERT_TRUE(from_dump.Initialize(&dump_reader));
  const std::vector<DumpTriage::ThreadStack> stacks = from_dump.Stacks(false);
  EXPECT_EQ(from_dump.unwind_sources()[index], "dump");
  ASSERT_EQ(stacks[0].frames.size(), expected[0].frames.size()) << stacks[0].note;
  size_t from_the_dump = 0;
  for (size_t f = 0; f < stacks[0].frames.size(); ++f) {
    EXPECT_EQ(stacks[0].frames[f].instruction, expected[0].frames[f].instruction) << f;
    if (stacks[0].frames[f].method == FrameMethod::kUnwindDump) ++from_the_dump;
  }
  // Every frame of the executable below the faulting one was unwound from the dump.
  EXPECT_GE(from_the_dump, 5u);

  // Without the captured image, the executable has no unwind data at all: its frames
  // are found by scanning, and marked so.
  DumpTriage neither(Opener(&without_executable));
  BytesReader plain(&seed.dump);
  ASSERT_TRUE(neither.Initialize(&plain));
  const std::vector<DumpTriage::ThreadStack> scanned = neither.Stacks(false);
  EXPECT_EQ(neither.unwind_sources()[index].rfind("none (file: file not found; dump: ", 0), 0u)
      << neither.unwind_sources()[index];
  ASSERT_GE(scanned[0].frames.size(), 2u) << scanned[0].note;
  EXPECT_EQ(scanned[0].frames[1].method, FrameMethod::kScan);
}

// Adds a report holding `bytes` as its dump; returns its UUID text.
std::string AddReport(CrashReportDatabase* db, const std::string& bytes) {
  std::unique_ptr<ReportDraft> draft;
  EXPECT_EQ(db->PrepareNewCrashReport(&draft), DatabaseStatus::kOk);
  if (!draft) return "";
  EXPECT_TRUE(bytes.empty() || draft->DumpWriter()->Write(bytes.data(), bytes.size()));
  UUID uuid;
  EXPECT_EQ(db->FinishedWritingCrashReport(std::move(draft), &uuid), DatabaseStatus::kOk);
  return uuid.ToString();
}

TEST(TriageDamageTest, ToolSaysWhyADumpCannotBeRead) {
  const Seed& seed = CrashSeed();
  ASSERT_FALSE(seed.dump.empty());
  kestrel_test::ScopedTempDir temp;
  ASSERT_TRUE(temp.ok());
  const std::wstring database = temp.path() + L"\\db";
  std::unique_ptr<CrashReportDatabaseWin> db = CrashReportDatabaseWin::Open(database, true);
  ASSERT_TRUE(db);
  // The dump without its exception stream: the directory entry's type becomes unused.
  std::string no_exception = seed.dump;
  {
    MinidumpHeader header;
    memcpy(&header, no_exception.data(), sizeof(header));
    for (uint32_t i = 0; i < header.NumberOfStreams; ++i) {
      const size_t at = header.StreamDirectoryRva + i * sizeof(MinidumpDirectory);
      uint32_t type;
      memcpy(&type, &no_exception[at], 4);
      if (type == kMinidumpStreamTypeException) {
        type = 0xFFFF;
        memcpy(&no_exception[at], &type, 4);
      }
    }
  }
  struct Case {
    const char* name;
    std::string bytes;
    const char* reason;
  };
  const Case cases[] = {
      {"empty", "", "(dump file is empty)"},
      {"not a dump", "this is no minidump at all", "(not a minidump)"},
      {"cut after its directory", seed.dump.substr(0, 200),
       "(damaged dump (refused by the minidump reader))"},
      {"no exception stream", no_exception, "(no exception record)"},
      {"whole", seed.dump, "0xc0000005 triage_crash_tests.exe "},
  };
  std::vector<std::string> uuids;
  for (const Case& c : cases) uuids.push_back(AddReport(db.get(), c.bytes));
  db.reset();
  std::vector<std::wstring> argv = {L"faultbay_database_tool", L"--database=" + database};
  auto run = [&](std::vector<std::wstring> args, int* code) {
    std::vector<std::wstring> all = argv;
    all.insert(all.end(), args.begin(), args.end());
    std::ostringstream out, err;
    kestrel_test::LogCapture log;
    *code = tools::RunDatabaseTool(all, out, err);
    return out.str();
  };
  int code = -1;
  const std::string listed = run({L"list"}, &code);
  EXPECT_EQ(code, 0);
  const std::string grouped = run({L"signatures"}, &code);
  EXPECT_EQ(code, 0);
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    const size_t row = listed.find(uuids[i]);
    ASSERT_NE(row, std::string::npos) << listed;
    EXPECT_NE(listed.substr(row, listed.find('\n', row) - row).find(cases[i].reason),
              std::string::npos)
        << listed;
    EXPECT_NE(grouped.find(cases[i].reason), std::string::npos) << grouped;
    std::string shown = run({L"show", UTF8ToWide(uuids[i])}, &code);
    EXPECT_EQ(code, 0);
    EXPECT_NE(shown.find(std::string("Signature            ") + cases[i].reason),
              std::string::npos)
        << shown;
  }
  EXPECT_NE(grouped.find("Signatures (5 reports, 5 signatures)"), std::string::npos) << grouped;
}

}  // namespace
}  // namespace faultbay
