/*
 * Turns a timeline that already holds the enrolment audio into a named speaker: one scan over a
 * snapshot of the slots finds the candidate, two early returns can turn it down, and the name is
 * written last, so a failed enrolment changes no name.
 */
#include "vornic/diarizer/timeline/diarizer_enrolment.h"

#include "vornic/core/app_logger.h"

namespace vornic {

std::string enrolmentNamePart(const std::optional<std::string>& name) {
  return name ? "named '" + *name + "'" : "(no name)";
}

EnrolledSpeakerChoice nameEnrolledSpeaker(const DiarizerTimeline& timeline, const std::optional<std::string>& named,
                                          bool overwritingAssignedSpeakerName, const AppLogger& logger) {
  const std::string who = enrolmentNamePart(named);
  std::shared_ptr<DiarizerSpeaker> chosen;
  int most = 0;
  for (const auto& [slot, speaker] : timeline.speakers()) {
    const int frames = speaker->numSpeechFrames();
    // The !chosen test accepts the first speaker even at 0 frames, so null means a timeline
    // without speakers. With counts 40, 90, 90 the second speaker stays chosen.
    if (!chosen || frames > most) {
      chosen = speaker;
      most = frames;
    }
  }
  if (!chosen || !chosen->hasSegments()) {
    logger.warning("Failed to enroll speaker " + who + " because no speech detected");
    return {};
  }
  if (const auto oldName = chosen->name()) {
    if (!overwritingAssignedSpeakerName) {
      logger.warning("Failed to enroll speaker " + who + ": diarizer matched existing speaker '" + *oldName +
                              "' " + "at index " + std::to_string(chosen->index()) +
                              " and overwritingAssignedSpeakerName=false");
      return {nullptr, true};
    }
    logger.warning("Newly-enrolled speaker " + who + " will overwrite the old one named " + *oldName +
                            " at index " + std::to_string(chosen->index()));
  }
  chosen->setName(named);
  return {chosen, false};
}

}  // namespace vornic
