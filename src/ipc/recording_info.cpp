/*
 * Reads recording statistics from a JSON text and maps their raw status number to a
 * RecordingStatus.
 */
#include "ipc/recording_info.h"

#include "ipc/record_text.h"

namespace zanthore {

Result<RecordingInfo> RecordingInfo::from_json_text(std::string_view text) {
  return record_from_json_text<RecordingInfo>(text);
}

RecordingStatus recording_status_of(const RecordingInfo& info) {
  // The enum's fixed underlying type lets any int32 be cast; 2, for one, matches no case and
  // becomes Error.
  switch (static_cast<RecordingStatus>(info.status)) {
    case RecordingStatus::Idle:
    case RecordingStatus::Recording:
    case RecordingStatus::Stopping:
    case RecordingStatus::Error: return static_cast<RecordingStatus>(info.status);
  }
  return RecordingStatus::Error;
}

}  // namespace zanthore
