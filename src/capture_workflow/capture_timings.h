#pragma once
// The fixed waits of the capture workflows, auto exposure and the live preview, in one record of
// AppState so that tests can shorten them; the program never changes them.

#include <chrono>

namespace zanthore {

struct CaptureTimings {
  // A gamma frame's or a pattern index's acknowledgement.
  std::chrono::milliseconds acknowledgement_timeout{10000};
  // Auto exposure's gamma black or white acknowledgement, per phase.
  std::chrono::milliseconds gamma_acknowledgement_timeout{15000};
  // The end of a projector's whole pattern sequence.
  std::chrono::milliseconds pattern_end_timeout{180000};
  // The workspace connection's handshake.
  std::chrono::milliseconds handshake_timeout{15000};
  // The live preview's first frame.
  std::chrono::milliseconds first_preview_frame_timeout{5000};
};

}  // namespace zanthore
