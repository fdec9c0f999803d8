/*
 * Checks a job description for consistency and turns it into the records sent with its sets,
 * sheets and pages. RunJob and SubmitJob ask Problem() first, because the record builders copy the
 * fields without checking them. The conversion of a media size text to millimetres stands apart
 * and serves the command line.
 */
#include "submit/job.h"

#include <algorithm>
#include <cctype>

namespace submit {

using namespace vemra::iface::Korvel;

std::string JobDescription::Problem() const {
  if (sets < 1) return "a job has at least one set";
  if (sheetsPerSet < 1) return "a set has at least one sheet";
  if (pagesPerSheet < 1 || pagesPerSheet > 2) return "a sheet has one page or two (front and back)";
  // The runner picks the pages to submit by plexity, not by pagesPerSheet, so the two must agree:
  // duplex gives 2 sides, frontplex or backplex 1.
  const int sides = (HasFront() ? 1 : 0) + (HasBack() ? 1 : 0);
  if (pagesPerSheet != sides) {
    return pagesPerSheet == 2 ? "two pages per sheet print on both sides: use --plexity duplex"
                              : "a duplex sheet has two pages: use --pages-per-sheet 2 or another plexity";
  }
  if (mediaWidth <= 0 || mediaLength <= 0) return "the media size is positive";
  if (mediaWeight <= 0) return "the media weight is positive";
  return {};
}

SetAttributes JobDescription::SetAttributesFor(int set) const {
  SetAttributes attributes;
  attributes.setSetSize(sheetsPerSet);
  // The whole job counts as one copy set, so set 0 opens both.
  attributes.setFirstSetOfCopySet(set == 0);
  attributes.setFirstSetOfJob(set == 0);
  attributes.setSizeOfFirstSheet(SheetPair(mediaWidth, mediaLength));
  attributes.setOutputLocation(output);
  attributes.setStaplePosition(staple);
  if (folding != FOLDING_NONE) attributes.setFolding(folding);
  attributes.setMediaForecast({Media()});
  attributes.setFileName(name);
  attributes.setJobId(jobId);
  attributes.setEngineJobParameters(vemra::iface::jobtune::EngineJobParameters(name, sets));
  return attributes;
}

SheetAttributes JobDescription::SheetAttributesFor(int, int) const {
  SheetAttributes attributes;
  attributes.setPlexity(plexity);
  attributes.setFolding(folding);
  attributes.setPunchCount(punch);
  attributes.setOutputLocation(output);
  return attributes;
}

MediaAttributes JobDescription::Media() const {
  MediaAttributes media;
  media.setMediaName(mediaName);
  media.setMediaSize(SheetPair(mediaWidth, mediaLength));
  media.setWeight(mediaWeight);
  return media;
}

PageAttributes JobDescription::PageFor(int set, int sheet, bool back) const {
  // Each sheet reserves two ids, front odd and back even. With 4 sheets per set, sheet 0 of set 1
  // gets 9 and 10; a front-only job uses 1, 3, 5 and so on.
  PageAttributes page;
  // One bitmap per page, numbered through the job from 1.
  page.setBitmapId(((set * sheetsPerSet + sheet) * 2) + (back ? 2 : 1));
  page.setImageSize(BitmapPair(mediaWidth, mediaLength));
  return page;
}

std::optional<std::pair<int, int>> MediaSizeFromText(const std::string& text) {
  std::string lower = text;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  if (lower == "a4") return std::make_pair(210, 297);
  if (lower == "a3") return std::make_pair(297, 420);
  if (lower == "a5") return std::make_pair(148, 210);
  if (lower == "letter") return std::make_pair(216, 279);
  if (lower == "legal") return std::make_pair(216, 356);
  const auto x = lower.find('x');
  // Both sides of the x need text: "x297" and "210x" are refused.
  if (x == std::string::npos || x == 0 || x + 1 == lower.size()) return std::nullopt;
  try {
    std::size_t used = 0;
    // stoi stops quietly at the first character that is no digit, so the count it used must cover
    // the whole part: "21cmx297" uses 2 of 4 and is refused.
    const int width = std::stoi(lower.substr(0, x), &used);
    if (used != x) return std::nullopt;
    const std::string rest = lower.substr(x + 1);
    const int length = std::stoi(rest, &used);
    if (used != rest.size() || width <= 0 || length <= 0) return std::nullopt;
    return std::make_pair(width, length);
  } catch (const std::exception&) {
    // stoi throws when there is no number at all or when it does not fit an int.
    return std::nullopt;
  }
}

}  // namespace submit
