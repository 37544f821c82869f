// AnnotationSnapshot: one typed annotation object read from a module of a
// snapshotted process: its name, its type code and its value bytes.
#ifndef FAULTBAY_SNAPSHOT_ANNOTATION_SNAPSHOT_H_
#define FAULTBAY_SNAPSHOT_ANNOTATION_SNAPSHOT_H_

#include <stdint.h>

#include <string>
#include <utility>
#include <vector>

namespace faultbay {

struct AnnotationSnapshot {
  AnnotationSnapshot() = default;
  AnnotationSnapshot(std::string name, uint16_t type, std::vector<uint8_t> value)
      : name(std::move(name)), type(type), value(std::move(value)) {}

  bool operator==(const AnnotationSnapshot& other) const = default;

  std::string name;
  // The annotation's own type code, carried through unchanged.
  uint16_t type = 0;
  std::vector<uint8_t> value;
};

}  // namespace faultbay

#endif  // FAULTBAY_SNAPSHOT_ANNOTATION_SNAPSHOT_H_
