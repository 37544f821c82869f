// Encoding and decoding of the metadata file's bytes.
#include "faultbay/client/metadata_file_format.h"

#include <string.h>

#include <algorithm>

#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "base/logging.h"
#include "zlib.h"

namespace faultbay {

// Compares only magic, version and the record count; the reserved bytes are not looked at.
// DecodeMetadataImage calls this before it multiplies the count by the record size.
bool ValidateMetadataHeader(const MetadataFileHeader& header) {
  if (header.magic != MetadataFileHeader::kMagic ||
      header.version != MetadataFileHeader::kVersion) {
    LOG(ERROR) << "unexpected header";
    return false;
  }
  // The cap is 4294967295 / 56 = 76695844 records, whose 4294967264 bytes still fit in 32 bits, so
  // the later size product can't wrap even where size_t is 32 bits wide.
  if (header.num_records > kMaxMetadataRecords) {
    LOG(ERROR) << "record size out of range";
    return false;
  }
  return true;
}

std::string LeaseOwner::ToText() const {
  return absl::StrCat(process_id, " ", process_creation_time, " ", lease_time);
}

// Parses into a local and assigns `*this` only at the end, so a failed parse leaves the object as
// it was. StrSplit keeps empty pieces, so "12  34 56" with a doubled space gives four parts and is
// refused.
bool LeaseOwner::FromText(std::string_view text) {
  std::vector<absl::string_view> parts =
      absl::StrSplit(absl::string_view(text.data(), text.size()), ' ');
  if (parts.size() != 3) return false;
  // SimpleAtoi accepts signs and surrounding blanks; the stored form has neither
  // (except the lease time's sign).
  auto digits = [](absl::string_view s, bool allow_minus) {
    // `s` is a copy of the view, so dropping the minus here leaves the sign in parts[2] for
    // SimpleAtoi to read.
    if (allow_minus && !s.empty() && s[0] == '-') s.remove_prefix(1);
    // Twenty digits is the length of the largest uint64_t, 18446744073709551615. The range of each
    // field is left to SimpleAtoi: 4294967296 passes this check as a process id but then fails to
    // convert to 32 bits.
    if (s.empty() || s.size() > 20) return false;
    for (char c : s) {
      if (c < '0' || c > '9') return false;
    }
    return true;
  };
  LeaseOwner parsed;
  if (!digits(parts[0], false) || !digits(parts[1], false) || !digits(parts[2], true) ||
      !absl::SimpleAtoi(parts[0], &parsed.process_id) ||
      !absl::SimpleAtoi(parts[1], &parsed.process_creation_time) ||
      !absl::SimpleAtoi(parts[2], &parsed.lease_time)) {
    return false;
  }
  *this = parsed;
  return true;
}

bool IsValidStoredFileName(std::string_view name) {
  // "." and ".." contain none of the characters refused below, yet they name directories, so they
  // need their own test.
  if (name.empty() || name == "." || name == "..") return false;
  for (char c : name) {
    // Separators, drive and stream colons, and the characters Windows refuses in
    // names (control characters included).
    if (c == '\\' || c == '/' || c == ':' || c == '*' || c == '?' || c == '"' ||
        c == '<' || c == '>' || c == '|' || static_cast<unsigned char>(c) < 0x20) {
      return false;
    }
  }
  return true;
}

// Works in two tiers: the checks before the loop fail the whole call, while those inside it skip
// one record. Results gather in a local vector and reach `entries` only at the end. On success,
// the entries returned plus the skipped count equal num_records.
bool DecodeMetadataRecords(const MetadataFileHeader& header, std::string_view records,
                           std::string_view string_table,
                           std::vector<MetadataEntry>* entries, size_t* damaged) {
  entries->clear();
  if (damaged) *damaged = 0;
  // Must come before the string table check: EncodeMetadata writes an empty table for zero
  // records, which that check would reject.
  if (header.num_records == 0) return true;
  if (records.size() != header.num_records * sizeof(MetadataFileRecord)) {
    LOG(ERROR) << "failed to read records";
    return false;
  }
  // This last NUL bounds every string read below: an index inside the table finds a terminator at
  // or before the table's end.
  if (string_table.empty() || string_table.back() != '\0') {
    LOG(ERROR) << "bad string table";
    return false;
  }
  std::vector<MetadataEntry> decoded;
  // Reserved only after the size check, so the count is already backed by real record bytes.
  decoded.reserve(header.num_records);
  size_t skipped = 0;
  for (uint32_t i = 0; i < header.num_records; ++i) {
    MetadataFileRecord record;
    memcpy(&record, records.data() + i * sizeof(record), sizeof(record));
    // One damaged record costs that record only: the others stay. The database
    // rebuilds the skipped record's report from its dump file (and keeps the damaged
    // file aside) before it writes the file again.
    if (record.file_name_index >= string_table.size() ||
        record.id_index >= string_table.size()) {
      LOG(ERROR) << "invalid string table index in record " << i;
      ++skipped;
      continue;
    }
    MetadataEntry entry;
    entry.uuid = record.uuid;
    // The table ends with a NUL, so both strings are terminated inside it.
    entry.file_name = std::string(string_table.data() + record.file_name_index);
    // An index that lands on a NUL gives an empty string, which is valid for a server id, while an
    // empty file name is refused just below.
    entry.server_id = std::string(string_table.data() + record.id_index);
    if (!IsValidStoredFileName(entry.file_name)) {
      LOG(ERROR) << "invalid file name in record " << i;
      ++skipped;
      continue;
    }
    // Tested on the raw number before the cast to ReportState; 3 is the first value refused.
    if (record.state > static_cast<uint32_t>(ReportState::kCompleted)) {
      LOG(ERROR) << "unknown report state " << record.state << " in record " << i;
      ++skipped;
      continue;
    }
    entry.creation_time = record.creation_time;
    entry.last_attempt_time = record.last_attempt_time;
    entry.attempt_count = record.attempt_count;
    entry.state = static_cast<ReportState>(record.state);
    entry.uploaded = (record.attributes & MetadataFileRecord::kAttributeUploaded) != 0;
    entry.requested_by_user =
        (record.attributes & MetadataFileRecord::kAttributeUploadExplicitlyRequested) != 0;
    // The attribute bit counts only in the uploading state; with another state it is ignored and
    // has_lease_owner stays false.
    if (entry.state == ReportState::kUploading &&
        (record.attributes & MetadataFileRecord::kAttributeLeaseOwner)) {
      // lease_index is checked here, apart from the other two indexes, because a bad one costs the
      // owner and not the record.
      if (record.lease_index < string_table.size() &&
          entry.lease_owner.FromText(string_table.data() + record.lease_index)) {
        entry.has_lease_owner = true;
      } else {
        // Kept as a lease without an owner, which the database recovers at once.
        LOG(ERROR) << "invalid lease owner in record " << i;
        entry.lease_owner = LeaseOwner();
      }
    }
    decoded.push_back(std::move(entry));
  }
  *entries = std::move(decoded);
  if (damaged) *damaged = skipped;
  return true;
}

// Records are filled in place while the string table grows, each index being the table's size just
// before its string is appended. For a first entry with file name "a.dmp" and an empty id,
// file_name_index is 0, id_index is 6, and the next string starts at 7.
EncodedMetadata EncodeMetadata(const std::vector<MetadataEntry>& entries) {
  EncodedMetadata out;
  out.header.num_records = static_cast<uint32_t>(entries.size());
  out.records.resize(entries.size() * sizeof(MetadataFileRecord));
  for (size_t i = 0; i < entries.size(); ++i) {
    const MetadataEntry& entry = entries[i];
    MetadataFileRecord record;
    record.uuid = entry.uuid;
    record.file_name_index = static_cast<uint32_t>(out.string_table.size());
    // The length runs to the first NUL, plus one to store the terminator, so each string adds
    // exactly one NUL to the table.
    out.string_table.append(entry.file_name.c_str(), strlen(entry.file_name.c_str()) + 1);
    record.id_index = static_cast<uint32_t>(out.string_table.size());
    out.string_table.append(entry.server_id.c_str(), strlen(entry.server_id.c_str()) + 1);
    record.creation_time = entry.creation_time;
    record.last_attempt_time = entry.last_attempt_time;
    record.attempt_count = entry.attempt_count;
    record.state = static_cast<uint32_t>(entry.state);
    record.attributes =
        (entry.uploaded ? MetadataFileRecord::kAttributeUploaded : 0) |
        (entry.requested_by_user ? MetadataFileRecord::kAttributeUploadExplicitlyRequested
                                 : 0);
    // The same condition as in DecodeMetadataRecords: an owner held by an entry in another state
    // is not written.
    if (entry.state == ReportState::kUploading && entry.has_lease_owner) {
      record.attributes |= MetadataFileRecord::kAttributeLeaseOwner;
      record.lease_index = static_cast<uint32_t>(out.string_table.size());
      const std::string owner = entry.lease_owner.ToText();
      out.string_table.append(owner.c_str(), owner.size() + 1);
    }
    memcpy(&out.records[i * sizeof(record)], &record, sizeof(record));
  }
  return out;
}

std::string EncodeMetadataImage(const std::vector<MetadataEntry>& entries) {
  EncodedMetadata encoded = EncodeMetadata(entries);
  std::string image(reinterpret_cast<const char*>(&encoded.header), sizeof(encoded.header));
  image += encoded.records;
  image += encoded.string_table;
  return image;
}

// Splits the image by the header's count: with one record, the records take bytes 16 to 71 and the
// string table is everything from 72 on. `entries` is cleared first, so a false return leaves it
// empty.
bool DecodeMetadataImage(std::string_view image, std::vector<MetadataEntry>* entries,
                         size_t* damaged) {
  entries->clear();
  if (damaged) *damaged = 0;
  // Only a length of zero means no reports; 1 to 15 bytes is a cut header and fails below.
  if (image.empty()) return true;
  MetadataFileHeader header;
  if (image.size() < sizeof(header)) {
    LOG(ERROR) << "failed to read header";
    return false;
  }
  memcpy(&header, image.data(), sizeof(header));
  if (!ValidateMetadataHeader(header)) return false;
  if (header.num_records == 0) return true;
  size_t records_size = static_cast<size_t>(header.num_records) * sizeof(MetadataFileRecord);
  // The subtraction can't go below zero because the header's size was checked above.
  if (image.size() - sizeof(header) < records_size) {
    LOG(ERROR) << "failed to read records";
    return false;
  }
  return DecodeMetadataRecords(header, image.substr(sizeof(header), records_size),
                               image.substr(sizeof(header) + records_size), entries, damaged);
}

// zlib takes its length as a uInt, so larger input goes in pieces of at most 1 GiB, each
// continuing from the previous CRC; 2.5 GiB takes three rounds. The result equals that of a single
// pass, and empty input gives 0.
uint32_t MetadataCrc(std::string_view bytes) {
  uLong crc = crc32(0L, Z_NULL, 0);
  const Bytef* data = reinterpret_cast<const Bytef*>(bytes.data());
  size_t left = bytes.size();
  while (left > 0) {
    uInt chunk = static_cast<uInt>(std::min<size_t>(left, 1u << 30));
    crc = crc32(crc, data, chunk);
    data += chunk;
    left -= chunk;
  }
  return static_cast<uint32_t>(crc);
}

// Only the size and CRC of `base` are stored, enough to recognise the file being replaced but not
// to restore it.
std::string EncodeMetadataJournal(std::string_view image, std::string_view base) {
  MetadataJournalHeader header;
  header.image_size = image.size();
  header.image_crc = MetadataCrc(image);
  header.base_crc = MetadataCrc(base);
  header.base_size = base.size();
  std::string out(reinterpret_cast<const char*>(&header), sizeof(header));
  out.append(image.data(), image.size());
  return out;
}

// The outputs may be filled in even when the result is false, so use them only after true.
// base_crc and base_size are handed back without being compared to anything here.
bool DecodeMetadataJournal(std::string_view bytes, MetadataJournalHeader* header,
                           std::string_view* image) {
  if (bytes.size() < sizeof(*header)) return false;
  memcpy(header, bytes.data(), sizeof(*header));
  // The size must match exactly, so trailing bytes are refused as well as missing ones.
  if (header->magic != MetadataJournalHeader::kMagic ||
      header->version != MetadataJournalHeader::kVersion ||
      header->image_size != bytes.size() - sizeof(*header)) {
    return false;
  }
  *image = bytes.substr(sizeof(*header));
  // The CRC covers the image alone, not the header's own fields.
  return MetadataCrc(*image) == header->image_crc;
}

}  // namespace faultbay
