#pragma once

#include <condition_variable>
#include <mutex>

namespace quorvel {

// Threads that one run hands over to another run still going on: the
// borrower starts its extra workers blocked in takeLoanedThread; each goes
// to work once the lender has lent a thread (lendThreads), and gives up
// once the borrower has closed the loan (closeThreadLoan) at its end.
struct ThreadLoan {
  std::mutex lock;
  std::condition_variable changed;
  int lent = 0;
  bool closed = false;
};

inline void lendThreads(ThreadLoan& loan, int count) {
  std::lock_guard<std::mutex> guard(loan.lock);
  loan.lent += count;
  loan.changed.notify_all();
}

inline void closeThreadLoan(ThreadLoan& loan) {
  std::lock_guard<std::mutex> guard(loan.lock);
  loan.closed = true;
  loan.changed.notify_all();
}

// Blocks until a thread is lent (true: the caller works in its stead) or
// the loan is closed (false).
inline bool takeLoanedThread(ThreadLoan& loan) {
  std::unique_lock<std::mutex> held(loan.lock);
  loan.changed.wait(held, [&] { return loan.closed || loan.lent > 0; });
  if (loan.closed) return false;
  --loan.lent;
  return true;
}

}  // namespace quorvel
