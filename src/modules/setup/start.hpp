#pragma once
// What runs at start before storage opens: a staged restore (a staged program update is not
// built yet and is passed over as such).

#include "assembly/ports.hpp"

namespace sv::modules::setup {

class StartSteps final : public app::StartSteps {
 public:
  explicit StartSteps(Logger log) : later_(std::move(log)) {}
  void ApplyPendingUpdate(const std::string& dataDir, const Logger& log) override {
    later_.ApplyPendingUpdate(dataDir, log);
  }
  void ApplyPendingRestore(const std::string& dataDir, const Logger& log) override;

 private:
  app::NotBuilt later_;
};

}  // namespace sv::modules::setup
