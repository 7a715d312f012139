#pragma once
// The two senders behind whatsapp::New, apart so that tests reach them.

#include "whatsapp/whatsapp.hpp"

namespace sv::whatsapp {

// Posts each message to the Cloud API as a template message.
class cloudSender final : public Sender {
 public:
  explicit cloudSender(Config cfg) : cfg_(std::move(cfg)) {}
  std::string Send(const Ctx& ctx, std::string_view to, const Template& t) override;
  const Config& config() const noexcept { return cfg_; }

 private:
  Config cfg_;
};

// Refuses every message with a warning in the log: no account is set up.
class logSender final : public Sender {
 public:
  explicit logSender(Logger log) : log_(std::move(log)) {}
  std::string Send(const Ctx& ctx, std::string_view to, const Template& t) override;

 private:
  Logger log_;
};

}  // namespace sv::whatsapp
