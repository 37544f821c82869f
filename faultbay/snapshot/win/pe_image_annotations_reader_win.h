// PEImageAnnotationsReader: what a module's FaultbayInfo record contributes to a
// report: its simple annotations, its typed annotation objects, its extra memory
// ranges and its extra minidump streams.
//
//   PEImageAnnotationsReader annotations(reader, &image, name);
//   std::map<std::string, std::string> simple = annotations.SimpleAnnotations();
//   std::vector<AnnotationSnapshot> objects = annotations.ListAnnotations();
//
// The record is located through the image (see PEImageReader::LocateInfoRecord); the
// tables it points at lie anywhere in the process and are read through the process
// memory, with every count and size bounded here. A module without a record
// contributes nothing and logs nothing; a damaged table contributes what could be
// read (logged).
#ifndef FAULTBAY_SNAPSHOT_WIN_PE_IMAGE_ANNOTATIONS_READER_WIN_H_
#define FAULTBAY_SNAPSHOT_WIN_PE_IMAGE_ANNOTATIONS_READER_WIN_H_

#include <stdint.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "faultbay/client/faultbay_info.h"
#include "faultbay/snapshot/annotation_snapshot.h"
#include "faultbay/snapshot/module_snapshot.h"

namespace faultbay {

class PEImageReader;
class ProcessReader;

class PEImageAnnotationsReader {
 public:
  struct UserStream {
    uint32_t stream_type = 0;
    uint64_t base = 0;
    uint64_t size = 0;
  };

  // All three must outlive this object.
  PEImageAnnotationsReader(ProcessReader* process_reader, const PEImageReader* image_reader,
                           const std::string& name);
  PEImageAnnotationsReader(const PEImageAnnotationsReader&) = delete;
  PEImageAnnotationsReader& operator=(const PEImageAnnotationsReader&) = delete;

  // Key -> value in the table's order of first appearance; a repeated key keeps its
  // first value.
  std::map<std::string, std::string> SimpleAnnotations() const;
  // In list order, at most 400; unset annotations (size 0) are left out.
  std::vector<AnnotationSnapshot> ListAnnotations() const;
  // The non-empty entries of the extra-range table.
  std::set<AddressRange> ExtraMemoryRanges() const;
  // The chain of extra streams, without empty ones.
  std::vector<UserStream> UserStreams() const;

 private:
  template <typename Pointer>
  std::vector<AnnotationSnapshot> ReadListAnnotations(uint64_t list_address) const;
  [[nodiscard]] bool LocateRecord(FaultbayInfoLayout64* record) const;

  ProcessReader* process_reader_;
  const PEImageReader* image_reader_;
  std::string name_;
};

}  // namespace faultbay

#endif  // FAULTBAY_SNAPSHOT_WIN_PE_IMAGE_ANNOTATIONS_READER_WIN_H_
