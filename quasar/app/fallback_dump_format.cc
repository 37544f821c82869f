// The fallback dump's changes to the system writer's file (see fallback_dump_format.h).
#include "quasar/app/fallback_dump_format.h"

#include <stddef.h>
#include <string.h>

#include <utility>
#include <vector>

#include "faultbay/minidump_format/minidump_extensions.h"
#include "faultbay/minidump_format/minidump_format.h"

namespace quasar {

namespace {

using faultbay::FileOffset;
using faultbay::FileReaderInterface;
using faultbay::FileSeekOrigin;
using faultbay::FileWriterInterface;
using faultbay::MinidumpDirectory;
using faultbay::MinidumpFaultbayInfo;
using faultbay::MinidumpHeader;

constexpr uint32_t kMinidumpSignature = 0x504D444D;  // "MDMP"
constexpr uint32_t kUnusedStream = 0;

// The header and the whole directory, checked against the file's size.
struct Directory {
  MinidumpHeader header;
  // In file order, one element for each stream the header counts, unused slots included.
  std::vector<MinidumpDirectory> entries;
};

// Checks everything before it allocates: the count comes from the file, so the vector is sized
// only once the whole directory is known to fit. With a 32-byte header and 12-byte entries, 3
// streams at offset 32 need a file of at least 68 bytes.
[[nodiscard]] bool ReadDirectory(FileReaderInterface* reader, Directory* directory) {
  const FileOffset size = reader->Seek(0, FileSeekOrigin::kEnd);
  // A failed seek gives a negative offset; the signed comparison turns that away along with files
  // that are too short.
  if (size < static_cast<FileOffset>(sizeof(MinidumpHeader))) return false;
  if (!reader->SeekSet(0) || !reader->ReadExactly(&directory->header, sizeof(MinidumpHeader)))
    return false;
  const MinidumpHeader& header = directory->header;
  if (header.Signature != kMinidumpSignature || header.NumberOfStreams == 0) return false;
  // The product is 64-bit so that a huge count cannot wrap. Below, the offset is compared with the
  // size first, which keeps the subtraction from going below zero.
  const uint64_t directory_size =
      static_cast<uint64_t>(header.NumberOfStreams) * sizeof(MinidumpDirectory);
  // A directory that overlaps the header would be overwritten when the header is
  // written back.
  if (header.StreamDirectoryRva < sizeof(MinidumpHeader) ||
      header.StreamDirectoryRva > static_cast<uint64_t>(size) ||
      directory_size > static_cast<uint64_t>(size) - header.StreamDirectoryRva) {
    return false;
  }
  directory->entries.resize(header.NumberOfStreams);
  return reader->SeekSet(header.StreamDirectoryRva) &&
         reader->ReadExactly(directory->entries.data(), directory_size);
}

// Shifts fix the byte order whatever the host's: 0x01020304 is appended as 04 03 02 01.
void AppendUint32(std::string* bytes, uint32_t value) {
  const unsigned char little_endian[4] = {
      static_cast<unsigned char>(value), static_cast<unsigned char>(value >> 8),
      static_cast<unsigned char>(value >> 16), static_cast<unsigned char>(value >> 24)};
  bytes->append(reinterpret_cast<const char*>(little_endian), sizeof(little_endian));
}

}  // namespace

uint32_t FallbackDumpType(std::string_view channel) {
  // Prefix matches, case-sensitive: "canary-x" and "dev-m" count too, and an empty or shorter name
  // simply does not match.
  const bool prerelease = channel.substr(0, 6) == "canary" || channel.substr(0, 3) == "dev";
  return prerelease ? kFallbackDumpType | kMiniDumpWithIndirectlyReferencedMemory
                    : kFallbackDumpType;
}

// Compacts the directory in place, keeping the order of the used entries. Of 5 entries with 2
// unused, 3 are written at the old offset and the last 2 slots stay in the file, outside the new
// count. False may also come after the directory was already rewritten.
bool TidyMinidumpDirectory(FileReaderInterface* reader, FileWriterInterface* writer) {
  Directory directory;
  if (!ReadDirectory(reader, &directory)) return false;
  std::vector<MinidumpDirectory> used;
  used.reserve(directory.entries.size());
  for (const MinidumpDirectory& entry : directory.entries) {
    if (entry.StreamType != kUnusedStream) used.push_back(entry);
  }
  MinidumpHeader header = directory.header;
  header.Version = kFallbackDumpVersion;
  // The count cannot grow; the vector's size fits the 32-bit field it came from.
  header.NumberOfStreams = static_cast<uint32_t>(used.size());
  // With no used entry the directory is left alone and the header gets a count of 0, which
  // ReadDirectory refuses on a later call.
  if (!writer->SeekSet(header.StreamDirectoryRva) ||
      (!used.empty() && !writer->Write(used.data(), used.size() * sizeof(MinidumpDirectory)))) {
    return false;
  }
  return writer->SeekSet(0) && writer->Write(&header, sizeof(header));
}

bool AppendFallbackDictionary(FileReaderInterface* reader, FileWriterInterface* writer,
                              const FallbackAnnotations& annotations) {
  // The old end of the file is where the new bytes go and the base of every RVA computed below.
  const FileOffset end = reader->Seek(0, FileSeekOrigin::kEnd);
  if (end < 0 || static_cast<uint64_t>(end) > UINT32_MAX) return false;

  Directory directory;
  if (!ReadDirectory(reader, &directory)) return false;
  const MinidumpDirectory* info_entry = nullptr;
  // The first matching stream wins; later duplicates are ignored.
  for (const MinidumpDirectory& entry : directory.entries) {
    if (entry.StreamType == faultbay::kMinidumpStreamTypeFaultbayInfo) {
      info_entry = &entry;
      break;
    }
  }
  if (!info_entry || info_entry->Location.DataSize != sizeof(MinidumpFaultbayInfo) ||
      info_entry->Location.Rva == 0) {
    return false;
  }
  const uint32_t info_rva = info_entry->Location.Rva;
  // The record is written back in place: over the header or the directory it would
  // overwrite them.
  const uint64_t info_end = uint64_t{info_rva} + sizeof(MinidumpFaultbayInfo);
  const uint64_t directory_begin = directory.header.StreamDirectoryRva;
  const uint64_t directory_end =
      directory_begin + uint64_t{directory.header.NumberOfStreams} * sizeof(MinidumpDirectory);
  // Half-open ranges: with a directory from 32 to 68, a record at 68 passes and one at 60 is
  // refused.
  if (info_rva < sizeof(MinidumpHeader) ||
      (info_rva < directory_end && info_end > directory_begin)) {
    return false;
  }
  // Read whole, so that writing it back changes only the dictionary's location.
  MinidumpFaultbayInfo info;
  if (!reader->SeekSet(info_rva) || !reader->ReadExactly(&info, sizeof(info)) ||
      info.version != faultbay::kMinidumpFaultbayInfoVersion) {
    return false;
  }

  // The strings, then the dictionary: {count, {key RVA, value RVA} x count}.
  std::string bytes;
  std::vector<std::pair<uint64_t, uint64_t>> entries;
  // With end 1000, "prod" = "Quasar" puts the key at 1000 (4 + 4 bytes), the value at 1008 (4 + 6)
  // and the dictionary at 1018, holding 1, 1000, 1008.
  for (const auto& [key, value] : annotations) {
    if (value.empty()) continue;
    if (key.size() > UINT32_MAX || value.size() > UINT32_MAX) return false;
    const uint64_t key_rva = static_cast<uint64_t>(end) + bytes.size();
    AppendUint32(&bytes, static_cast<uint32_t>(key.size()));
    bytes += key;
    const uint64_t value_rva = static_cast<uint64_t>(end) + bytes.size();
    AppendUint32(&bytes, static_cast<uint32_t>(value.size()));
    bytes += value;
    entries.emplace_back(key_rva, value_rva);
  }
  const uint64_t dictionary_rva = static_cast<uint64_t>(end) + bytes.size();
  // Counts the pairs kept, not the annotations given; with none left, a dictionary of just a zero
  // count is still written.
  AppendUint32(&bytes, static_cast<uint32_t>(entries.size()));
  // These casts may cut an offset that is too large, but the check after the loop then returns
  // before anything is written.
  for (const auto& [key_rva, value_rva] : entries) {
    AppendUint32(&bytes, static_cast<uint32_t>(key_rva));
    AppendUint32(&bytes, static_cast<uint32_t>(value_rva));
  }
  // Every RVA written must be a 32-bit file offset.
  if (static_cast<uint64_t>(end) + bytes.size() > UINT32_MAX) return false;

  // The data goes in before the record that points to it, so a failed append leaves the record
  // with its old location.
  if (!writer->SeekSet(end) || !writer->Write(bytes.data(), bytes.size())) return false;
  info.simple_dictionary.DataSize = static_cast<uint32_t>(4 + 8 * entries.size());
  info.simple_dictionary.Rva = static_cast<uint32_t>(dictionary_rva);
  return writer->SeekSet(info_rva) && writer->Write(&info, sizeof(info));
}

}  // namespace quasar
