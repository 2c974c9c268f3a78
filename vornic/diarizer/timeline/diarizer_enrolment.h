#pragma once
// The part of an enrolment both end-to-end diarizers share: once the enrolment audio is in the
// timeline, pick the slot it landed in and name it.
#include <memory>
#include <optional>
#include <string>

#include "vornic/core/app_logger.h"
#include "vornic/diarizer/timeline/diarizer_timeline.h"

namespace vornic {

// How enrolment messages name the speaker: "named '<name>'" or "(no name)".
std::string enrolmentNamePart(const std::optional<std::string>& name);

struct EnrolledSpeakerChoice {
  // The speaker now carrying the name; null when the audio held no speech or the choice was refused.
  std::shared_ptr<DiarizerSpeaker> speaker;
  // The slot already had a name and overwriting it was not allowed.
  bool refused = false;
};

// Chooses the speaker with the most speech frames (the first of equal counts, so a tie keeps
// the lower slot) and gives it `named`, logging each way it can end at warning (the caller,
// which holds its lock, holds those lines back). The caller cleans up the timeline afterwards.
EnrolledSpeakerChoice nameEnrolledSpeaker(const DiarizerTimeline& timeline, const std::optional<std::string>& named,
                                          bool overwritingAssignedSpeakerName, const AppLogger& logger);

}  // namespace vornic
