// For the tests that stop the service at a named fault point: while a
// FaultsBinary lives, the services the harness starts are quorvel-faults.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

namespace e2e {

class FaultsBinary {
 public:
  FaultsBinary() {
    if (const char* b = std::getenv("QUORVEL_BINARY")) before_ = b;
    ::setenv("QUORVEL_BINARY", QUORVEL_FAULTS_BINARY, 1);
  }
  ~FaultsBinary() {
    if (before_) ::setenv("QUORVEL_BINARY", before_->c_str(), 1);
    else ::unsetenv("QUORVEL_BINARY");
  }
  FaultsBinary(const FaultsBinary&) = delete;
  FaultsBinary& operator=(const FaultsBinary&) = delete;

 private:
  std::optional<std::string> before_;
};

}  // namespace e2e
