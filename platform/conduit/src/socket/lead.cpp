#include "socket/lead.h"

#include <algorithm>
#include <utility>

namespace vemra::proglibs::conduit::detail {

void Lead::Effects::Merge(const Effects& other) {
  if (other.handedTo != nullptr) handedTo = other.handedTo;
  armChanged = armChanged || other.armChanged;
  wakeIdle = wakeIdle || other.wakeIdle;
}

Lead::Lead() {
  followers_.reserve(16);
  spinners_.reserve(kMostSpinners);
}

bool Lead::CallerWaits(LeadSeat& caller, Effects& effects) {
  if (holder_ == Holder::kKernel || holder_ == Holder::kNobody) {
    // Kept for a thread that serves (most often this caller's own thread,
    // calling back in the middle of its request): kept for it again once
    // this caller is done with the lead.
    returnTo_ = keptFor_;
    // Only sleeping idle threads watched the socket: this caller reads its
    // own reply, and they are not woken for it. (An idle thread that is
    // awake and reads keeps the lead: it hands the reply over to a caller
    // that is awake too, while a caller that read would sleep in the read.)
    SetArmed(false, effects);
    leadWanted_ = false;   // what is buffered is read by this caller
    Unfollow(caller);
    TakeFor(caller);
    return true;
  }
  if (Leads(caller)) return true;
  Follow(caller);
  return false;
}

void Lead::CallerLeaves(LeadSeat& caller, const Situation& situation, Effects& effects) {
  Unfollow(caller);
  if (Leads(caller)) Pass(situation, effects);
}

void Lead::Pass(const Situation& situation, Effects& effects) {
  holder_ = Holder::kNobody;
  leader_ = nullptr;
  keptFor_ = nullptr;
  // A waiting caller first: it may read its own reply.
  if (!followers_.empty()) {
    LeadSeat* const next = followers_.front();
    Unfollow(*next);
    TakeFor(*next);
    effects.handedTo = next;
    ++handOvers_;
    return;
  }
  // Else, when it was kept for a serving thread before a caller took it,
  // for that thread again.
  if (LeadSeat* const kept = std::exchange(returnTo_, nullptr); kept != nullptr && !situation.buffered && !situation.lost) {
    holder_ = Holder::kKernel;
    keptFor_ = kept;
    KeepWatched(effects);
    return;
  }
  // Else an idle serving thread that is awake: it notices at once.
  if (!spinners_.empty()) {
    LeadSeat* const next = spinners_.back();
    Unlist(*next);
    TakeFor(*next);
    ++handOvers_;
    return;
  }
  // Else the sleeping idle threads: the kernel wakes one of them for the
  // next frame; bytes already in the buffer need one woken now.
  holder_ = Holder::kKernel;
  SetArmed(true, effects);
  if (situation.buffered) {
    leadWanted_ = true;
    RequestWake(effects, situation.lost);
  } else if (situation.busy && situation.spinning > 0 && situation.spinning < kMostSpinners &&
             situation.idle > situation.spinning) {
    // Frames come faster than threads fall asleep (the passer is awake and
    // has just had a frame): one of the sleeping threads is woken to stay
    // awake too, so that the lead can go round without the kernel.
    RequestWake(effects, situation.lost);
  }
}

void Lead::PassToServe(LeadSeat& passer, const Situation& situation, Effects& effects) {
  if (!followers_.empty() || situation.busy || situation.buffered || situation.lost) {
    Pass(situation, effects);
    return;
  }
  holder_ = Holder::kKernel;
  leader_ = nullptr;
  keptFor_ = &passer;
  KeepWatched(effects);
}

bool Lead::TakeKept(LeadSeat& spinner) {
  if (!WatchesKept()) return false;
  TakeFor(spinner);
  ++handOvers_;
  Unlist(spinner);
  return true;
}

void Lead::StopsSpinning(LeadSeat& spinner, Effects& effects) {
  Unlist(spinner);
  KeepWatched(effects);
}

void Lead::KeepWatched(Effects& effects) {
  // The kernel holds the lead without watching only while awake threads
  // watch the socket for the one it is kept for.
  if (holder_ == Holder::kKernel && (keptFor_ == nullptr || spinners_.empty())) SetArmed(true, effects);
}

bool Lead::SpinnerLooks(LeadSeat& spinner, Effects& effects) {
  if (holder_ == Holder::kKernel && (keptFor_ == nullptr || keptFor_ == &spinner)) {
    // Watched by the kernel for sleeping threads: the spinner takes the
    // socket over, so that the next frame wakes nobody.
    TakeFor(spinner);
    leadWanted_ = false;   // what is buffered is read by the spinner
    SetArmed(false, effects);
  }
  if (Leads(spinner)) {
    Unlist(spinner);
    return true;
  }
  if (!spinner.listed) {
    spinners_.push_back(&spinner);
    spinner.listed = true;
  }
  // Kept for a thread that serves: the awake ones watch for it instead of
  // the kernel, so that the next frame wakes nobody either.
  if (holder_ == Holder::kKernel) SetArmed(false, effects);
  return false;
}

void Lead::SpinnerLeaves(LeadSeat& spinner, const Situation& situation, Effects& effects) {
  Unlist(spinner);
  if (Leads(spinner)) Pass(situation, effects);
}

void Lead::Unlist(LeadSeat& spinner) {
  // What was kept for it ends: it leads now, or stops spinning.
  if (keptFor_ == &spinner) keptFor_ = nullptr;
  if (returnTo_ == &spinner) returnTo_ = nullptr;
  if (!spinner.listed) return;
  spinners_.erase(std::find(spinners_.begin(), spinners_.end(), &spinner));
  spinner.listed = false;
}

bool Lead::KernelFired(LeadSeat& thread) {
  // One-shot: the kernel disarmed the watch when it woke this thread.
  armed_ = false;
  if (holder_ != Holder::kKernel) return false;
  TakeFor(thread);
  ++handOvers_;
  return true;
}

bool Lead::TakeBuffered(LeadSeat& thread) {
  if (holder_ != Holder::kKernel || !leadWanted_) return false;
  leadWanted_ = false;
  TakeFor(thread);
  ++handOvers_;
  return true;
}

void Lead::BytesBuffered(Effects& effects) {
  if (holder_ != Holder::kKernel) return;
  leadWanted_ = true;
  RequestWake(effects);
}

void Lead::RequestWake(Effects& effects, bool always) {
  if (wakeOutstanding_ && !always) return;
  wakeOutstanding_ = true;
  effects.wakeIdle = true;
}

void Lead::Follow(LeadSeat& caller) {
  if (caller.following) return;
  followers_.push_back(&caller);
  caller.following = true;
}

void Lead::Unfollow(LeadSeat& caller) {
  if (!caller.following) return;
  followers_.erase(std::find(followers_.begin(), followers_.end(), &caller));
  caller.following = false;
}

void Lead::TakeFor(LeadSeat& seat) {
  holder_ = Holder::kSeat;
  leader_ = &seat;
  keptFor_ = nullptr;
}

void Lead::SetArmed(bool armed, Effects& effects) {
  if (armed_ == armed) return;
  armed_ = armed;
  ++armDecision_;
  effects.armChanged = true;
}

}  // namespace vemra::proglibs::conduit::detail
