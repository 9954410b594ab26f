#pragma once
// Decides, once, between a print task sending its bytes and a waiter giving up on it, so that a
// print reported as timed out never reaches the printer afterwards.
#include <atomic>

namespace qp {

class PrintGate {
 public:
  // The task, right before sending: true when it may send; from then on nobody can cancel it.
  bool try_start() { return settle(State::started); }
  // The waiter, on time-out: true when the task will not send; false when it already started.
  bool try_cancel() { return settle(State::cancelled); }

 private:
  enum class State { open, started, cancelled };
  bool settle(State to) {
    State expected = State::open;
    return state_.compare_exchange_strong(expected, to) || expected == to;
  }
  std::atomic<State> state_{State::open};
};

}  // namespace qp
