// What the simulator means by the seven events of IPrintDeviceClient.
//
// The interface gives the events no arguments and no fixed meaning; a real
// device assigns them. korvel-printd sends them as below, and korvel-submit
// names them with the same table, so a newcomer can follow the engine's
// state from the client's output.
#ifndef KORVEL_TOOLS_COMMON_DEVICE_EVENTS_H
#define KORVEL_TOOLS_COMMON_DEVICE_EVENTS_H

namespace korvel_tools {

enum class DeviceEvent {
  kPrinting = 1,       // notifyEvent1: the engine started printing
  kIdle = 2,           // notifyEvent2: nothing left to print
  kHeld = 3,           // notifyEvent3: a runtime contradiction holds the engine
  kResumed = 4,        // notifyEvent4: every contradiction is resolved, printing goes on
  kSetDelivered = 5,   // notifyEvent5: a set reached its output location
  kMediaChanged = 6,   // notifyEvent6: a tray was refilled
  kShuttingDown = 7,   // notifyEvent7: the server is going away
};

inline const char* DeviceEventText(DeviceEvent event) {
  switch (event) {
    case DeviceEvent::kPrinting:
      return "engine printing";
    case DeviceEvent::kIdle:
      return "engine idle";
    case DeviceEvent::kHeld:
      return "engine held";
    case DeviceEvent::kResumed:
      return "engine resumed";
    case DeviceEvent::kSetDelivered:
      return "set delivered";
    case DeviceEvent::kMediaChanged:
      return "media changed";
    case DeviceEvent::kShuttingDown:
      return "server shutting down";
  }
  return "unknown event";
}

}  // namespace korvel_tools

#endif  // KORVEL_TOOLS_COMMON_DEVICE_EVENTS_H
