#pragma once
// What runs at start before storage opens: a staged program update, then a staged restore.

#include <string_view>

#include "assembly/ports.hpp"
#include "modules/setup/verifier.hpp"

namespace sv::modules::setup {

class StartSteps final : public app::StartSteps {
 public:
  // Throws when the key does not load, so that the program does not start.
  explicit StartSteps(std::string_view updateKey = service::UpdateSigningKey) : verifier_(updateKey) {}
  void ApplyPendingUpdate(const std::string& dataDir, const Logger& log) override;
  void ApplyPendingRestore(const std::string& dataDir, const Logger& log) override;

 private:
  service::UpdateVerifier verifier_;
};

}  // namespace sv::modules::setup
