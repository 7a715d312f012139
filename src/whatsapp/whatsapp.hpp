#pragma once
// Patient messages through WhatsApp: a sender of approved template messages (the WhatsApp
// Business Cloud API, or a log line when no account is set up), the WhatsApp address of an
// Indian mobile number, and the click-to-chat link a receptionist opens in link mode.
//
// The access token leaves the server only in the Authorization header of the request: no log
// line, error text or answer carries it.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/log.hpp"

namespace sv {
class Ctx;
}

namespace sv::whatsapp {

// Every refusal of a message wraps this; a failure that wraps it is final, any other is
// temporary and worth another try.
inline const ErrorKind ErrWhatsAppRefused{"WhatsApp refused this message"};

// The Cloud API when SORVANTILE_WHATSAPP_API is empty, and the click-to-chat service.
inline constexpr std::string_view DefaultAPIBase = "https://graph.facebook.com/v22.0";
inline constexpr std::string_view ClickToChat = "https://wa.me";

// An approved template of the clinic's WhatsApp Business account and the texts of its body's
// positional parameters, in order.
struct Template {
  std::string Name;
  std::string Language;
  std::vector<std::string> Params;
};

// How the Cloud sender makes its web requests.
struct WebClient {
  // The whole exchange, from connecting to the last byte of the reply.
  std::chrono::milliseconds Timeout{std::chrono::seconds(10)};
};

struct Config {
  std::string APIBase;
  std::string PhoneNumberID;
  std::string Token;
  std::shared_ptr<const WebClient> Client;
};

class Sender {
 public:
  virtual ~Sender() = default;
  // Sends the template to the WhatsApp address `to` and returns WhatsApp's message id; throws
  // on failure (see ErrWhatsAppRefused). The context's cancellation and deadline end the exchange.
  virtual std::string Send(const Ctx& ctx, std::string_view to, const Template& t) = 0;
};

// The Cloud sender for the phone number ID and token, on `apiBase` (DefaultAPIBase when empty)
// and `client` (a new one with the 10-second time-out when none); the logging sender, which
// refuses every message, when the phone number ID or the token is empty.
std::shared_ptr<Sender> New(std::string_view apiBase, std::string_view phoneNumberID, std::string_view token,
                            std::shared_ptr<const WebClient> client, Logger log);

// The WhatsApp address ("91" and ten digits) of an Indian mobile number written in any way
// (blanks, "+91", a leading 0, dashes), or empty text when it is none.
std::string IndianNumber(std::string_view phone);

// The click-to-chat link that opens WhatsApp on the number with the text already typed.
std::string LinkURL(std::string_view phone, std::string_view text);

}  // namespace sv::whatsapp
