// UserStreamDataSource: a producer of one extra minidump stream, run by the capture
// pipeline for every report once the process snapshot is complete.
//
//   class MyStreamSource : public UserStreamDataSource {
//    public:
//     std::unique_ptr<MinidumpUserExtensionStreamDataSource> MakeStreamData(
//         const ProcessSnapshot* process_snapshot) override {
//       std::string body = Analyze(process_snapshot);
//       if (body.empty()) return nullptr;                 // nothing to add
//       return std::make_unique<BufferExtensionStreamDataSource>(0x4B6B0004,
//                                                                std::move(body));
//     }
//   };
//
// Header only, so that producers in other libraries can implement it without linking
// the handler.
#ifndef FAULTBAY_HANDLER_USER_STREAM_DATA_SOURCE_H_
#define FAULTBAY_HANDLER_USER_STREAM_DATA_SOURCE_H_

#include <memory>

#include "faultbay/minidump/minidump_user_extension_stream_data_source.h"

namespace faultbay {

class ProcessSnapshot;

class UserStreamDataSource {
 public:
  UserStreamDataSource() = default;
  UserStreamDataSource(const UserStreamDataSource&) = delete;
  UserStreamDataSource& operator=(const UserStreamDataSource&) = delete;
  virtual ~UserStreamDataSource() = default;

  // The stream for the report of `process_snapshot`, or null for none. Called on the
  // capture thread of that report, while the process is still suspended; sources are
  // shared by concurrent captures of different clients, so an implementation keeps no
  // state between calls.
  [[nodiscard]] virtual std::unique_ptr<MinidumpUserExtensionStreamDataSource> MakeStreamData(
      const ProcessSnapshot* process_snapshot) = 0;
};

}  // namespace faultbay

#endif  // FAULTBAY_HANDLER_USER_STREAM_DATA_SOURCE_H_
