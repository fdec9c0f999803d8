// CallWait: what a caller waiting for its reply does next.
//
// A caller's wait has several branches: it may follow (sleep until it is
// woken), lead (read the connection, routing what it reads for others),
// serve a request of its own call chain that was handed to it, and, once
// its reply is in, release the lead after routing what is already buffered.
// Every branch comes back here between its steps, and the deadline is looked
// at before anything else but the reply and the loss: a caller past its
// deadline takes no more work of any kind, so no stream of frames, of
// others' replies or of requests in its chain can hold it past it.
//
// The rule, in order:
//   its reply has come        take it (even past the deadline: it is here)
//   the connection is lost    return empty
//   the deadline has passed   give up (DeadlineError); the requests of its
//                             chain still queued for it get error replies
//   chain work waits          serve it (leaving the lead to others meanwhile)
//   it leads, or nobody does  read, until the deadline (also in the middle
//                             of a frame, socket/frame.h)
//   otherwise                 wait to be woken, until the deadline
// The wait for the reply's room (the peer reads nothing) is part of reading
// and ends at the deadline too.
//
// A caller that has read its own reply routes the frames already buffered
// before it passes the lead (OnRelease), so that the replies behind its own
// wake nobody; it waits for no next frame there, and for the rest of one that
// has begun only a moment (socket/link_calls.cpp): it stops at the first
// frame that is not whole by then, when the replies waiting for the peer are
// over their bound, and after a bounded number of frames.
//
// This class decides; it does nothing itself, holds no state and takes no
// lock, so every situation is a row of a table (tests/conduit/call_wait_test.cpp).
#ifndef VEMRA_PROGLIBS_CONDUIT_SRC_SOCKET_CALL_WAIT_H
#define VEMRA_PROGLIBS_CONDUIT_SRC_SOCKET_CALL_WAIT_H

namespace vemra::proglibs::conduit::detail {

class CallWait {
 public:
  struct Situation {
    bool replied = false;        // its reply (or error reply) was delivered to it
    bool lost = false;           // the connection is lost
    bool pastDeadline = false;   // it has a deadline, and that has passed
    bool chainWork = false;      // a request of its chain waits in its inbox
    bool leads = false;          // it holds the lead
    bool leadFree = false;       // no thread holds the lead (the kernel watches for the idle threads)
  };
  enum class Step {
    kTakeReply,    // return the reply
    kLost,         // return empty
    kGiveUp,       // throw DeadlineError, refusing what waits in its chain
    kServeChain,   // serve the first request of its inbox
    kRead,         // lead: read and route, until the deadline
    kWait,         // follow: wait to be woken, until the deadline
  };
  static Step Next(const Situation& situation);

  // A caller that has read its own reply and still leads.
  struct Release {
    bool wholeFrameBuffered = false;   // the reader holds a whole next frame
    bool othersWait = false;           // other callers wait on the connection
    bool socketRead = false;           // it has looked at the socket once already
    bool overBacklog = false;          // what waits for the peer is over its bound
    int routed = 0;                    // frames it routed since its reply
  };
  enum class ReleaseStep {
    kRouteBuffered,   // route the buffered frame
    kReadSocket,      // take, without waiting, what has arrived (once)
    kPassLead,        // pass the lead on and return
  };
  // At most this many frames are routed on release.
  static constexpr int kMostRoutedOnRelease = 64;
  static ReleaseStep OnRelease(const Release& release);
};

}  // namespace vemra::proglibs::conduit::detail

#endif  // VEMRA_PROGLIBS_CONDUIT_SRC_SOCKET_CALL_WAIT_H
