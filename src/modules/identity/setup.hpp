#pragma once
// What the first-run set-up tells the rest of the server: whether it has been finished. Until the
// set-up itself is built, SettingsSetup reads its setting.

#include "store/db.hpp"

namespace sv::service {

struct SetupState {
  bool Completed = false;
};

class Setup {
 public:
  virtual ~Setup() = default;
  // Throws when the state cannot be read.
  virtual SetupState State(const Ctx& ctx) const = 0;
};

// Completed once the setting setup.completed holds anything.
class SettingsSetup final : public Setup {
 public:
  explicit SettingsSetup(store::DB& db) : db_(&db) {}
  SetupState State(const Ctx& ctx) const override;

 private:
  store::DB* db_;
};

}  // namespace sv::service
