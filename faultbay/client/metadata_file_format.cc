// Encoding and decoding of the metadata file's bytes.
#include "faultbay/client/metadata_file_format.h"

#include <string.h>

#include "base/logging.h"

namespace faultbay {

bool ValidateMetadataHeader(const MetadataFileHeader& header) {
  if (header.magic != MetadataFileHeader::kMagic ||
      header.version != MetadataFileHeader::kVersion) {
    LOG(ERROR) << "unexpected header";
    return false;
  }
  if (header.num_records > kMaxMetadataRecords) {
    LOG(ERROR) << "record size out of range";
    return false;
  }
  return true;
}

bool IsValidStoredFileName(std::string_view name) {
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

bool DecodeMetadataRecords(const MetadataFileHeader& header, std::string_view records,
                           std::string_view string_table,
                           std::vector<MetadataEntry>* entries) {
  entries->clear();
  if (header.num_records == 0) return true;
  if (records.size() != header.num_records * sizeof(MetadataFileRecord)) {
    LOG(ERROR) << "failed to read records";
    return false;
  }
  if (string_table.empty() || string_table.back() != '\0') {
    LOG(ERROR) << "bad string table";
    return false;
  }
  std::vector<MetadataEntry> decoded;
  decoded.reserve(header.num_records);
  for (uint32_t i = 0; i < header.num_records; ++i) {
    MetadataFileRecord record;
    memcpy(&record, records.data() + i * sizeof(record), sizeof(record));
    if (record.file_name_index >= string_table.size() ||
        record.id_index >= string_table.size()) {
      LOG(ERROR) << "invalid string table index";
      return false;
    }
    MetadataEntry entry;
    entry.uuid = record.uuid;
    // The table ends with a NUL, so both strings are terminated inside it.
    entry.file_name = std::string(string_table.data() + record.file_name_index);
    entry.server_id = std::string(string_table.data() + record.id_index);
    if (!IsValidStoredFileName(entry.file_name)) {
      LOG(ERROR) << "invalid file name";
      return false;
    }
    entry.creation_time = record.creation_time;
    entry.last_attempt_time = record.last_attempt_time;
    entry.attempt_count = record.attempt_count;
    entry.state = static_cast<ReportState>(record.state);
    entry.uploaded = (record.attributes & MetadataFileRecord::kAttributeUploaded) != 0;
    entry.requested_by_user =
        (record.attributes & MetadataFileRecord::kAttributeUploadExplicitlyRequested) != 0;
    decoded.push_back(std::move(entry));
  }
  *entries = std::move(decoded);
  return true;
}

EncodedMetadata EncodeMetadata(const std::vector<MetadataEntry>& entries) {
  EncodedMetadata out;
  out.header.num_records = static_cast<uint32_t>(entries.size());
  out.records.resize(entries.size() * sizeof(MetadataFileRecord));
  for (size_t i = 0; i < entries.size(); ++i) {
    const MetadataEntry& entry = entries[i];
    MetadataFileRecord record;
    record.uuid = entry.uuid;
    record.file_name_index = static_cast<uint32_t>(out.string_table.size());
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

bool DecodeMetadataImage(std::string_view image, std::vector<MetadataEntry>* entries) {
  entries->clear();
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
  if (image.size() - sizeof(header) < records_size) {
    LOG(ERROR) << "failed to read records";
    return false;
  }
  return DecodeMetadataRecords(header, image.substr(sizeof(header), records_size),
                               image.substr(sizeof(header) + records_size), entries);
}

}  // namespace faultbay
