// A pseudo-terminal pair for the serial tests: the port under test opens the
// slave side by its path, the test plays the far end on the master side.
// The pair's own slave descriptor stays open so that the terminal lives on
// while the port is closed and opened again.
#pragma once

#include <chrono>
#include <string>

namespace qp::test {

class PseudoTerminal {
 public:
  PseudoTerminal();
  ~PseudoTerminal();
  PseudoTerminal(const PseudoTerminal&) = delete;
  PseudoTerminal& operator=(const PseudoTerminal&) = delete;

  const std::string& SlavePath() const { return slavePath_; }
  int Master() const { return master_; }

  // Writes all of data to the master side within the limit; bytes written.
  // The default limits only end a hang: a loaded machine may be slow.
  std::size_t Write(const std::string& data,
                    std::chrono::milliseconds limit = std::chrono::seconds(30));
  // Reads from the master side until count bytes came or the limit passed.
  std::string Read(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(30));
  // Reads what arrives within the limit (nothing at all is fine).
  std::string ReadFor(std::chrono::milliseconds limit);
  // Closes the master side: the slave side's terminal is hung up.
  void CloseMaster();
  // Closes the pair's own slave descriptor.
  void CloseSlave();

 private:
  int master_ = -1;
  int slave_ = -1;
  std::string slavePath_;
};

}  // namespace qp::test
