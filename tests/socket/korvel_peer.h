// What the end-to-end test and its print server (korvel_peer) share: sample
// values both sides build the same way, so the server can tell the client,
// through its callbacks, whether what arrived is what was sent.
#ifndef KORVEL_TESTS_SOCKET_KORVEL_PEER_H
#define KORVEL_TESTS_SOCKET_KORVEL_PEER_H

#include <vemra/iface/korvel/korvel.h>

#include <string>

namespace korvel_socket_test {

using namespace vemra::iface::Korvel;

inline SetAttributes SampleSet() {
  SetAttributes set;
  set.setSetSize(12);
  set.setFirstSetOfCopySet(true);
  set.setOutputLocation("stacker 2");
  return set;
}

inline SheetAttributes SampleSheet() {
  SheetAttributes sheet;
  sheet.setFolding(FOLDING_HALF_FOLD);
  sheet.setCrease(true);
  sheet.setPlexity(PLEXITY_FRONTPLEX);
  return sheet;
}

inline MediaAttributes SampleMedia() {
  MediaAttributes media;
  media.setMediaName("Offset 90");
  media.setMediaColor("white");
  media.setMediaDescription(std::string(5000, 'd'));   // larger than a small frame
  return media;
}

inline PageAttributes SamplePage(int bitmap) {
  PageAttributes page;
  page.setBitmapId(bitmap);
  page.setBitmapType(BITMAPTYPE_BLACK_WHITE);
  page.setRipUnitId("rip-" + std::to_string(bitmap));
  return page;
}

inline RuntimeContradictionList SampleContradictions() {
  RuntimeContradiction tray;
  tray.setRuntimeContradiction(RUNTIMECONTRADICTIONTYPE_TRAY_EMPTY);
  tray.setTrayId(3);
  return {tray, RuntimeContradiction()};
}

inline ReconditionActionList SampleActions(ReconditionActionType type) {
  ReconditionAction action;
  action.setReconditionAction(type);
  return {action};
}

}  // namespace korvel_socket_test

#endif  // KORVEL_TESTS_SOCKET_KORVEL_PEER_H
