// The byte format of the report database's "metadata" file, without any file I/O.
//
// Little-endian throughout. An empty file holds no reports. Otherwise:
//   header    16 bytes: magic 0x46424159 ("YABF" on disk), version 1, record count N,
//                       4 reserved bytes (written 0, ignored)
//   records   N x 56 bytes (MetadataFileRecord)
//   strings   to the end of the file: NUL-terminated UTF-8 strings; for every record
//             in order, the base name of its dump file and then its server id (an
//             empty id is a lone NUL). The records hold byte offsets into this table.
//             A leased record (state kUploading) whose attribute bit 2 is set adds
//             a third string, its lease owner (LeaseOwner::ToText), and holds that
//             string's offset in the 4 bytes at record offset 52.
//
// The lease owner is an extension of version 1 that older readers skip: they ignore
// attribute bit 2, the bytes at offset 52 (reserved to them) and strings that no
// index of theirs names; an older writer drops it, which leaves a lease without an
// owner (recovered at once, see CrashReportDatabaseWin).
//
// Damage to the file as a whole (header, sizes, string table) is logged and yields
// no records; damage to one record (an index outside the table, a bad file name, an
// unknown state) is logged and skips that record only. (The database then keeps the
// file aside and rebuilds its reports from the dump files; it never writes over it.)
//
//   std::string image = EncodeMetadata(entries);
//   std::vector<MetadataEntry> back;
//   bool ok = DecodeMetadataRecords(header, records, strings, &back);
#ifndef FAULTBAY_CLIENT_METADATA_FILE_FORMAT_H_
#define FAULTBAY_CLIENT_METADATA_FILE_FORMAT_H_

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <string_view>
#include <vector>

#include "faultbay/client/uuid.h"

namespace faultbay {

// The state of a report inside the metadata (persisted values).
enum class ReportState : uint32_t {
  kPending = 0,    // waiting for upload or skip
  kUploading = 1,  // leased to an uploader
  kCompleted = 2,  // uploaded or skipped; kept until pruned
};

#pragma pack(push, 1)
struct MetadataFileHeader {
  static constexpr uint32_t kMagic = 0x46424159;  // 'FBAY'
  static constexpr uint32_t kVersion = 1;

  uint32_t magic = kMagic;
  uint32_t version = kVersion;
  uint32_t num_records = 0;
  uint32_t reserved = 0;
};

struct MetadataFileRecord {
  static constexpr uint8_t kAttributeUploaded = 1u << 0;
  static constexpr uint8_t kAttributeUploadExplicitlyRequested = 1u << 1;
  // lease_index names the lease owner's string (leased records only).
  static constexpr uint8_t kAttributeLeaseOwner = 1u << 2;

  UUID uuid;
  uint32_t file_name_index = 0;
  uint32_t id_index = 0;
  int64_t creation_time = 0;
  int64_t last_attempt_time = 0;
  int32_t attempt_count = 0;
  uint32_t state = 0;
  uint8_t attributes = 0;
  uint8_t reserved[3] = {};
  uint32_t lease_index = 0;  // valid with kAttributeLeaseOwner; written 0 otherwise
};
#pragma pack(pop)

static_assert(sizeof(MetadataFileHeader) == 16);
static_assert(offsetof(MetadataFileHeader, num_records) == 8);
static_assert(sizeof(MetadataFileRecord) == 56);
static_assert(offsetof(MetadataFileRecord, file_name_index) == 16);
static_assert(offsetof(MetadataFileRecord, id_index) == 20);
static_assert(offsetof(MetadataFileRecord, creation_time) == 24);
static_assert(offsetof(MetadataFileRecord, last_attempt_time) == 32);
static_assert(offsetof(MetadataFileRecord, attempt_count) == 40);
static_assert(offsetof(MetadataFileRecord, state) == 44);
static_assert(offsetof(MetadataFileRecord, attributes) == 48);
static_assert(offsetof(MetadataFileRecord, lease_index) == 52);

// N x 56 must fit in 32 bits.
constexpr uint32_t kMaxMetadataRecords = 0xFFFFFFFFu / sizeof(MetadataFileRecord);

// Who holds the upload lease of a report and since when: the process id together
// with that process's creation time (a FILETIME value), so that a later process that
// got the same id is not taken for the holder.
struct LeaseOwner {
  uint32_t process_id = 0;
  uint64_t process_creation_time = 0;  // 100 ns units since 1601-01-01 UTC
  int64_t lease_time = 0;              // seconds since 1970-01-01 UTC

  // "<process id> <creation time> <lease time>" in decimal.
  std::string ToText() const;
  // The strict inverse of ToText (three decimal numbers separated by single spaces,
  // each in range). False on anything else.
  [[nodiscard]] bool FromText(std::string_view text);
  bool operator==(const LeaseOwner&) const = default;
};

// One report as the file stores it (no full path, no total size).
struct MetadataEntry {
  UUID uuid;
  std::string file_name;  // base name of the dump file, UTF-8
  std::string server_id;  // UTF-8
  int64_t creation_time = 0;
  int64_t last_attempt_time = 0;
  int32_t attempt_count = 0;
  ReportState state = ReportState::kPending;
  bool uploaded = false;
  bool requested_by_user = false;
  // Leased records: the lease's holder, when the file names one.
  bool has_lease_owner = false;
  LeaseOwner lease_owner;
};

// Checks a header read from the file; logs "unexpected header" or "record size out
// of range".
[[nodiscard]] bool ValidateMetadataHeader(const MetadataFileHeader& header);

// Decodes the records and string table that follow a valid header. A damaged table
// ("failed to read records", "bad string table") returns false with `entries` left
// empty. A damaged record ("invalid string table index", "invalid file name",
// "unknown report state") is logged and left out; the others are kept, and
// `*damaged` (if given) counts the records left out. A lease owner that can't be
// read leaves the record leased without an owner ("invalid lease owner").
[[nodiscard]] bool DecodeMetadataRecords(const MetadataFileHeader& header,
                                         std::string_view records,
                                         std::string_view string_table,
                                         std::vector<MetadataEntry>* entries,
                                         size_t* damaged = nullptr);

// The three parts of a metadata file image for `entries`.
struct EncodedMetadata {
  MetadataFileHeader header;
  std::string records;       // N x 56 bytes
  std::string string_table;  // empty when N is 0
};
EncodedMetadata EncodeMetadata(const std::vector<MetadataEntry>& entries);

// A whole file image: header + records + strings (an empty list still has a header).
std::string EncodeMetadataImage(const std::vector<MetadataEntry>& entries);
// Decodes a whole image; an empty image is valid and holds no entries.
[[nodiscard]] bool DecodeMetadataImage(std::string_view image,
                                       std::vector<MetadataEntry>* entries,
                                       size_t* damaged = nullptr);

// The journal of a metadata rewrite ("metadata.journal" beside "metadata"): the
// whole new image, written and flushed before the metadata file is touched, and
// removed once the metadata holds it. A process that dies in between leaves the
// journal; the next operation completes the write from it. Little-endian:
//   header  32 bytes (MetadataJournalHeader)
//   image   image_size bytes: the new metadata file
// A journal shorter than that, or whose image does not match its CRC-32, was cut
// while it was written: the metadata was not touched yet.
#pragma pack(push, 1)
struct MetadataJournalHeader {
  static constexpr uint32_t kMagic = 0x46424A4C;  // 'FBJL'; "LJBF" on disk
  static constexpr uint32_t kVersion = 1;

  uint32_t magic = kMagic;
  uint32_t version = kVersion;
  uint64_t image_size = 0;
  uint32_t image_crc = 0;  // CRC-32 (zlib's) of the image
  uint32_t base_crc = 0;   // CRC-32 of the metadata file the image replaces
  uint64_t base_size = 0;  // its size
};
#pragma pack(pop)
static_assert(sizeof(MetadataJournalHeader) == 32);
static_assert(offsetof(MetadataJournalHeader, image_size) == 8);
static_assert(offsetof(MetadataJournalHeader, image_crc) == 16);
static_assert(offsetof(MetadataJournalHeader, base_crc) == 20);
static_assert(offsetof(MetadataJournalHeader, base_size) == 24);

uint32_t MetadataCrc(std::string_view bytes);
// The journal of replacing `base` by `image`.
std::string EncodeMetadataJournal(std::string_view image, std::string_view base);
// A complete journal: its header and a view of its image inside `bytes`. False for
// anything cut short or damaged (nothing logged).
[[nodiscard]] bool DecodeMetadataJournal(std::string_view bytes, MetadataJournalHeader* header,
                                         std::string_view* image);

// Whether a stored dump file name may be joined to the reports directory: a single
// path component, so that a damaged or hostile metadata file cannot steer a delete
// or an upload to a file outside the database.
bool IsValidStoredFileName(std::string_view name);

}  // namespace faultbay

#endif  // FAULTBAY_CLIENT_METADATA_FILE_FORMAT_H_
