// The job a client submits, as the command line describes it, and the
// records that carry it to the server.
//
// A job is `sets` sets of `sheetsPerSet` sheets; each sheet has one or two
// pages (front only, back only, or both: the plexity), all on one medium.
// Finishing (staple, fold, punch) and the output location apply per set.
#ifndef KORVEL_TOOLS_SUBMIT_JOB_H
#define KORVEL_TOOLS_SUBMIT_JOB_H

#include <vemra/iface/korvel/korvel.h>

#include <optional>
#include <string>

namespace submit {

namespace korvel = vemra::iface::Korvel;

struct JobDescription {
  std::string name = "korvel-submit job";
  int jobId = 1;
  int sets = 1;
  int sheetsPerSet = 4;
  int pagesPerSheet = 1;
  korvel::Plexity plexity = korvel::PLEXITY_FRONTPLEX;
  std::string mediaName = "plain";
  int mediaWidth = 210;    // mm
  int mediaLength = 297;   // mm
  int mediaWeight = 80;    // g/m2
  korvel::StaplePostition staple = korvel::STAPLEPOSTITION_NONE;
  korvel::Folding folding = korvel::FOLDING_NONE;
  korvel::Punch punch = korvel::PUNCH_NONE;
  std::string output;      // empty: the printer's first output

  // Empty when the description is consistent, else what is wrong with it.
  std::string Problem() const;

  int TotalSheets() const { return sets * sheetsPerSet; }
  // Whether a sheet carries a front page (submitPage1) and a back page (submitPage2).
  bool HasFront() const { return plexity != korvel::PLEXITY_BACKPLEX; }
  bool HasBack() const { return plexity == korvel::PLEXITY_BACKPLEX || plexity == korvel::PLEXITY_DUPLEX; }

  // `set` and `sheet` count from 0.
  korvel::SetAttributes SetAttributesFor(int set) const;
  korvel::SheetAttributes SheetAttributesFor(int set, int sheet) const;
  korvel::MediaAttributes Media() const;
  korvel::PageAttributes PageFor(int set, int sheet, bool back) const;
};

// "A4", "A3", "A5", "letter", "legal" or "WIDTHxLENGTH" in millimetres.
std::optional<std::pair<int, int>> MediaSizeFromText(const std::string& text);

}  // namespace submit

#endif  // KORVEL_TOOLS_SUBMIT_JOB_H
