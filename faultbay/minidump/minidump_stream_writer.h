// MinidumpStreamWriter: the base of every top-level stream of a minidump file. Each
// stream carries its own directory entry, which the file writer copies into the
// stream directory once the layout has filled in the stream's position and size.
#ifndef FAULTBAY_MINIDUMP_MINIDUMP_STREAM_WRITER_H_
#define FAULTBAY_MINIDUMP_MINIDUMP_STREAM_WRITER_H_

#include <stdint.h>

#include "faultbay/minidump_format/minidump_format.h"
#include "faultbay/minidump/minidump_writable.h"

namespace faultbay {

class MinidumpStreamWriter : public MinidumpWritable {
 public:
  ~MinidumpStreamWriter() override;

  // The directory entry of this stream. Valid once the tree is laid out.
  const MinidumpDirectory* DirectoryListEntry() const;

  // The stream type of the directory entry.
  virtual uint32_t StreamType() const = 0;

 protected:
  MinidumpStreamWriter();

  // Sets the entry's type and registers its location to receive the stream's
  // position and size.
  [[nodiscard]] bool Freeze() override;

 private:
  MinidumpDirectory directory_list_entry_ = {};
};

}  // namespace faultbay

#endif  // FAULTBAY_MINIDUMP_MINIDUMP_STREAM_WRITER_H_
