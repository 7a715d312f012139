#include "mail/mail.hpp"

#include "config/config.hpp"
#include "mail/smtp.hpp"

namespace sv::mail {

Config FromConfig(const config::Config& cfg) {
  Config c;
  c.Host = cfg.SMTPHost;
  c.Port = static_cast<int>(cfg.SMTPPort);
  c.Username = cfg.SMTPUsername;
  c.Password = cfg.SMTPPassword;
  c.From = cfg.SMTPFrom;
  c.FromName = cfg.SMTPFromName;
  return c;
}

std::shared_ptr<Sender> New(const Config& cfg, Logger log) {
  if (cfg.Configured()) return std::make_shared<smtpSender>(cfg);
  return std::make_shared<logSender>(std::move(log));
}

void logSender::Send(const Ctx&, std::string_view to, std::string_view subject, std::string_view) {
  // The body holds the link, a bearer secret: it never goes to the log.
  log_.warn("no mail server is configured, so this message was not sent", {{"to", to}, {"subject", subject}});
}

}  // namespace sv::mail
