// kvm_log_limiter: how many lines of one kind reach the log.
//
// A peer can make the server describe every connection it opens and drops: one line per
// failed upgrade, per refused connection. Such lines must not cost more than the peer pays,
// so each kind passes a limiter: in every period the first `burst` lines are shown, the
// others are only counted, and the count is reported once in a line of its own (by the next
// line of that kind after the period, or by a timer at the period's end, whichever comes
// first). The log then costs at most burst + 1 lines a period, whatever the rate.
//
// Pure: time is the caller's millisecond tick. Not synchronized: the caller serializes.
// Copyable: a client record keeps one by value.
#pragma once

#include <cstdint>
#include <optional>

class TKvmLogLimiter {
 public:
  // `burst` lines shown per period of `periodMs` (both at least 1).
  TKvmLogLimiter(uint32_t burst, uint64_t periodMs);

  struct TVerdict {
    bool Show = false;     // print this line
    uint64_t LeftOut = 0;  // lines left out before it, not yet reported: report them first
  };
  // One line of this kind at `now`. A period begins with the first line after the previous
  // one ended. A tick that goes backwards counts as no time passing.
  TVerdict Take(uint64_t now);

  // The lines left out in a period that has ended by `now`, once (0 when none, or while
  // the period runs).
  uint64_t Flush(uint64_t now);
  // When Flush will have a count to give: the end of the current period, if lines were left
  // out in it; none otherwise.
  std::optional<uint64_t> FlushDue() const;
  // Every line left out and not yet reported, whether or not the period has ended, once:
  // for the report of an owner that goes away.
  uint64_t Drain();

 private:
  bool PeriodOver(uint64_t now) const { return !started_ || now - start_ >= periodMs_; }

  uint32_t burst_;
  uint64_t periodMs_;
  bool started_ = false;
  uint64_t start_ = 0;    // tick at which the current period began
  uint32_t shown_ = 0;    // lines shown in it
  uint64_t leftOut_ = 0;  // lines left out and not yet reported
};
