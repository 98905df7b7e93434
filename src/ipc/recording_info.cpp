#include "ipc/recording_info.h"

#include "ipc/record_text.h"

namespace zanthore {

Result<RecordingInfo> RecordingInfo::from_json_text(std::string_view text) {
  return record_from_json_text<RecordingInfo>(text);
}

}  // namespace zanthore
