/*
 * Picks the message sender once, in New, so that callers hold the same Sender interface with or
 * without an account; without one, each Send logs a warning and throws. LinkURL runs its number
 * through IndianNumber and escapes the text for the query.
 */
#include "whatsapp/whatsapp.hpp"

#include "core/text.hpp"
#include "whatsapp/cloud.hpp"

namespace sv::whatsapp {

std::shared_ptr<Sender> New(std::string_view apiBase, std::string_view phoneNumberID, std::string_view token,
                            std::shared_ptr<const WebClient> client, Logger log) {
  if (phoneNumberID.empty() || token.empty()) return std::make_shared<logSender>(std::move(log));
  Config cfg;
  cfg.APIBase = apiBase.empty() ? std::string(DefaultAPIBase) : std::string(apiBase);
  cfg.PhoneNumberID = phoneNumberID;
  cfg.Token = token;
  cfg.Client = client ? std::move(client) : std::make_shared<const WebClient>();
  return std::make_shared<cloudSender>(std::move(cfg));
}

std::string logSender::Send(const Ctx&, std::string_view to, const Template& t) {
  log_.warn("no WhatsApp Business account is set up, so this message was not sent", {{"to", to}, {"template", t.Name}});
  throw Error(ErrWhatsAppRefused, fmt::format("{}: no WhatsApp Business account is set up", ErrWhatsAppRefused.text));
}

std::string IndianNumber(std::string_view phone) {
  std::string digits;
  for (char c : phone)
    if (c >= '0' && c <= '9') digits.push_back(c);
  // Keeps the last ten digits, which drops a country code or leading 0: "+91 98000 00000" gives
  // twelve digits and is cut to 9800000000. Anything still shorter, or starting below 6, yields
  // empty text.
  if (digits.size() > 10) digits.erase(0, digits.size() - 10);
  if (digits.size() != 10 || digits[0] < '6') return "";
  return "91" + digits;
}

std::string LinkURL(std::string_view phone, std::string_view text) {
  return fmt::format("{}/{}?text={}", ClickToChat, IndianNumber(phone), queryEscape(text));
}

}  // namespace sv::whatsapp
