// A working file of a pass (a composed message, a notice, a retrieved
// message) that goes when its owner is done with it, however that ends.
#pragma once

#include <filesystem>
#include <string>

namespace qp {

class TScopedFile {
 public:
  explicit TScopedFile(std::string name) : name_(std::move(name)) {}
  ~TScopedFile() {
    std::error_code ignored;  // a file that cannot be removed is left to the sweeper
    std::filesystem::remove(name_, ignored);
  }
  TScopedFile(const TScopedFile&) = delete;
  TScopedFile& operator=(const TScopedFile&) = delete;
  const std::string& name() const { return name_; }

 private:
  std::string name_;
};

}  // namespace qp
