// The memory the SMTP sessions may spend at once on the messages they parse
// and store.  A large message costs its session a few times its size while
// it is parsed and its record written (the body's lines, the record's memo,
// the table's copy of it); ten sessions handing in large messages together
// would add that up.  Each session takes its share of the budget before
// parsing and gives it back once the message's memory is freed: a session
// whose share does not fit waits for the others, so the sessions together
// never spend more than the budget on their messages.  A share is at most
// the whole budget, so a message of any size is served.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace qp {

class TMemoryBudget {
 public:
  explicit TMemoryBudget(std::uint64_t bytes) : total_(bytes) {}
  TMemoryBudget(const TMemoryBudget&) = delete;
  TMemoryBudget& operator=(const TMemoryBudget&) = delete;

  // A share held until it is destroyed.
  class TShare {
   public:
    TShare(TMemoryBudget& budget, std::uint64_t bytes) : budget_(budget), bytes_(bytes) {}
    ~TShare() { budget_.Give(bytes_); }
    TShare(const TShare&) = delete;
    TShare& operator=(const TShare&) = delete;

   private:
    TMemoryBudget& budget_;
    std::uint64_t bytes_;
  };

  // Waits until bytes (at most the whole budget) are free and takes them.
  [[nodiscard]] TShare Take(std::uint64_t bytes);

  std::uint64_t Total() const { return total_; }

 private:
  void Give(std::uint64_t bytes);

  const std::uint64_t total_;
  std::mutex lock_;
  std::condition_variable freed_;
  std::uint64_t used_ = 0;
};

}  // namespace qp
